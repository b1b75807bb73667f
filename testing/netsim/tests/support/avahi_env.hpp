// Multicast DNS for tests: a private message bus and an Avahi daemon per network namespace, and
// node processes that use them. Nothing of the machine's own is touched: each bus listens on a
// socket in a temporary folder, and each daemon runs in a mount namespace of its own with a fresh
// /run, so its pid file and socket are its own. Every process is ended by its pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace zolva::netsim::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kAvahiDaemon = "/usr/sbin/avahi-daemon";
inline constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// Empty when the daemons are installed; otherwise what is missing.
inline std::string mdns_unavailable_reason() {
  if (::access(kAvahiDaemon, X_OK) != 0) return "avahi-daemon is not installed";
  if (::access(kDbusDaemon, X_OK) != 0) return "dbus-daemon is not installed";
  return {};
}

// A folder removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() / fmt::format("zolva-{}-{}-{}", tag, ::getpid(), n++);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// A child process: argv[0] is the program's path; `env` entries ("NAME=value") replace or add
// to this process's environment. Output goes to `log` when given, else it is kept in memory
// line by line (lines()). Ended (SIGTERM, then SIGKILL) when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, std::optional<fs::path> log = {}) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string s(*e);
      vars[s.substr(0, s.find('='))] = s;
    }
    for (auto& e : env) vars[e.substr(0, e.find('='))] = e;
    std::vector<std::string> envs;
    for (auto& [k, v] : vars) envs.push_back(v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int in[2], out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int log_fd = -1;
    if (log) {
      log_fd = ::open(log->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (log_fd < 0) throw std::runtime_error("cannot open " + log->string());
    } else if (::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    const int to = log ? log_fd : out[1];
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(to, 1);
      ::dup2(to, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
    if (log_fd >= 0) ::close(log_fd);
    if (!log) {
      ::close(out[1]);
      reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }
  }
  ~Child() {
    stop();
    if (reader_.joinable()) reader_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // SIGTERM, and SIGKILL when it has not ended within `grace`.
  void stop(std::chrono::milliseconds grace = 5000ms) {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
  }

  void write_line(const std::string& line) {
    std::string l = line + "\n";
    if (::write(stdin_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
      throw std::runtime_error("writing to a child");
  }

  // The first line not yet taken that matches, waiting at most `limit` for it.
  std::optional<std::string> take_line(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it)
        if (pred(*it)) {
          auto found = std::move(*it);
          lines_.erase(it);
          return found;
        }
      if (closed_) return std::nullopt;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  // Every line so far, taken or not.
  std::vector<std::string> all_lines() const {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  void read_lines(int fd) {
    std::string buf;
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, nl));
        all_.push_back(lines_.back());
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::vector<std::string> all_;
  bool closed_ = false;
};

// argv prefix that runs a program inside the named network namespace (empty: right here).
inline std::vector<std::string> in_netns(const std::string& ns) {
  if (ns.empty()) return {};
  return {"/usr/sbin/ip", "netns", "exec", ns};
}

// A message bus of its own, allowing everything, on a socket in `dir`.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) : socket_(dir / "bus") {
    const auto conf = dir / "bus.conf";
    std::ofstream(conf) << fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)", socket_.string());
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{kDbusDaemon, "--config-file=" + conf.string(), "--nofork", "--nopidfile"},
        std::vector<std::string>{}, dir / "bus.log");
    for (int i = 0; i < 250 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(20ms);
    if (!fs::exists(socket_)) throw std::runtime_error("dbus-daemon did not start");
  }
  std::string address() const { return "unix:path=" + socket_.string(); }
  pid_t pid() const { return daemon_->pid(); }

 private:
  fs::path socket_;
  std::unique_ptr<Child> daemon_;
};

// An Avahi daemon in the network namespace `ns`, on interface `iface` only, using `bus`.
class AvahiDaemon {
 public:
  AvahiDaemon(const fs::path& dir, std::string ns, const std::string& iface, std::string bus_address,
              bool ipv6 = true)
      : dir_(dir), ns_(std::move(ns)), bus_(std::move(bus_address)) {
    static std::atomic<int> n{0};
    std::ofstream(dir_ / "avahi.conf") << fmt::format(
        "[server]\nhost-name=zolva-{}-{}\nuse-ipv4=yes\nuse-ipv6={}\nallow-interfaces={}\n"
        "enable-dbus=yes\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
        "[wide-area]\nenable-wide-area=no\n"
        "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-addresses=yes\n"
        "[reflector]\nenable-reflector=no\n",
        ::getpid(), n++, ipv6 ? "yes" : "no", iface);
    start();
  }

  // Starts the daemon (again) and waits until it is up.
  void start() {
    const auto log = dir_ / "avahi.log";
    // A fresh /run for the pid file and socket; `ip netns exec` already gave the process a
    // mount namespace of its own, so nothing of this shows outside.
    auto argv = in_netns(ns_);
    argv.push_back("/bin/sh");
    argv.push_back("-c");
    argv.push_back(fmt::format("mount -t tmpfs none /run && mkdir /run/avahi-daemon && exec {} "
                               "--no-drop-root --no-chroot --no-rlimits -f {}",
                               kAvahiDaemon, (dir_ / "avahi.conf").string()));
    daemon_.reset();
    daemon_ = std::make_unique<Child>(argv, std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus_}, log);
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(log);
      std::stringstream all;
      all << in.rdbuf();
      if (all.str().find("Server startup complete") != std::string::npos) return;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("avahi-daemon did not start: " + log.string());
  }
  // Ends it (SIGTERM: it says goodbye for what it announced).
  void stop() { daemon_.reset(); }
  pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }

 private:
  fs::path dir_;
  std::string ns_;
  std::string bus_;
  std::unique_ptr<Child> daemon_;
};

