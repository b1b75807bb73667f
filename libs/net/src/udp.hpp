// A UDP socket for QUIC traffic: batched receives (recvmmsg, with the kernel coalescing
// same-flow datagrams when UDP_GRO is on) and batched sends (UDP_SEGMENT: one system call for a
// run of equally sized packets). Don't-fragment is set so that path-MTU probes are real.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "zolva/base/error.hpp"
#include "zolva/net/addr.hpp"

namespace zolva::net::detail {

namespace asio = boost::asio;

class UdpSocket {
 public:
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kBufSize = 65536;

  // `v6` selects the family; port 0 lets the system choose.
  static base::Result<std::unique_ptr<UdpSocket>> open(const asio::any_io_executor& ex, bool v6,
                                                       std::uint16_t port);

  asio::ip::udp::socket& socket() { return sock_; }
  std::uint16_t port() const { return port_; }
  bool is_v6() const { return v6_; }

  // Sends `len` bytes at `data` as datagrams of `seg` bytes (the last may be shorter).
  // Returns 0, or the errno of the failure (EAGAIN when the socket buffer is full).
  int send(const IpAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg);

  struct Datagram {
    IpAddr from;
    std::uint8_t* data;
    std::size_t len;
    std::size_t seg;  // size of each coalesced packet (== len when not coalesced)
  };
  // Reads what is waiting, up to kBatch datagrams; empty when nothing is (or on error).
  const std::vector<Datagram>& receive();

 private:
  UdpSocket(const asio::any_io_executor& ex) : sock_(ex) {}
  int send_one(const IpAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg);

  asio::ip::udp::socket sock_;
  std::uint16_t port_ = 0;
  bool v6_ = false;
  bool gso_ = true;
  std::vector<std::uint8_t> rxbuf_;
  std::vector<Datagram> out_;
};

void to_sockaddr(const IpAddr& ep, sockaddr_storage& ss, socklen_t& len);
IpAddr from_sockaddr(const sockaddr_storage& ss);

}  // namespace zolva::net::detail
