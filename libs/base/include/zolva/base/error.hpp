// Errors as values: an Error is a chain of messages, outermost first, and Result<T> is
// std::expected<T, Error> that must not be ignored.
//
//   Result<Frame> read_frame(...) {
//     auto n = co_await read_length(s);
//     if (!n) co_return fail(std::move(n.error()).context("reading frame length"));
//   }
//
// message() is what a user sees (the outermost phrase); chain() is what a log line shows.
#pragma once

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zolva::base {

class Error {
 public:
  Error() : messages_{"error"} {}
  explicit Error(std::string message) : messages_{std::move(message)} {}
  Error(std::string message, std::error_code code)
      : messages_{std::move(message)}, code_(code) {}

  // The error of a failed system call: the system's own text, with the code kept for callers
  // that branch on it (ENOENT, EEXIST, ...).
  static Error from_errno(int err) {
    std::error_code ec(err, std::generic_category());
    return Error(ec.message(), ec);
  }
  static Error from_error_code(std::error_code ec) { return Error(ec.message(), ec); }

  // Adds an outer context phrase.
  Error& context(std::string outer) & {
    push_front(std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    push_front(std::move(outer));
    return std::move(*this);
  }

  // The outermost message only.
  const std::string& message() const { return messages_.front(); }
  // The innermost message: the original cause.
  const std::string& root_cause() const { return messages_.back(); }
  // Every message, outermost first, joined by ": ".
  std::string chain() const {
    std::string out;
    for (const auto& m : messages_) {
      if (!out.empty()) out += ": ";
      out += m;
    }
    return out;
  }
  const std::vector<std::string>& messages() const { return messages_; }

  // The system or library code of the original cause, when there is one.
  std::error_code code() const { return code_; }
  Error& with_code(std::error_code c) & { code_ = c; return *this; }
  Error&& with_code(std::error_code c) && { code_ = c; return std::move(*this); }

 private:
  // Appending and rotating keeps g++ from a false null-dereference warning on insert at begin().
  void push_front(std::string outer) {
    messages_.push_back(std::move(outer));
    std::rotate(messages_.begin(), messages_.end() - 1, messages_.end());
  }

  std::vector<std::string> messages_;
  std::error_code code_;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};

// Success of a Result<void>.
inline Result<void> ok() { return {}; }

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail_errno(int err) {
  return std::unexpected<Error>(Error::from_errno(err));
}

}  // namespace zolva::base

// Propagates a failed Result from a plain function, adding a context phrase:
//   ZOLVA_TRY(auto v, parse(x), "parsing x");
#define ZOLVA_CONCAT_INNER(a, b) a##b
#define ZOLVA_CONCAT(a, b) ZOLVA_CONCAT_INNER(a, b)
#define ZOLVA_TRY_IMPL(tmp, decl, expr, ...)                                          \
  auto tmp = (expr);                                                                  \
  if (!tmp) return ::zolva::base::fail(std::move(tmp.error()) __VA_OPT__(.context(__VA_ARGS__))); \
  decl = std::move(*tmp)
#define ZOLVA_TRY(decl, expr, ...) \
  ZOLVA_TRY_IMPL(ZOLVA_CONCAT(zolva_try_, __LINE__), decl, expr __VA_OPT__(, ) __VA_ARGS__)
