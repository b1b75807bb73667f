/*
 * Checks parsed JSON values against the type a record asks for and returns either the C++ value or
 * an error naming the mismatch. The scalar readers test the kind first and do not convert between
 * kinds. Fields::open sorts an object's members into slots once, and later lookups go through
 * find.
 */
#include "record_reader.hpp"

#include <limits>

namespace zolva::core::directory::detail {

base::Error type_error(const Value& got, std::string_view expected) {
  return base::Error(fmt::format("invalid type: {}, expected {}", json::describe(got), expected));
}

Result<std::string> read_string(const Value& v) {
  if (v.kind != Value::Kind::string) return base::fail(type_error(v, "a string"));
  return v.string;
}

Result<bool> read_bool(const Value& v) {
  if (v.kind != Value::Kind::boolean) return base::fail(type_error(v, "a boolean"));
  return v.boolean;
}

namespace {
template <class T>
Result<T> read_unsigned(const Value& v, std::string_view name) {
  if (v.kind != Value::Kind::unsigned_integer) return base::fail(type_error(v, name));
  // Without this test the cast would wrap: 256 read as u8 would become 0 instead of failing.
  if (v.unsigned_integer > std::numeric_limits<T>::max()) {
    return base::fail("invalid value: integer `{}`, expected {}", v.unsigned_integer, name);
  }
  return static_cast<T>(v.unsigned_integer);
}
}  // namespace

Result<std::uint64_t> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Result<std::uint32_t> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint8_t> read_u8(const Value& v) { return read_unsigned<std::uint8_t>(v, "u8"); }

Result<Fields> Fields::open(const Value& v, std::string_view record,
                            std::initializer_list<std::string_view> keys) {
  if (!v.is_object()) return base::fail(type_error(v, fmt::format("struct {}", record)));
  Fields f;
  f.slots_.reserve(keys.size());
  // A slot is null until its key is met. It holds a view of the key and a pointer into v, so both
  // must outlive the Fields.
  for (auto k : keys) f.slots_.emplace_back(k, nullptr);
  for (const auto& m : v.members) {
    for (auto& [key, slot] : f.slots_) {
      if (key != m.key) continue;
      // A member holding null also fills its slot, so a repeat after it is still caught.
      if (slot != nullptr) return base::fail("duplicate field `{}`", key);
      slot = &m.value;
      break;
    }
  }
  return f;
}

const Value* Fields::find(std::string_view key) const {
  for (const auto& [k, slot] : slots_) {
    if (k == key) return slot;
  }
  return nullptr;
}

}  // namespace zolva::core::directory::detail
