// The sign of an exact sum of binary64 products, decided from an evaluation with error-free
// transformations when the plain floating-point filter (sum_filter.h) cannot decide it: the second filter
// stage of the exact engines, after Ogita, Rump and Oishi's accurate dot product.
//
// The caller evaluates Σ a_k·b_k − r for n products, in binary64, round to nearest, as follows:
//   - each product as p_k = fl(a_k·b_k) and its error e_k = fl(a_k·b_k − p_k), formed by one fused
//     multiply-add (std::fma, which rounds once whatever the target machine);
//   - the rounded products and −r summed by TwoSum steps (s', q) = TwoSum(s, p): s' = fl(s + p),
//     z = fl(s' − s), q = fl(fl(s − fl(s' − z)) + fl(p − z)), along chains that are joined by such steps
//     (at most 3 joins) into one value S, every step leaving an error q;
//   - each product's piece of the tail, w_k = fl(q_k + e_k) from the error q_k of the step that added p_k,
//     and each join's error, summed in a summation tree of at most n + 6 additions into t (four lanes
//     started from zero, joined pairwise, and the three joins' errors are such a tree), and their
//     magnitudes |w_k|, |q| summed in the same tree into m;
//   - the value res = fl(S + t).
// Then `compensated_sign(res, m, n, …)` gives the sign of the exact sum, or nothing; the caller then
// decides exactly. Nothing allocates.
//
// Why the sign is right. Let u = 2^-53 and η = 2^-1075 (half the smallest subnormal), V the exact sum.
//   1. a_k·b_k = p_k + e_k + δ_k with |δ_k| ≤ η, and δ_k = 0 unless the product underflows. Write
//      a_k·b_k = N·2^j with N < 2^106 an integer and 2^j the product of the two factors' lowest bits. The
//      difference y = a_k·b_k − p_k is a multiple of 2^j of at most half an ulp of p_k, so |y| < 2^(j+53);
//      when j ≥ −1074, y is representable and the fused multiply-add returns it exactly (δ_k = 0). When
//      j < −1074, |a_k·b_k| < 2^(j+106) ≤ 2^-969, so |y| ≤ 2^-1023 lies where binary64 is spaced 2^-1074,
//      and its one rounding errs by at most η.
//   2. Every TwoSum step is exact, s + p = s' + q, for finite operands and a finite s' (Knuth); underflow
//      does not matter, as sums in the subnormal range are exact. So Σ p_k − r = S + Σ q exactly, and
//      V = S + T + Σ δ_k with T the exact sum of all the q_k + e_k and joining q.
//   3. Every rounded addition x + y errs by at most u·|fl(x + y)|. Rounding is monotonic, so every computed
//      partial sum of the tail, every w_k and every leaf is at most m in magnitude; the n roundings of the
//      w_k and the n + 6 additions then give |t − T| ≤ (2n + 6)·u·m.
//   4. |res − (S + t)| ≤ u·|res|. Altogether |V − res| ≤ K·u·m + u·|res| + n·η with K = 2n + 6.
// The stage decides when |res| > B = fl(K·2^-52·m) and |res| ≥ 2^-1040, everything finite. B may have
// underflowed, so B ≥ (2·K·u·m − η)/(1 + u), and K·u·m < ((1 + u)·|res| + η)/2; with n ≤ 2^26,
// n·η ≤ 2^-1049 ≤ 2^-9·|res|, and the error is below 0.51·|res|: V has the sign of res.
//
// Overflow. Any product, sum or step that overflows leaves an infinity or NaN in its error q or e (an
// infinity among a TwoSum step's intermediates always reaches q, as ∞ − ∞ or ∞ ± x), hence in m; the
// stage decides only for a finite m and a finite res.
//
// A tail that vanishes. When m = 0 every w_k and joining q is zero, so q_k + e_k = 0 exactly (two
// binary64 values add to a rounded zero only when their sum is zero), T = 0, t = 0 and res = S exactly:
// V = res + Σ δ_k. If no product underflows (every δ_k = 0), res is then the exact sum, whatever its size,
// zero included. A product can underflow only when both factors are nonzero and |a_k·b_k| < 2^-969, hence
// |p_k| < 2^-968 (`kUnderflowFree`); the caller tests that, only when m = 0.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#include "qel/numeric/internal/sum_filter.h"
#include "qel/numeric/row_sign_result.h"

namespace qel::numeric::detail {

// A rounded product at least this large in magnitude, or with a zero factor, is split exactly into the
// product and its error.
inline constexpr double kUnderflowFree = 0x1p-968;

// Whether the product a·b, rounded to p, may underflow: both factors nonzero and |p| below kUnderflowFree.
[[nodiscard]] inline bool product_underflows(double a, double b, double p) {
  return a != 0.0 && b != 0.0 && std::fabs(p) < kUnderflowFree;
}

// The sign of the exact sum from res = `value` and the tail's magnitude m = `tail_magnitude` of an
// evaluation of `terms` products as above, or nothing. `underflow_free()` tells whether no product of the
// sum underflows; it is asked only when m = 0.
template <class UnderflowFree>
[[nodiscard, gnu::always_inline]] inline std::optional<RowSign> compensated_sign(double value, double tail_magnitude, std::size_t terms,
                                                       const UnderflowFree& underflow_free) {
  constexpr double kMax = std::numeric_limits<double>::max();
  if (terms > kFilterTerms) return std::nullopt;
  const double size = std::fabs(value);
  if (tail_magnitude == 0.0) {
    if (!(size <= kMax) || !underflow_free()) return std::nullopt;
    return value > 0.0 ? RowSign::positive : (value < 0.0 ? RowSign::negative : RowSign::zero);
  }
  const auto weight = static_cast<double>(2 * terms + 6);  // K, exact below 2^53
  const double bound = weight * 0x1p-52 * tail_magnitude;  // 2·K·u exactly, times m
  if (!(tail_magnitude <= kMax) || !(size <= kMax) || !(size > bound) || !(size >= 0x1p-1040)) {
    return std::nullopt;
  }
  return value > 0.0 ? RowSign::positive : RowSign::negative;
}

}  // namespace qel::numeric::detail
