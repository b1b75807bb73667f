#include "zolva/core/directory/json.hpp"

#include <nlohmann/json.hpp>

namespace zolva::core::directory::json {
namespace {

// What every reader of the event stream shares: the library's types, nesting depth, and how a
// syntax fault is reported.
class EventReader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool binary(binary_t&) { return false; }  // not produced by the JSON lexer
  // The library's own message quotes the input near the fault, so only its kind is kept.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    error_position_ = position;
    syntax_error_ = true;
    ended_early_ = what.find("end of input") != std::string_view::npos ||
                   what.find("empty input") != std::string_view::npos;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool too_many() const { return too_many_; }
  bool ended_early() const { return ended_early_; }
  std::size_t error_position() const { return error_position_; }
  bool complete() const { return complete_; }

 protected:
  bool enter() {
    if (depth_ >= max_depth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  void leave() { --depth_; }
  // One more value; false once there are too many.
  bool count() {
    if (++values_ > max_values) {
      too_many_ = true;
      return false;
    }
    return true;
  }
  void mark_complete_if_top() {
    if (depth_ == 0) complete_ = true;
  }

 private:
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  bool complete_ = false;
  bool too_deep_ = false;
  bool too_many_ = false;
  bool syntax_error_ = false;
  bool ended_early_ = false;
  std::size_t error_position_ = 0;
};

// Checks the text without keeping anything of it.
class Validator : public EventReader {
 public:
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool string(string_t&) { return scalar(); }
  bool start_object(std::size_t) { return enter(); }
  bool key(string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_array() { return close(); }

 private:
  bool scalar() {
    mark_complete_if_top();
    return true;
  }
  bool close() {
    leave();
    mark_complete_if_top();
    return true;
  }
};

// Builds the tree from the library's event stream; its lexer does the syntax and UTF-8 checks.
class TreeBuilder : public EventReader {
 public:
  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::boolean;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t n) {
    Value v;
    if (n >= 0) {
      v.kind = Value::Kind::unsigned_integer;
      v.unsigned_integer = static_cast<std::uint64_t>(n);
    } else {
      v.kind = Value::Kind::integer;
      v.integer = n;
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::unsigned_integer;
    v.unsigned_integer = n;
    return put(std::move(v));
  }
  bool number_float(number_float_t d, const string_t&) {
    Value v;
    v.kind = Value::Kind::floating;
    v.floating = d;
    return put(std::move(v));
  }
  bool string(string_t& s) {
    Value v;
    v.kind = Value::Kind::string;
    v.string = std::move(s);
    return put(std::move(v));
  }
  bool start_object(std::size_t) { return open(Value::Kind::object); }
  bool key(string_t& k) {
    pending_keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::array); }
  bool end_array() { return close(); }

  Value take() { return std::move(root_); }

 private:
  bool open(Value::Kind kind) {
    if (!count() || !enter()) return false;
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    leave();
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return attach(std::move(v));
  }
  bool put(Value v) { return count() && attach(std::move(v)); }
  bool attach(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      mark_complete_if_top();
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Value::Kind::array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.push_back(Member{std::move(pending_keys_.back()), std::move(v)});
      pending_keys_.pop_back();
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> pending_keys_;
  Value root_;
};

// Runs the reader over the text; the error names the first fault.
base::Result<void> read_events(std::string_view text, EventReader& reader, auto* handler) {
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), handler,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) return base::ok();
  if (reader.too_deep()) return base::fail("JSON nested more than {} levels", max_depth);
  if (reader.too_many()) return base::fail("JSON holds more than {} values", max_values);
  std::size_t pos = reader.error_position();
  if (reader.complete()) return base::fail("trailing characters at byte {}", pos);
  if (reader.ended_early()) return base::fail("EOF while parsing a value at byte {}", text.size());
  return base::fail("syntax error at byte {}", pos);
}

}  // namespace

base::Result<Value> parse(std::string_view text) {
  TreeBuilder builder;
  auto read = read_events(text, builder, &builder);
  if (!read) return base::fail(std::move(read.error()));
  return builder.take();
}

base::Result<void> validate(std::string_view text) {
  Validator validator;
  return read_events(text, validator, &validator);
}

// Gives scalar values except strings in full; strings and containers are named by kind alone, so
// their content stays out of error messages.
std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::integer: return fmt::format("integer `{}`", v.integer);
    case Value::Kind::unsigned_integer: return fmt::format("integer `{}`", v.unsigned_integer);
    case Value::Kind::floating: return fmt::format("floating point `{}`", v.floating);
    case Value::Kind::string: return "string";
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return "value";
}

}  // namespace zolva::core::directory::json
