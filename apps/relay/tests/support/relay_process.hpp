// A real zolva-relay process for tests: started on 127.0.0.1 with the given options, its log
// lines collected as they come, stopped (SIGKILL if need be) when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Spawns the relay with its stdout and stderr joined in one pipe, and learns from the printed
// lines which ports it got. A reader thread splits the pipe's bytes into lines and wakes the
// threads that wait for a text or pattern. The lines and the end-of-output flag are shared under
// one mutex. The constructor returns only after the listening line, and the STUN line unless that
// is turned off, has appeared. On destruction the process is ended first and the thread joined
// after it.
extern char** environ;

namespace zolva::relay_test {

class RelayProcess {
 public:
  // Runs the spawn it is given (where the process should start: a network namespace's thread,
  // say) and returns its result.
  using Launch = std::function<int(const std::function<int()>&)>;

  // `args` are the options after the program name; "--listen 127.0.0.1:0" and "--stun-port 0"
  // are added unless given. An IPv4 address given with --listen is where url() points.
  explicit RelayProcess(std::vector<std::string> args, std::string log_filter = "zolva_relay=trace",
                        Launch launch = {}) {
    bool has_listen = false, has_stun = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto& a = args[i];
      if (a == "--listen" && i + 1 < args.size()) {
        has_listen = true;
        host_ = args[i + 1].substr(0, args[i + 1].rfind(':'));
      }
      // "--no-stun" counts as well, so that no "--stun-port" is added next to it.
      has_stun = has_stun || a == "--stun-port" || a == "--no-stun";
      no_stun_ = no_stun_ || a == "--no-stun";
    }
    if (!has_listen) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    if (!has_stun) args.insert(args.end(), {"--stun-port", "0"});
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of other programs this process starts; a stray write end
    // would hold back the end of file. The dup2 actions below give the child copies without that
    // flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> argv_s{ZOLVA_RELAY_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `argv_s`, which must not change until the spawn is
    // done. The same holds for `envp` and `env_s`.
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      // Leaves out an inherited ZOLVA_LOG, so that the one added below is the only one; 10 is the
      // length of "ZOLVA_LOG=".
      if (std::strncmp(*e, "ZOLVA_LOG=", 10) != 0) env_s.emplace_back(*e);
    }
    env_s.push_back("ZOLVA_LOG=" + log_filter);
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Returns 0 or an error number and fills in `pid_`. It captures locals by reference, so
    // `launch` has to run it before returning.
    auto spawn = [&]() -> int { return ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()); };
    const int rc = launch ? launch(spawn) : spawn();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + argv_s[0]);
    }
    reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
    const std::string host_re = std::regex_replace(host_, std::regex("\\."), "\\.");
    // With port 0 the system picks the port, so the real number is known only from this line.
    auto listen = wait_for_match(std::regex("listening on " + host_re + ":(\\d+)"));
    if (!listen) throw std::runtime_error("the relay did not start:\n" + output());
    port_ = static_cast<std::uint16_t>(std::stoi(*listen));
    if (!no_stun_) {
      auto stun = wait_for_match(std::regex("answering STUN on " + host_re + ":(\\d+)"));
      if (!stun) throw std::runtime_error("the relay's STUN port did not open:\n" + output());
      stun_port_ = static_cast<std::uint16_t>(std::stoi(*stun));
    }
  }

  ~RelayProcess() {
    // After signal_and_wait has collected the process, its pid may belong to another one and must
    // not be signalled.
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // Comes after the kill, because the reader leaves its loop only when the pipe ends.
    if (reader_.joinable()) reader_.join();
  }

  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  pid_t pid() const { return pid_; }
  // A figure of /proc/PID/status in KiB ("VmRSS:", "VmHWM:"); -1 when there is none.
  long status_kib(std::string_view field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // `field` needs its colon: atol skips the blanks after it and stops at the unit, so "VmRSS:
      // 5120 kB" gives 5120.
      if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
    }
    return -1;
  }
  std::uint16_t port() const { return port_; }
  std::uint16_t stun_port() const { return stun_port_; }
  std::string url(std::string_view scheme = "ws") const {
    return std::string(scheme) + "://" + host_ + ":" + std::to_string(port_) + "/";
  }

  // Waits for a log line containing `text`; false when none came in `timeout`.
  bool wait_for_line(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // Lines logged before the call count too, as the search starts at the first. The end of output
    // also stops the wait, so a relay that died does not cost the full timeout; the check after it
    // then tells whether the text was there.
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return closed_;
    }) && has_line_locked(text);
  }

  bool has_line(std::string_view text) const {
    std::lock_guard lock(mu_);
    return has_line_locked(text);
  }

  std::string output() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

  // Sends `sig` and waits for the process to end; its exit status, or -1 when it did not exit
  // normally (or not within `timeout`, after which it is killed).
  int signal_and_wait(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    ::kill(pid_, sig);
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      // WNOHANG makes waitpid return 0 while the process still runs, so the loop can check the
      // deadline every 10 ms.
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exited_ = true;
    // Exit code 3 gives 3; death by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // The caller must hold `mu_`; locking it again here would deadlock, since it is not recursive.
  bool has_line_locked(std::string_view text) const {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Yields the first capture group of the first line that matches, so `re` needs one. Nothing
  // comes back after 10 s, or once the output has ended without a match.
  std::optional<std::string> wait_for_match(const std::regex& re) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& l : lines_) {
        std::smatch m;
        if (std::regex_search(l, m, re)) {
          found = m[1].str();
          return true;
        }
      }
      return closed_;
    });
    return found;
  }

  void read_output(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // End of file comes when the last write end is closed, which is why the constructor closes
      // its own copy after the spawn.
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      // Taken after the read and released on each turn, so waiting threads can get at the lines
      // while the next read blocks.
      std::lock_guard lock(mu_);
      while ((nl = pending.find('\n')) != std::string::npos) {
        // A read may end in mid-line: "ab\ncd" stores "ab" and leaves "cd" in `pending` for the
        // next bytes to complete.
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    // Keeps a last line that had no newline, such as one cut off when the process died.
    if (!pending.empty()) lines_.push_back(pending);
    closed_ = true;
    cv_.notify_all();
  }

  std::string host_ = "127.0.0.1";
  pid_t pid_ = -1;
  bool no_stun_ = false;
  // Set once waitpid has collected the process.
  bool exited_ = false;
  std::uint16_t port_ = 0;
  std::uint16_t stun_port_ = 0;
  std::thread reader_;
  // Guards `lines_` and `closed_`; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

}  // namespace zolva::relay_test
