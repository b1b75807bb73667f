// The directory service: HTTP API under /api/, the presence socket /api/ws, the sign-in
// verification page, plain /account, /admin and /download pages, and (with --control) a
// control API under /_control/ through which tests inject failures and watch traffic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace devdir {

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 8787;
  std::string public_url;  // base of verification links; the listening address when empty
  std::vector<std::string> relays;
  std::string state_file;
  bool control = false;
  std::vector<std::string> admins;  // e-mail addresses made administrators
  std::uint64_t poll_interval = 5;
  std::uint64_t code_expiry = 900;
  // How long an approved sign-in code still answers "approved" (with the same token), so a
  // device whose first approved reply was lost can poll again.
  std::uint64_t approved_grace = 60;
  // Interval of the WebSocket pings sent to presence clients; 0: none.
  std::uint64_t ws_ping_ms = 20'000;
  // PEM certificate chain and key: serve HTTPS and WSS instead of plain HTTP.
  std::string tls_cert;
  std::string tls_key;
};

class Server {
 public:
  Server(boost::asio::io_context& io, Options options);
  ~Server();
  // Binds and starts accepting; returns the bound port. Throws on failure (also when the
  // certificate or key does not load).
  unsigned short start();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace devdir
