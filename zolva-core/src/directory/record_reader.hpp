// The strict reading rules shared by every directory record and by the presence events: a
// record is an object, listed keys may appear once, unknown keys are skipped, null only where a
// value is optional, integers only whole and in range.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zolva/base/error.hpp"
#include "zolva/core/directory/json.hpp"

namespace zolva::core::directory::detail {

using base::Result;
using json::Value;

base::Error type_error(const Value& got, std::string_view expected);

Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::uint8_t> read_u8(const Value& v);

// A list whose elements are read by `element`; the first bad element fails the whole list.
template <class Read>
auto list_of(Read element) {
  return [element](const Value& v) -> Result<std::vector<typename decltype(element(v))::value_type>> {
    using T = typename decltype(element(v))::value_type;
    if (v.kind != Value::Kind::array) return base::fail(type_error(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
      auto r = element(item);
      if (!r) return base::fail(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  };
}

// The members of one record object, sorted into the record's keys.
class Fields {
 public:
  static Result<Fields> open(const Value& v, std::string_view record,
                             std::initializer_list<std::string_view> keys);

  template <class Read>
  auto required(std::string_view key, Read read) const -> decltype(read(std::declval<const Value&>())) {
    const Value* v = find(key);
    if (v == nullptr) return base::fail("missing field `{}`", key);
    return read(*v);
  }

  template <class Read, class T>
  auto defaulted(std::string_view key, Read read, T fallback) const
      -> decltype(read(std::declval<const Value&>())) {
    const Value* v = find(key);
    if (v == nullptr) return fallback;
    return read(*v);
  }

  template <class Read>
  auto optional(std::string_view key, Read read) const
      -> Result<std::optional<typename decltype(read(std::declval<const Value&>()))::value_type>> {
    const Value* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    auto r = read(*v);
    if (!r) return base::fail(std::move(r.error()));
    return std::optional(std::move(*r));
  }

  const Value* find(std::string_view key) const;

 private:
  std::vector<std::pair<std::string_view, const Value*>> slots_;
};

}  // namespace zolva::core::directory::detail
