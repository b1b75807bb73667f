// A JSON value tree that keeps every member of an object, duplicates included, in the order the
// text gave them. The directory's record readers need that: a key given twice must be noticed,
// which a map-based tree has already forgotten.
//
//   auto v = json::parse(R"({"status":"pending"})");
//   if (!v) ... v.error().message() names the syntax fault without quoting the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zolva/base/error.hpp"

namespace zolva::core::directory::json {

struct Member;

struct Value {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;            // Kind::integer: a negative whole number
  std::uint64_t unsigned_integer = 0;  // Kind::unsigned_integer: 0 .. 2^64 - 1
  double floating = 0;                 // Kind::floating: a fraction, an exponent or out of range
  std::string string;
  std::vector<Value> items;            // Kind::array
  std::vector<Member> members;         // Kind::object, in text order, duplicates kept

  bool is_null() const { return kind == Kind::null; }
  bool is_object() const { return kind == Kind::object; }
};

struct Member {
  std::string key;
  Value value;
};

// Containers nested deeper than this are refused, so hostile input cannot exhaust the stack.
inline constexpr std::size_t max_depth = 128;

// A tree costs about a hundred bytes per value, many times the text ("[0,0,...]" is two bytes a
// value), so a text holding more values than this is refused before the tree grows past some
// tens of MiB. Real replies hold a few thousand.
inline constexpr std::size_t max_values = std::size_t{1} << 19;

// Exactly one JSON value, with nothing but white space around it. Error texts give a byte
// position, never the input itself (replies can carry secrets).
base::Result<Value> parse(std::string_view text);

// The reply type of a request whose reply is not used: the text is checked to be one JSON value
// (nesting bounded as above) without building a tree.
struct Discarded {};
base::Result<void> validate(std::string_view text);

// A short description of the value's type for error texts ("string", "integer `-1`", ...);
// string contents are never quoted.
std::string describe(const Value& v);

}  // namespace zolva::core::directory::json
