// WebKit's WebDriver driving the program's real windows: the driver starts the program with its
// automation flag, and a test switches between the windows, runs scripts in their pages (also
// through the native bridge), clicks, reads text and takes screenshots over plain HTTP.
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace zolva::app_test {

using nlohmann::json;

// A TCP port nobody listens on right now (bound and released; the driver takes it next).
inline int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class WebDriver {
 public:
  // Starts the driver with the desktop's environment and a session on `program`.
  WebDriver(const std::string& program, std::vector<std::string> args, const std::vector<std::string>& env,
            const fs::path& log) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (int attempt = 0; attempt < 3 && session_.empty(); ++attempt) {
      port_ = free_port();
      driver_ = std::make_unique<Process>(
          std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, env, log);
      for (int i = 0; i < 100; ++i) {
        try {
          request("GET", "/status");
          break;
        } catch (const std::exception&) {
          std::this_thread::sleep_for(100ms);
        }
      }
      args.insert(args.begin(), "--automation");
      json caps = {{"capabilities",
                    {{"alwaysMatch",
                      {{"browserName", "Zolva"},
                       {"webkitgtk:browserOptions", {{"binary", program}, {"args", args}}}}}}}};
      try {
        auto r = request("POST", "/session", caps);
        session_ = r["value"]["sessionId"].get<std::string>();
      } catch (const std::exception&) {
        driver_.reset();
      }
      args.erase(args.begin());
    }
    if (session_.empty()) throw std::runtime_error("WebKitWebDriver gave no session; see " + log.string());
  }

  ~WebDriver() {
    try {
      if (!session_.empty()) request("DELETE", "/session/" + session_);
    } catch (const std::exception&) {
    }
    driver_.reset();
  }

  // The value of one command on the session ("/window/handles", "/execute/sync"...).
  json command(const std::string& method, const std::string& path, const json& body = json::object()) {
    auto r = request(method, "/session/" + session_ + path, body);
    return r.contains("value") ? r["value"] : json();
  }

  std::vector<std::string> handles() { return command("GET", "/window/handles").get<std::vector<std::string>>(); }
  void switch_to(const std::string& handle) { command("POST", "/window", {{"handle", handle}}); }
  std::string url() { return command("GET", "/url").get<std::string>(); }

  // Switches to the window whose page address contains `needle`; false when none does within
  // `limit`.
  bool switch_to_page(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Switching activates the window, which a hidden popover never becomes: stay where we are
      // when it is already the right page.
      try {
        if (url().find(needle) != std::string::npos) return true;
      } catch (const std::exception&) {
      }
      for (const auto& h : handles()) {
        try {
          switch_to(h);
          if (url().find(needle) != std::string::npos) return true;
        } catch (const std::exception&) {
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  json script(const std::string& body, const json& args = json::array()) {
    return command("POST", "/execute/sync", {{"script", body}, {"args", args}});
  }
  // `body` ends by calling arguments[arguments.length - 1] with its result.
  json async_script(const std::string& body, const json& args = json::array()) {
    return command("POST", "/execute/async", {{"script", body}, {"args", args}});
  }
  // A command of the program through the page's bridge: {"ok": value} or {"error": text}.
  json invoke(const std::string& name, const json& args = json::object()) {
    return async_script(
        "const done = arguments[arguments.length - 1];"
        "window.__zolva.invoke(arguments[0], arguments[1]).then(v => done({ok: v === undefined ? null : v}),"
        " e => done({error: e && e.message !== undefined ? e.message : String(e)}));",
        json::array({name, args}));
  }

  // Waits until a script returns a truthy value; gives it (null on time-out).
  json wait_for(const std::string& body, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      json v;
      try {
        v = script(body);
      } catch (const std::exception&) {
      }
      if (!v.is_null() && v != false && v != "" && v != 0) return v;
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(200ms);
    }
  }

  // Clicks the first element matching a CSS selector (a real click, a user gesture).
  void click(const std::string& css) {
    auto el = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
    const std::string id = el.begin().value().get<std::string>();
    command("POST", "/element/" + id + "/click");
  }

  // Writes the current window's screenshot as a PNG file.
  void screenshot(const fs::path& file) {
    const std::string b64 = command("GET", "/screenshot").get<std::string>();
    std::vector<unsigned char> out(b64.size());
    const int n = EVP_decode(b64, out);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), n);
  }

 private:
  static int EVP_decode(const std::string& in, std::vector<unsigned char>& out) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int val = 0, bits = -8, n = 0;
    for (const char c : in) {
      const auto pos = chars.find(c);
      if (pos == std::string::npos) continue;
      val = (val << 6) + static_cast<int>(pos);
      bits += 6;
      if (bits >= 0) {
        out[static_cast<std::size_t>(n++)] = static_cast<unsigned char>((val >> bits) & 0xff);
        bits -= 8;
      }
    }
    return n;
  }

  json request(const std::string& method, const std::string& path, const json& body = json::object()) {
    CURL* e = curl_easy_init();
    std::string reply;
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    const std::string data = body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (method != "GET") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, data.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
    const CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(e);
    if (rc != CURLE_OK)
      throw std::runtime_error("WebDriver " + method + " " + path + " failed: " + curl_easy_strerror(rc));
    json r = reply.empty() ? json::object() : json::parse(reply, nullptr, false);
    if (status >= 400) throw std::runtime_error("WebDriver " + method + " " + path + " answered " + reply);
    return r;
  }

  int port_ = 0;
  std::unique_ptr<Process> driver_;
  std::string session_;
};

}  // namespace zolva::app_test
