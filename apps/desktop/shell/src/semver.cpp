/*
 * Parses, orders and prints semantic versions. Parsing cuts the build part off first, then the
 * pre-release part, and reads the remaining three numbers last. Ordering relies on what parsing
 * has ensured, above all that numeric identifiers carry no leading zeros.
 */
#include "zolva/shell/semver.hpp"

#include <charconv>

namespace zolva::shell {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  // Rejecting empty pieces here is what refuses "1.0.0-" and "1.0.0-a..b".
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A numeric part: digits only, no leading zero (except "0" itself), fits in 64 bits.
base::Result<std::uint64_t> number(std::string_view s, std::string_view text) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
    return base::fail("`{}` is not a semantic version", text);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Catches overflow: 18446744073709551616 is one more than 64 bits can hold and is refused.
  if (ec != std::errc{} || p != s.data() + s.size())
    return base::fail("`{}` is not a semantic version", text);
  return v;
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2" and the callers can refuse the gap. Empty
// text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

}  // namespace

base::Result<Version> Version::parse(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  Version v;
  // The build part goes first because it may itself contain hyphens: in "1.0.0+a-b" the hyphen
  // does not start a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    auto build = s.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (!identifier_chars(id)) return base::fail("`{}` is not a semantic version", text);
    v.build = std::string(build);
    s = s.substr(0, plus);
  }
  // Only the first hyphen separates; "1.0.0-x-y" has the single identifier "x-y". Leading zeros
  // are refused in numeric identifiers here but allowed in the build part.
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : split(s.substr(dash + 1), '.')) {
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
        return base::fail("`{}` is not a semantic version", text);
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3) return base::fail("`{}` is not a semantic version", text);
  ZOLVA_TRY(v.major, number(core[0], text));
  ZOLVA_TRY(v.minor, number(core[1], text));
  ZOLVA_TRY(v.patch, number(core[2], text));
  return v;
}

// The build part takes no part in the order, so 1.0.0+a and 1.0.0+b compare as equal here.
std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (pre.empty() != o.pre.empty()) return pre.empty() ? std::strong_ordering::greater
                                                      : std::strong_ordering::less;
  for (std::size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    const auto& a = pre[i];
    const auto& b = o.pre[i];
    // "9" and "10" are compared by length first, so 9 ranks lower, where comparing the text would
    // put it higher.
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
      // Compare as numbers without overflow: longer (no leading zeros) is larger.
      if (auto c = a.size() <=> b.size(); c != 0) return c;
      if (auto c = a <=> b; c != 0) return c;
    } else if (an != bn) {
      // A numeric identifier ranks below one with letters: 1.0.0-1 comes before 1.0.0-a.
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a <=> b; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal the longer list wins: 1.0.0-a comes before 1.0.0-a.1.
  return pre.size() <=> o.pre.size();
}

// Writes the form that parse accepts, without a leading v: "v1.2.3-rc.1+5" comes back as
// "1.2.3-rc.1+5".
std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace zolva::shell
