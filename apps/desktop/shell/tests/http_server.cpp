/*
 * Answers HTTP requests from a table of fixed responses, on one background thread that takes one
 * connection at a time. The constructor binds and learns the port before it starts the thread, so
 * the address is known as soon as the object exists. Tests fill the table and read back the last
 * path while the thread runs, so both are kept under one mutex, and the counter and stop flag are
 * atomic. Each connection carries a single request and is then closed.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace zolva::shell::testing {

HttpServer::HttpServer(const std::string& cert, const std::string& key) {
  if (!cert.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    ctx_ = ctx;
    tls_ = true;
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still zero, which makes the kernel pick a free one; getsockname then
  // reads it back.
  bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener_, 16);
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The thread uses the listener and the TLS context, so it is joined before either is released.
// When idle it sees `stop_` within one 50 ms poll.
HttpServer::~HttpServer() {
  stop_ = true;
  thread_.join();
  close(listener_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpServer::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::route(const std::string& path, Response response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

std::string HttpServer::last_path() const {
  std::lock_guard lock(mutex_);
  return last_path_;
}

void HttpServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Set before the TLS handshake, so a client that connects and stays silent holds up a read for
    // 5 seconds at most.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        close(fd);
        continue;
      }
    }
    auto rd = [&](char* b, int n) { return ssl ? SSL_read(ssl, b, n) : static_cast<int>(read(fd, b, n)); };
    auto wr = [&](const char* b, int n) { return ssl ? SSL_write(ssl, b, n) : static_cast<int>(write(fd, b, n)); };
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      int n = rd(buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, n);
    }
    ++requests_;
    std::string path;
    // The path lies between the first two spaces: in "GET /feed.json HTTP/1.1" they are at 3 and
    // 14, so 10 characters are taken from position 4.
    if (auto sp = request.find(' '); sp != std::string::npos)
      path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    Response response{404, "not found"};
    {
      std::lock_guard lock(mutex_);
      last_path_ = path;
      // Copied under the lock, so route() may replace the entry while this answer is being sent.
      if (auto it = routes_.find(path); it != routes_.end()) response = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(response.status) +
                       " X\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    std::string out = head + response.body;
    size_t off = 0;
    // A write may take only part of the data, so the rest is offered again from `off`.
    while (off < out.size()) {
      int n = wr(out.data() + off, static_cast<int>(out.size() - off));
      if (n <= 0) break;
      off += n;
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    close(fd);
  }
}

// The second step needs the CA files made by the first, hence the `&&`. The quotes let `dir`
// contain spaces.
bool make_test_ca(const std::string& dir) {
  std::string d = "'" + dir + "'";
  std::string cmd =
      "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 2 -subj /CN=ZolvaShellTestCA >/dev/null 2>&1 && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout server.key -out server.pem -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -CA ca.pem -CAkey ca.key >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace zolva::shell::testing
