// Exact unbounded sums of products of binary64 values, in binary fixed point.
//
// Every finite binary64 value is an integer multiple of 2^-1074, so every product of two is a multiple of
// 2^-2148. A `DyadicAccumulator` holds a nonnegative integer count of such units as a growable sequence of
// 32-bit limbs, least significant first: bit t is worth 2^(t − 2148). It grows only to the limbs its
// contributions reach, so no addition can overflow and nothing is rounded. A `SignedDyadic` is a pair of
// accumulators, positive contributions in one and magnitudes of negative ones in the other; its value is
// their difference, decided by comparing the two. A reference engine: the straightforward unbounded form of
// the exact sums the Farkas check forms in fixed point, tested against GMP and linked by tests only.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

namespace qel::lp {

class DyadicAccumulator {
 public:
  // Weight of bit 0 is 2^-kUnitExponent.
  static constexpr int kUnitExponent = 2148;

  DyadicAccumulator() = default;

  // An accumulator holding the given limbs, least significant first; leading zero limbs are allowed.
  [[nodiscard]] static DyadicAccumulator from_limbs(std::vector<std::uint32_t> limbs);

  // Adds |a| × |b| exactly. A factor with a zero significand (±0) adds nothing. Throws
  // std::invalid_argument when a factor is infinite or NaN: callers validate their numbers first.
  void add_product_magnitude(double a, double b);

  // The stored limbs, least significant first. The last one is nonzero whenever the accumulator was only
  // built by additions.
  [[nodiscard]] std::span<const std::uint32_t> limbs() const { return limbs_; }
  [[nodiscard]] bool is_zero() const;

  // Numeric comparison: leading zero limbs are ignored, then the longer value is larger, then limbs are
  // compared from the most significant down.
  friend std::strong_ordering operator<=>(const DyadicAccumulator& a, const DyadicAccumulator& b);
  friend bool operator==(const DyadicAccumulator& a, const DyadicAccumulator& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  std::vector<std::uint32_t> limbs_;
};

// A signed exact sum: value = positive − negative.
struct SignedDyadic {
  DyadicAccumulator positive;
  DyadicAccumulator negative;

  // Adds a × b, or −(a × b) when `negate`; the sign of the product picks the accumulator. Same
  // preconditions as `DyadicAccumulator::add_product_magnitude`.
  void add_product(double a, double b, bool negate = false);

  // The sign of the exact value.
  [[nodiscard]] std::strong_ordering sign() const { return positive <=> negative; }
};

}  // namespace qel::lp
