/*
 * Adds each column's product to `sum`, subtracts `rhs` last and reads the sign; the first failing
 * step gives out_of_range.
 */
#include "qel/reference/exact_row.h"

namespace qel::numeric {

RowSign exact_row_sign(const Matrix& matrix, std::size_t row, std::span<const double> x, double rhs,
                       ExactAccumulator& sum, ExactAccumulator& term) {
  clear(sum);
  for (std::size_t j = 0; j < x.size(); ++j) {
    const double a = matrix.coefficient(row, j);
    const double v = x[j];
    // A zero skips its column even when the other factor is infinite or NaN.
    if (a == 0.0 || v == 0.0) {
      continue;
    }
    if (!product_term(a, v, term) || !add_exact(sum, term)) {
      return RowSign::out_of_range;
    }
  }
  if (!add_value(sum, rhs, /*subtract=*/true, term)) {
    return RowSign::out_of_range;
  }
  // Must precede the sign test, where sign 0 means positive.
  if (is_zero(sum)) {
    return RowSign::zero;
  }
  return sum.sign == 0 ? RowSign::positive : RowSign::negative;
}

}  // namespace qel::numeric
