// Multicast DNS for tests: a private message bus and an Avahi daemon per network namespace, and
// node processes that use them. Nothing of the machine's own is touched: each bus listens on a
// socket in a temporary folder, and each daemon runs in a mount namespace of its own with a fresh
// /run, so its pid file and socket are its own. Every process is ended by its pid.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../../../e2e/node_process.hpp"

namespace zolva::netsim::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Child;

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

// A zolva_e2e_node process (ZOLVA_E2E_NODE_BIN), in a network namespace or not (empty `ns`),
// with its own environment.
class NodeChild : public e2e::NodeProcess {
 public:
  NodeChild(const std::string& ns, std::vector<std::string> args, std::vector<std::string> env)
      : NodeProcess(ZOLVA_E2E_NODE_BIN, std::move(args), std::move(env), in_netns(ns)) {}
};

}  // namespace zolva::netsim::testing
