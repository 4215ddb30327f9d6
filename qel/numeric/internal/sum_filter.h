// The sign of an exact sum of binary64 products, decided from its binary64 evaluation when that
// evaluation lies far enough from zero: the floating-point filter of the exact engines.
//
// The caller evaluates the sum in binary64, round to nearest: `terms` rounded products fl(a·b), and values
// taken as they are, added in a summation tree of at most terms + 3 additions (four lanes started from the
// values, each summed in order and then added pairwise, are such a tree), and the magnitudes of the same
// terms summed in the same tree. `filtered_sign` then gives the sign of the exact sum, or nothing when the
// evaluation does not decide it (cancellation, overflow, values too small, non-finite terms, more than
// `kFilterTerms` products); the caller then decides exactly. Nothing allocates.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "qel/numeric/row_sign_result.h"

namespace qel::numeric::detail {

// Two binary64 lanes of an evaluation; every operation on them is the IEEE operation on each lane.
using Pair = double __attribute__((vector_size(16)));
using PairBits = std::uint64_t __attribute__((vector_size(16)));

[[nodiscard]] inline Pair absolute(Pair value) {
  constexpr std::uint64_t kMagnitudeBits = ~(std::uint64_t{1} << 63);
  return reinterpret_cast<Pair>(reinterpret_cast<PairBits>(value) & PairBits{kMagnitudeBits, kMagnitudeBits});
}

// Above this many terms the filter does not decide, which keeps its error bound simple (the term count
// times 2^-53 stays far below 1).
inline constexpr std::size_t kFilterTerms = std::size_t{1} << 26;

// With u = 2^-53 and η = 2^-1075 (half the smallest subnormal), every rounded product p = fl(a·b)
// satisfies |p − a·b| ≤ u·|p| + η, and every rounded sum in a summation tree of A additions errs by at most
// u times its computed value. With M the computed sum of all |p| and values in the same tree (rounding is
// monotonic, so every partial sum of the value is at most M in magnitude), the computed value S of n
// products and the values satisfies
//   |S − exact sum| ≤ A·u·M + u·(1 + A·u)·M + n·η ≤ K·u·M + n·η,   K = A + 2 ≤ n + 5.
// The filter decides when |S| > B = fl(2·K·u·M) and |S| ≥ 2^-1040. B may have underflowed, so
// B ≥ 2·K·u·M·(1 − u) − η and K·u·M < (|S| + η) / (2·(1 − u)); with n ≤ 2^26, n·η ≤ 2^-1049, and the error is
// below 0.51·|S|: S has the sign of the exact sum. The absolute threshold stands in for the underflow
// terms, which keeps subnormal constants out of the bound's own arithmetic (subnormal operands are slow on
// common processors). Non-finite products or sums leave M infinite or NaN, and the comparison then fails.
[[nodiscard]] inline std::optional<RowSign> filtered_sign(double value, double magnitude, std::size_t terms) {
  if (terms > kFilterTerms) return std::nullopt;
  const auto weight = static_cast<double>(terms + 5);  // K, exact below 2^53
  const double bound = weight * 0x1p-52 * magnitude;    // 2·K·u exactly, times M
  const double size = std::fabs(value);
  if (!(magnitude <= 0x1.fffffffffffffp+1023) || !(size > bound) || !(size >= 0x1p-1040)) {
    return std::nullopt;
  }
  return value > 0.0 ? RowSign::positive : RowSign::negative;
}

}  // namespace qel::numeric::detail
