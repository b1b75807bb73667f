// A small HTTP server on 127.0.0.1 (port chosen by the kernel), with TLS when given a certificate,
// for the updater's feed and packages and for checking that pages never reach the network.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zolva::shell::testing {

class HttpServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
  };
  // Plain HTTP when `cert` is empty.
  explicit HttpServer(const std::string& cert = {}, const std::string& key = {});
  ~HttpServer();

  int port() const { return port_; }
  std::string base() const;  // "https://127.0.0.1:PORT" or "http://..."
  void route(const std::string& path, Response response);
  int requests() const { return requests_.load(); }
  std::string last_path() const;

 private:
  void serve();
  int listener_ = -1;
  int port_ = 0;
  bool tls_ = false;
  void* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Response> routes_;
  std::string last_path_;
  std::thread thread_;
};

// Makes a test CA and a server certificate for 127.0.0.1 signed by it, in `dir`: ca.pem,
// server.pem, server.key. Answers false when openssl failed.
bool make_test_ca(const std::string& dir);

}  // namespace zolva::shell::testing
