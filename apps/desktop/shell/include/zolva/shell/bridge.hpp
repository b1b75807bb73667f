// The command bridge: how a page's `window.__zolva.invoke(command, args)` reaches native code,
// and how the answer goes back.
//
// The page side (injected before any page script) is exactly this interface:
//   invoke(command, args?) → Promise: resolves with the command's JSON answer, rejects with an
//                            Error whose message is the command's error text
//   listen(event, handler) → function that ends the subscription; handler gets the payload
//   dialog.open({multiple, directory, title}) → path, list of paths, or null when cancelled
//   window.close() / window.setSize(width, height) / window.startDragging()
//   onDragDrop(handler) → unsubscribe; handler gets {type: "enter"|"over", x, y} | {type:
//                         "leave"} | {type: "drop", x, y, paths}, positions in physical pixels
// The shell's own operations (dialog, window, drag and drop) answer only windows whose label is
// allowed by AppConfig::shell_labels; the program's commands answer every window.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zolva/base/error.hpp"

namespace zolva::shell {

using base::Result;

// The single answer of one invocation. Copies share it; the first answer wins and later ones are
// ignored. Any thread may answer: the answer itself always goes out on the main thread. When the
// last copy is dropped unanswered, the page's call is rejected ("command `x` got no answer").
class Reply {
 public:
  void resolve(nlohmann::json value) const;
  void reject(std::string text) const;
  // Answers with the value, or rejects with the error's outermost message.
  template <class T>
  void answer(const Result<T>& result) const {
    if (!result) {
      reject(result.error().message());
    } else if constexpr (std::is_void_v<T>) {
      resolve(nullptr);
    } else {
      resolve(nlohmann::json(*result));
    }
  }
  bool answered() const;

  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  nlohmann::json args;  // always an object (an absent or non-object argument becomes {})
  std::string window;   // label of the calling window
  Reply reply;
};

// The program's dispatcher (main thread). Answer now or later through `reply`, from any thread;
// return false for a command it does not know, which the shell answers "Command {} not found".
using CommandHandler = std::function<bool(Invocation&)>;

// "Command {} not found" with the name.
std::string command_not_found_text(std::string_view command);
// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
// Whether `label` matches `pattern` exactly, or its prefix when the pattern ends in '*'.
bool label_matches(std::string_view pattern, std::string_view label);

// Argument readers. Each fails with invalid_args_text(...): for a missing key the reason reads
// "command {command} missing required key {key}", for a wrong type it names the expected type.
Result<std::string> arg_string(const Invocation& call, std::string_view key);
Result<bool> arg_bool(const Invocation& call, std::string_view key);
Result<std::vector<std::string>> arg_string_list(const Invocation& call, std::string_view key);
// A string, or nullopt for null or an absent key.
Result<std::optional<std::string>> arg_optional_string(const Invocation& call,
                                                       std::string_view key);
Result<double> arg_number(const Invocation& call, std::string_view key);

}  // namespace zolva::shell
