// Runs a devdir as a child process for one test: on 127.0.0.1 with a free port and the control
// API on, ended by its pid when the harness goes. Plain blocking HTTP helpers drive the control
// API and the sign-in page, so tests need no client of their own to set the scene.
//
//   devdir::Harness dd;
//   auto token = dd.sign_in("ann@example.org", "Ann", endpoint_id);
//   dd.control("POST", "/_control/fail", {{"path", "/api/me"}, {"status", 500}});
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef ZOLVA_DEVDIR
// Fallback used when the ZOLVA_DEVDIR environment variable is unset. execv does not search PATH,
// so a plain name is looked up in the working directory.
#define ZOLVA_DEVDIR "devdir"
#endif

namespace devdir {

// Owns one child process and can't be copied, since two owners would signal and reap the same pid.
// Requests share no connection or cookies: http() makes a new curl handle for each call.
class Harness {
 public:
  struct Reply {
    long status = 0;
    std::string body;
  };

  // `ca_file`: the authority that signed the certificate given with --tls-cert, trusted by the
  // harness's own requests.
  explicit Harness(std::vector<std::string> extra_args = {}, std::string ca_file = {})
      : ca_file_(std::move(ca_file)) {
    const char* path = std::getenv("ZOLVA_DEVDIR");
    std::string program = path != nullptr ? path : ZOLVA_DEVDIR;
    // The extra arguments go last, so a repeated option such as --listen replaces the value given
    // here, because main assigns options in order.
    std::vector<std::string> args{program, "--listen", "127.0.0.1:0", "--control"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // A test that crashes must not leave its service behind.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      // argv holds pointers into args, which must stay alive and unchanged until execv. The null
      // entry marks the end of the list.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent closed its write end first. If the child exits without printing, read then
    // returns 0 and the loop ends instead of waiting forever.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    const std::string prefix = "devdir listening on ";
    if (line.rfind(prefix, 0) != 0) {
      // A constructor that throws gets no destructor call, so the child has to be ended and reaped
      // here.
      stop();
      throw std::runtime_error("devdir did not start: " + line);
    }
    base_ = line.substr(prefix.size());
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }

  ~Harness() { stop(); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  const std::string& base() const { return base_; }
  pid_t pid() const { return pid_; }

  // Returns whatever HTTP status came back and throws only when the transfer itself fails, so
  // tests can inspect 4xx and 5xx replies.
  Reply http(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& content_type = "application/json",
             const std::string& bearer = "") const {
    CURL* e = curl_easy_init();
    Reply reply;
    std::string url = base_ + path;
    curl_slist* headers = nullptr;
    if (!body.empty()) headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Bounds the whole transfer: a stalled or endless reply set up by a failure rule ends as an
    // exception after 10 seconds.
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 10L);
    if (!ca_file_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
    // CUSTOMREQUEST changes only the method word; POSTFIELDS attaches the body. curl keeps the
    // pointer without copying, so body must outlive the perform call.
    if (!body.empty() || method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
    // needs.
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply.body);
    CURLcode rc = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(e);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("devdir request failed: ") + curl_easy_strerror(rc));
    return reply;
  }

  // Any status but 200 throws. It works for /api/ routes as well, which sign_in relies on for
  // start and poll.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) const {
    Reply r = http(method, path, method == "GET" ? "" : body.dump());
    if (r.status != 200) throw std::runtime_error("control " + path + " answered " + r.body);
    return nlohmann::json::parse(r.body);
  }

  void fail(nlohmann::json rule) const { control("POST", "/_control/fail", rule); }
  void clear_failures() const { control("DELETE", "/_control/fail"); }
  nlohmann::json requests() const { return control("GET", "/_control/requests"); }
  void clear_requests() const { control("DELETE", "/_control/requests"); }

  // Starts a device sign-in, approves it on the verification page, and returns the token.
  std::string sign_in(const std::string& email, const std::string& name,
                      const std::string& endpoint_id, const std::string& device_name = "desk") const {
    auto started = control("POST", "/api/auth/device/start",
                           {{"endpoint_id", endpoint_id}, {"device_name", device_name}, {"platform", "linux"}});
    approve(started["user_code"], email, name);
    // The approval's own reply is not looked at. If it was refused, for example by the device
    // limit, the code is still "pending" here and the next check throws.
    auto polled = control("POST", "/api/auth/device/poll", {{"device_code", started["device_code"]}});
    if (polled.value("status", "") != "approved") throw std::runtime_error("sign-in not approved");
    return polled["token"];
  }

  Reply approve(const std::string& user_code, const std::string& email, const std::string& name,
                const std::string& decision = "approve") const {
    return http("POST", "/verify",
                "user_code=" + user_code + "&email=" + escape(email) + "&name=" + escape(name) +
                    "&decision=" + decision,
                "application/x-www-form-urlencoded");
  }

 private:
  static std::string escape(const std::string& s) {
    char* out = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
    std::string r(out);
    curl_free(out);
    return r;
  }

  void stop() {
    // The guard makes a second call harmless, and keeps kill from ever getting -1, which would
    // signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  std::string ca_file_;
  pid_t pid_ = -1;
  std::string base_;
};

}  // namespace devdir
