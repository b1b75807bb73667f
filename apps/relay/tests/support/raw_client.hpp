// A blocking WebSocket client that speaks the relay protocol frame by frame, for tests that
// need to send what a well-behaved client never would. Every read gives up after 10 s.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "zolva/base/error.hpp"
#include "zolva/net/key.hpp"
#include "zolva/net/relay_protocol.hpp"

namespace zolva::relay_test {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : ws_(io_) {
    namespace asio = boost::asio;
    auto& sock = ws_.next_layer();
    sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws_.binary(true);
  }

  // The next frame; an error once the connection is closed (or on a text message).
  base::Result<net::relay::Frame> read() {
    boost::beast::flat_buffer buf;
    boost::beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return base::fail("read: {}", ec.message());
    const auto* data = static_cast<const std::uint8_t*>(buf.data().data());
    return net::relay::decode(std::span<const std::uint8_t>(data, buf.size()));
  }

  // Reads until the connection ends; the reason of a Close frame seen on the way, if any.
  std::optional<std::string> read_until_closed() {
    std::optional<std::string> reason;
    for (int i = 0; i < 10000; ++i) {
      auto f = read();
      if (!f) {
        if (f.error().message().starts_with("read:")) return reason;
        continue;
      }
      if (auto* c = std::get_if<net::relay::Close>(&*f)) reason = c->reason;
      if (auto* r = std::get_if<net::relay::Refused>(&*f)) reason = r->reason;
    }
    return reason;
  }

  bool write(const std::vector<std::uint8_t>& bytes) {
    boost::beast::error_code ec;
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes), ec);
    return !ec;
  }
  bool write(const net::relay::Frame& f) { return write(net::relay::encode(f)); }
  bool write_text(const std::string& text) {
    boost::beast::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    ws_.binary(true);
    return !ec;
  }

  // Reads the challenge; nullopt if something else came.
  std::optional<net::relay::Challenge> challenge() {
    auto f = read();
    if (!f) return std::nullopt;
    auto* c = std::get_if<net::relay::ServerChallenge>(&*f);
    if (!c) return std::nullopt;
    return c->challenge;
  }

  // The whole handshake with `key`; true when the relay accepted it.
  bool authenticate(const net::SecretKey& key) {
    auto c = challenge();
    if (!c) return false;
    if (!write(net::relay::Frame{net::relay::make_proof(key, *c)})) return false;
    auto answer = read();
    return answer && std::holds_alternative<net::relay::Accepted>(*answer);
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

}  // namespace zolva::relay_test
