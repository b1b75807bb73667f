// Child processes of the window tests: started with extra environment, output to a log file,
// optionally handing one pipe to the child (Xvfb's -displayfd, dbus-daemon's --print-address),
// waited for with a time limit, and ended by their pid alone when the test goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zolva::app_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Process {
 public:
  // `env` entries ("NAME=value") replace or add to this process's environment; "NAME=" with
  // nothing after the '=' removes the variable. With `report_fd`, the child's descriptor of that
  // number is the write end of a pipe whose first line report_line() reads.
  Process(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& log,
          std::optional<int> report_fd = std::nullopt) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string s(*e);
      vars[s.substr(0, s.find('='))] = s;
    }
    for (const auto& e : env) {
      const auto name = e.substr(0, e.find('='));
      if (e.size() == name.size() + 1) {
        vars.erase(name);
      } else {
        vars[name] = e;
      }
    }
    std::vector<std::string> envs;
    for (auto& [k, v] : vars) envs.push_back(v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) throw std::runtime_error("cannot open " + log.string());
    int report[2] = {-1, -1};
    if (report_fd && ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // A test that dies must not leave its desktop behind.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      if (report_fd) ::dup2(report[1], *report_fd);  // dup2 clears close-on-exec
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(log_fd);
    if (report_fd) {
      ::close(report[1]);
      report_ = report[0];
    }
  }

  ~Process() {
    stop();
    if (report_ >= 0) ::close(report_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The first line the child wrote to its report descriptor; empty when it closed it first.
  std::string report_line() {
    std::string line;
    char c;
    while (report_ >= 0 && ::read(report_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  // The exit status once it ended within `limit` (128 + signal for a signal); nullopt while it
  // still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  bool running() { return !wait_exit(0ms).has_value(); }

  // SIGTERM, then SIGKILL after `grace`; the whole process group, so helpers it started go too.
  void stop(std::chrono::milliseconds grace = 3000ms) {
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGTERM);
    if (!wait_exit(grace)) {
      ::kill(-pid_, SIGKILL);
      wait_exit(5000ms);
    }
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  std::optional<int> status_;
};

}  // namespace zolva::app_test
