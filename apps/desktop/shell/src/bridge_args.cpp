// Texts and argument readers of the command bridge.
#include <fmt/format.h>

#include "zolva/shell/bridge.hpp"

namespace zolva::shell {
namespace {

// What the page sent, named the way a JavaScript developer would read it.
std::string_view json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    default: return "a number";
  }
}

base::Result<const nlohmann::json*> lookup(const Invocation& call, std::string_view key) {
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    if (it != call.args.end()) return &*it;
  }
  return nullptr;
}

std::unexpected<base::Error> missing(const Invocation& call, std::string_view key) {
  return base::fail(invalid_args_text(
      key, call.command, fmt::format("command {} missing required key {}", call.command, key)));
}

std::unexpected<base::Error> wrong(const Invocation& call, std::string_view key,
                                   const nlohmann::json& v, std::string_view expected) {
  return base::fail(invalid_args_text(
      key, call.command, fmt::format("expected {}, found {}", expected, json_kind(v))));
}

}  // namespace

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

bool label_matches(std::string_view pattern, std::string_view label) {
  if (!pattern.empty() && pattern.back() == '*') {
    auto prefix = pattern.substr(0, pattern.size() - 1);
    return label.size() >= prefix.size() && label.substr(0, prefix.size()) == prefix;
  }
  return pattern == label;
}

Result<std::string> arg_string(const Invocation& call, std::string_view key) {
  ZOLVA_TRY(auto v, lookup(call, key));
  // A null counts as missing, as an absent optional would.
  if (!v || v->is_null()) return missing(call, key);
  if (!v->is_string()) return wrong(call, key, *v, "a string");
  return v->get<std::string>();
}

Result<bool> arg_bool(const Invocation& call, std::string_view key) {
  ZOLVA_TRY(auto v, lookup(call, key));
  if (!v || v->is_null()) return missing(call, key);
  if (!v->is_boolean()) return wrong(call, key, *v, "a boolean");
  return v->get<bool>();
}

Result<double> arg_number(const Invocation& call, std::string_view key) {
  ZOLVA_TRY(auto v, lookup(call, key));
  if (!v || v->is_null()) return missing(call, key);
  if (!v->is_number()) return wrong(call, key, *v, "a number");
  return v->get<double>();
}

Result<std::vector<std::string>> arg_string_list(const Invocation& call, std::string_view key) {
  ZOLVA_TRY(auto v, lookup(call, key));
  if (!v || v->is_null()) return missing(call, key);
  if (!v->is_array()) return wrong(call, key, *v, "an array of strings");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) return wrong(call, key, item, "an array of strings, an item being a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::optional<std::string>> arg_optional_string(const Invocation& call,
                                                       std::string_view key) {
  ZOLVA_TRY(auto v, lookup(call, key));
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return wrong(call, key, *v, "a string or null");
  return std::optional<std::string>(v->get<std::string>());
}

}  // namespace zolva::shell