// A zolva_e2e_node process (ZOLVA_E2E_NODE_BIN), in a network namespace or not, with its own
// environment. Its standard output mixes JSON event lines and log lines.
class NodeChild {
 public:
  using Json = nlohmann::json;
  NodeChild(const std::string& ns, std::vector<std::string> args, std::vector<std::string> env) {
    auto argv = in_netns(ns);
    argv.push_back(ZOLVA_E2E_NODE_BIN);
    for (auto& a : args) argv.push_back(a);
    child_ = std::make_unique<Child>(argv, std::move(env));
  }
  void command(const std::vector<std::string>& fields) {
    std::string line;
    for (const auto& f : fields) line += (line.empty() ? "" : "\t") + f;
    child_->write_line(line);
  }
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred, std::chrono::seconds limit = 60s) {
    auto line = child_->take_line(
        [&](const std::string& l) {
          auto j = Json::parse(l, nullptr, false);
          return !j.is_discarded() && j.is_object() && pred(j);
        },
        limit);
    if (!line) return std::nullopt;
    return Json::parse(*line);
  }
  std::optional<Json> wait_type(const std::string& type, std::chrono::seconds limit = 60s) {
    return wait_for([&](const Json& j) { return j.value("type", "") == type; }, limit);
  }
  // Lines that are not JSON events (the log) containing `text`.
  std::vector<std::string> log_lines(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& l : child_->all_lines())
      if (!l.starts_with("{") && l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // Takes the first log line not yet taken that contains `text`, waiting at most `limit`.
  std::optional<std::string> take_log(const std::string& text, std::chrono::milliseconds limit) {
    return child_->take_line(
        [&](const std::string& l) { return !l.starts_with("{") && l.find(text) != std::string::npos; }, limit);
  }
  std::string output() const {
    std::string all;
    for (auto& l : child_->all_lines()) all += l + "\n";
    return all;
  }
  void stop() { child_->stop(); }

 private:
  std::unique_ptr<Child> child_;
};

}  // namespace zolva::netsim::testing
