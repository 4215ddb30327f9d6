// Interval: a pair of optional binary64 endpoints; an absent endpoint is unbounded.
//
// Valid when every present endpoint is finite and, when both are present, lower ≤ upper. A degenerate
// interval (lower == upper) is valid and expresses an equality.
#pragma once

#include <cmath>
#include <optional>

namespace qel {

struct Interval {
  std::optional<double> lower;
  std::optional<double> upper;

  friend bool operator==(const Interval&, const Interval&) = default;
};

[[nodiscard]] inline bool is_valid(const Interval& interval) {
  if (interval.lower && !std::isfinite(*interval.lower)) return false;
  if (interval.upper && !std::isfinite(*interval.upper)) return false;
  return !(interval.lower && interval.upper && *interval.lower > *interval.upper);
}

}  // namespace qel
