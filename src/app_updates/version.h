#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their order.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace app_updates {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  std::string build;             // build metadata; never part of the order
};

// Strict form: no leading "v", no leading zeros in numeric parts, no empty
// identifiers.
[[nodiscard]] support::Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a pre-release ranks below its release;
// pre-release identifiers compare numerically when both are numbers, else by
// ASCII, a numeric one below an alphanumeric one, and a shorter list below a
// longer one with the same start. Build metadata is ignored.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace app_updates
