// A zolva_e2e_node process for the end-to-end tests: started with options, fed commands on its
// standard input, its JSON lines collected as they come, and killed like a crash would.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolva::e2e {

using Json = nlohmann::json;

// Owns the child, the write end of its input and a thread that reads its output. That thread
// appends parsed lines to lines_ under mu_, and wait_for() takes them out from the test's thread.
class NodeProcess {
 public:
  explicit NodeProcess(std::vector<std::string> args) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these descriptors out of nodes started later; a stray copy of the write
    // end would stop this child from seeing its input close. dup2 clears the flag on the child's 0
    // and 1.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      static std::string program = ZOLVA_E2E_NODE;
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent's copy of out[1] is closed by now; left open, it would keep the reader from ever
    // seeing end of file.
    stdin_ = in[1];
    // Started in the body, when mu_ and cv_, declared after reader_, already exist. The thread
    // owns the descriptor and closes it.
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }

  ~NodeProcess() {
    // Must come before the join: the child's death closes its output, which is what ends
    // read_lines().
    kill();
    if (reader_.joinable()) reader_.join();
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Ends the process at once, as a crash or power cut of the program would.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // Makes a second call harmless, and keeps it from signalling another process that was given
      // the same number.
      pid_ = -1;
    }
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
  }

  // Tab-separated fields, one command.
  void command(const std::vector<std::string>& fields) {
    std::string line;
    for (const auto& f : fields) {
      if (!line.empty()) line += '\t';
      line += f;
    }
    line += '\n';
    if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("writing a command");
    }
  }

  // The first line not yet taken that matches, waiting at most `limit` for it.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    // Fixed once, so lines that do not match wake the loop without extending the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Lines that do not match stay queued, so a later call can still take them.
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (pred(*it)) {
          Json found = std::move(*it);
          lines_.erase(it);
          return found;
        }
      }
      // Checked after the scan, so lines printed before the process died are still found.
      if (closed_) return std::nullopt;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  std::optional<Json> wait_type(const std::string& type, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return wait_for([&](const Json& j) { return j.value("type", "") == type; }, limit);
  }

 private:
  // A read may end inside a line or hold several, so the unfinished tail stays in buf for the next
  // round. A last line cut off by a kill has no newline and is dropped.
  void read_lines(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        // Parsing with exceptions off turns output that is not JSON into a discarded value, which
        // is skipped.
        auto j = Json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        if (j.is_discarded()) continue;
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(j));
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
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> lines_;
  bool closed_ = false;
};

}  // namespace zolva::e2e
