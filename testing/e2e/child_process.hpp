// A child process for tests that run programs as processes of their own: started with its
// arguments and environment, its standard input written line by line, its output collected line
// by line (or sent to a log file), and ended by its pid alone.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zolva::e2e {

namespace fs = std::filesystem;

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
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) {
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
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

  // SIGKILL at once, as a crash or power cut of the program would end it.
  void kill() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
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

}  // namespace zolva::e2e
