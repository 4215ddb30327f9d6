// The sign of one constraint row's value a·x − r, decided fast and exactly: the same decision as
// `exact_row_sign` for every input, without the caller lending accumulators.
//
// The row is first evaluated in binary64 together with a rigorous bound on the rounding error of that
// evaluation, underflow of subnormal products included; when the computed value lies farther from zero than
// the bound, its sign is the sign of the real number a·x − r (sum_filter.h). A row within rounding of zero,
// as a row on its boundary is, is evaluated again with error-free transformations (each product's exact
// error from a fused multiply-add, the sum's from TwoSum), whose bound is some 2^-50 times smaller and
// which sees an exactly computed zero (compensated_filter.h). Otherwise (a value closer to zero than that,
// values too large for binary64 sums, non-finite values) the row is recomputed exactly in a signed
// fixed-point integer in units of 2^-2148 that lives on the stack and is cleared only where terms land; r
// enters it as one term.
//
// Columns where the coefficient or the coordinate is zero (either sign) contribute nothing. A non-finite
// right-hand side, or a non-finite value in a column whose other value is nonzero, gives `out_of_range`,
// as it does for `exact_row_sign`. The floating-point evaluation assumes the default rounding mode (to
// nearest). Nothing allocates.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "qel/numeric/matrix.h"
#include "qel/numeric/row_sign_result.h"

namespace qel::numeric {

// Sign of matrix(row, ·)·x − rhs. `x` must have matrix.cols() entries; `row` must be below matrix.rows().
[[nodiscard]] RowSign row_sign(const Matrix& matrix, std::size_t row, std::span<const double> x, double rhs);

// Sign of a·x − rhs for a contiguous row `a` of x.size() coefficients.
[[nodiscard]] RowSign dot_sign(std::span<const double> a, std::span<const double> x, double rhs);

namespace detail {

// The exact path alone, without the floating-point filters: for tests and measurements of that path. The
// second form always runs the portable build of the long rows' kernel; the two answer alike.
[[nodiscard]] RowSign exact_dot_sign(std::span<const double> a, std::span<const double> x, double rhs);
[[nodiscard]] RowSign portable_exact_dot_sign(std::span<const double> a, std::span<const double> x, double rhs);

// The second filter stage alone (compensated_filter.h): the sign, or nothing where the exact path decides.
// The first form is the one the library runs (compiled for the processor's vector units where it has
// them), the second always the portable build; the two give the same answers bit for bit.
[[nodiscard]] std::optional<RowSign> compensated_dot_sign(std::span<const double> a, std::span<const double> x,
                                                          double rhs);
[[nodiscard]] std::optional<RowSign> portable_compensated_dot_sign(std::span<const double> a,
                                                                   std::span<const double> x, double rhs);

}  // namespace detail

}  // namespace qel::numeric
