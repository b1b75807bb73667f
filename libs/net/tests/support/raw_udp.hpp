// Plain UDP for tests and benchmarks that play a hostile or silent party: a socket of one's own
// on a loopback address, and disco-looking packets from made-up keys.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "zolva/net/addr.hpp"
#include "zolva/net/disco.hpp"
#include "zolva/net/key.hpp"

namespace zolva::net::testing {

// Bound to `ip` on a port the system picks; sends what it is told and never answers. drain()
// counts what reached it.
struct RawSocket {
  int fd = -1;
  std::uint16_t port = 0;
  explicit RawSocket(const char* ip = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~RawSocket() { ::close(fd); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  void send_to(std::uint16_t to_port, std::span<const std::uint8_t> p, const char* ip = "127.0.0.1") const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    inet_pton(AF_INET, ip, &to.sin_addr);
    (void)::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Datagrams waiting now; `disco` counts those that carry the disco magic.
  std::size_t drain(std::size_t* disco = nullptr) const {
    std::size_t n = 0;
    std::array<std::uint8_t, 2048> buf;
    for (;;) {
      auto k = ::recv(fd, buf.data(), buf.size(), 0);
      if (k < 0) return n;
      ++n;
      if (disco && disco::looks_like_disco(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(k))))
        ++*disco;
    }
  }
  IpAddr addr() const { return IpAddr(boost::asio::ip::address_v4::loopback(), port); }
};

// `n` packets anyone could send: the disco magic, a valid public key of a made-up node, and
// random bytes where the nonce and the box would be.
inline std::vector<std::vector<std::uint8_t>> disco_lookalikes(std::size_t n) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint8_t> p(disco::kMagic.begin(), disco::kMagic.end());
    const auto k = SecretKey::generate().public_key().bytes();
    p.insert(p.end(), k.begin(), k.end());
    p.resize(p.size() + 54);
    randombytes_buf(p.data() + disco::kMagic.size() + PublicKey::size, 54);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace zolva::net::testing
