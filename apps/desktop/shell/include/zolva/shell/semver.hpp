// Semantic versions (MAJOR.MINOR.PATCH[-pre.release][+build]) compared by precedence:
// numeric parts as numbers, a pre-release below its release, pre-release identifiers one by one
// (numeric ones as numbers and below alphanumeric ones), build metadata ignored.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zolva/base/error.hpp"

namespace zolva::shell {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;

  // Accepts an optional leading 'v'. Fails for anything else that is not a semantic version.
  static base::Result<Version> parse(std::string_view text);
  std::strong_ordering operator<=>(const Version& other) const;  // precedence
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
  std::string to_string() const;
};

}  // namespace zolva::shell
