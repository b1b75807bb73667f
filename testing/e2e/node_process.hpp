// A zolva_e2e_node process for the tests that run nodes as processes of their own: started with
// options (in a network namespace when `prefix` says so), fed commands on its standard input, its
// output collected line by line, JSON event lines and log lines alike, and ended by its pid.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"

namespace zolva::e2e {

using Json = nlohmann::json;

class NodeProcess {
 public:
  // `prefix` goes before the program (say, `ip netns exec NAME`); `env` entries ("NAME=value")
  // replace or add to this process's environment.
  NodeProcess(std::string program, std::vector<std::string> args, std::vector<std::string> env = {},
              std::vector<std::string> prefix = {})
      : child_(command_line(std::move(program), std::move(args), std::move(prefix)), std::move(env)) {}
#ifdef ZOLVA_E2E_NODE
  explicit NodeProcess(std::vector<std::string> args) : NodeProcess(ZOLVA_E2E_NODE, std::move(args)) {}
#endif
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Ends the process at once, as a crash or power cut of the program would.
  void kill() { child_.kill(); }
  // SIGTERM, then SIGKILL after a grace time: the node ends as it does when asked to.
  void stop() { child_.stop(); }

  // Tab-separated fields, one command.
  void command(const std::vector<std::string>& fields) {
    std::string line;
    for (const auto& f : fields) line += (line.empty() ? "" : "\t") + f;
    child_.write_line(line);
  }

  // The first event line not yet taken that matches, waiting at most `limit` for it.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto line = child_.take_line(
        [&](const std::string& l) {
          auto j = Json::parse(l, nullptr, false);
          return !j.is_discarded() && j.is_object() && pred(j);
        },
        limit);
    if (!line) return std::nullopt;
    return Json::parse(*line);
  }
  std::optional<Json> wait_type(const std::string& type, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return wait_for([&](const Json& j) { return j.value("type", "") == type; }, limit);
  }

  // Lines that are not JSON events (the log) containing `text`.
  std::vector<std::string> log_lines(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& l : child_.all_lines())
      if (!l.starts_with("{") && l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // Takes the first log line not yet taken that contains `text`, waiting at most `limit`.
  std::optional<std::string> take_log(const std::string& text, std::chrono::milliseconds limit) {
    return child_.take_line(
        [&](const std::string& l) { return !l.starts_with("{") && l.find(text) != std::string::npos; }, limit);
  }
  // Everything it wrote so far.
  std::string output() const {
    std::string all;
    for (auto& l : child_.all_lines()) all += l + "\n";
    return all;
  }

 private:
  static std::vector<std::string> command_line(std::string program, std::vector<std::string> args,
                                               std::vector<std::string> prefix) {
    auto argv = std::move(prefix);
    argv.push_back(std::move(program));
    for (auto& a : args) argv.push_back(std::move(a));
    return argv;
  }

  Child child_;
};

}  // namespace zolva::e2e
