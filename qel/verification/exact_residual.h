// The exact decision of one residual's tolerance test, for validated verification.
//
// A residual compares a row value D = S − anchor, where S is a signed sum of binary64 products and values,
// with the tolerance absolute + relative × scale, where scale = max(|anchor|, Σ|terms|). Every binary64 value
// is a dyadic rational, so D, the scale and the tolerance are too, and the test violation ≤ tolerance is
// decided here on the real numbers: the sums are formed exactly in GMP integers counted in units of 2^-2148
// (every product of two binary64 values is an integer there), and the tolerance product is compared after
// both sides are scaled by a further 2^1074. Nothing is rounded and nothing overflows or underflows.
//
// `filter_decides` is the binary64 filter in front of it: from the rounded violation, tolerance and
// absolute sum of a row of k terms it bounds the rounding error of the whole computation (subnormal
// products included) and says whether the rounded decision is certainly the exact one. Only decisions that
// it cannot settle need an `ExactRow`. The filter assumes rounding to nearest, the default mode.
//
// The objective claim has its own exact decision, `ExactObjective`: the objective's value is a dyadic
// rational for linear and quadratic objectives and stage costs, plus the square root of one for a
// residual-norm objective, which is decided by comparing squares.
#pragma once

#include <gmp.h>

#include <cmath>
#include <cstdint>
#include <span>

#include "qel/optimization/objective.h"

namespace qel::verification {

// How a row value D becomes a violation.
enum class ViolationForm {
  absolute,  // |D|: equalities, dynamics rows, coordinates, reconstruction rows
  above,     // max(D, 0): D ≤ 0 is required (inequality rows, upper endpoints, weights)
  below,     // max(−D, 0): D ≥ 0 is required (lower endpoints)
};

// True when the rounded decision `tolerance ≥ violation` of a row of `terms` products or values whose
// rounded absolute sum is `abs_sum` is certainly the decision of the real numbers. False (decide exactly)
// when it may not be, and whenever a rounded value is not finite. All arguments come from the rounded
// evaluation in its written order; `relative` is the relative tolerance.
[[nodiscard]] inline bool filter_decides(double violation, double tolerance, double abs_sum, std::uint64_t terms,
                                         double relative) {
  constexpr double u = 0x1p-53;  // unit roundoff
  // The absolute error a product or sum may add below the normal range is 2^-1074; the smallest normal
  // number stands in for it, a larger bound that keeps the filter's own arithmetic out of subnormal
  // numbers, which cost the processor a hundred cycles each.
  constexpr double eta = 0x1p-1022;
  const double k = static_cast<double>(terms) + 2;
  // The error of the signed sum and of the absolute sum: every product rounds by u × |p| + eta, and
  // recursive summation of k terms adds at most about k × u × Σ|terms|. Doubled against the rounding of
  // the bound's own evaluation.
  const double sum_error = 2 * k * u * abs_sum + k * eta;
  // Violation: the sum's error and the final subtraction; tolerance: the scale's error times the relative
  // tolerance (sum_error × (1 + relative) covers both) and the two roundings of absolute + relative × scale.
  const double bound = 2 * (sum_error * (1 + relative) + 4 * u * (tolerance + violation)) + 8 * eta;
  const double gap = tolerance - violation;
  // A NaN or infinite value, gap or bound fails this test.
  return std::isfinite(tolerance + violation) && std::fabs(gap) > bound;
}

// An exact signed sum S of binary64 products and values together with the exact sum of their magnitudes,
// and the exact tolerance test of the row value S − anchor under the tolerances it was made with. Its GMP
// integers are kept between rows, so a verification allocates them once.
class ExactRow {
 public:
  // Both tolerances finite and ≥ 0.
  ExactRow(double absolute, double relative);
  ~ExactRow();
  ExactRow(const ExactRow&) = delete;
  ExactRow& operator=(const ExactRow&) = delete;

  // Starts a new row: S = 0, Σ|terms| = 0.
  void clear();
  // Adds the product a × b of two finite values to S and its magnitude to the absolute sum.
  void add_product(double a, double b);
  // Adds the finite value v to S and |v| to the absolute sum.
  void add_value(double v);

  // Whether violation(S − anchor) ≤ absolute + relative × max(|anchor|, Σ|terms|) holds for the real
  // numbers. All values finite.
  [[nodiscard]] bool within(double anchor, ViolationForm form);

 private:
  double absolute_;
  double relative_;
  mpz_t sum_;
  mpz_t abs_sum_;
  mpz_t scratch_;
  mpz_t scale_;
};

// The exact value of a problem's objective: a sum of objectives (the stage costs, each of its (xₖ, uₖ),
// and the terminal objective of xT), each linear, quadratic or a residual norm, and the exact decision of a
// claimed value. Linear and quadratic terms add a dyadic rational; a residual norm adds √q for a dyadic q,
// decided by comparing squares. At most one residual norm can enter (the terminal objective is the only
// objective that can be one).
class ExactObjective {
 public:
  ExactObjective();
  ~ExactObjective();
  ExactObjective(const ExactObjective&) = delete;
  ExactObjective& operator=(const ExactObjective&) = delete;

  // Adds the objective's value at the point x followed by u (u empty for a function of x alone); the
  // coordinates finite and as many as the objective takes. Throws std::logic_error for a second residual
  // norm.
  void add(const optimization::detail::ObjectiveStorage& objective, std::span<const double> x,
           std::span<const double> u);

  // Whether |value − claimed| ≤ absolute + relative × max(|claimed|, |value|) holds for the real value;
  // `claimed` and both tolerances finite, the tolerances ≥ 0.
  [[nodiscard]] bool within(double claimed, double absolute, double relative) const;

  // The value rounded toward zero to binary64 (infinite when it is too large), for reading when the
  // rounded evaluation fails.
  [[nodiscard]] double rounded() const;

 private:
  mpz_t polynomial_;   // the linear and quadratic terms, in units of 2^-3223
  mpz_t norm_square_;  // q of the residual norm, in units of 2^-6446 (so √q is in units of 2^-3223)
  bool has_norm_ = false;
};

}  // namespace qel::verification
