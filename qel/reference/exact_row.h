// The exact sign of one constraint row's value a·x − r, for a stored matrix row a, a point x and a
// right-hand side r, all binary64, formed in the reference fixed-point accumulator.
//
// The value is formed in the exact fixed-point accumulator, so nothing is rounded: the answer is the sign
// of the real number a·x − r. Columns where the coefficient or the coordinate is zero (either sign)
// contribute nothing. Nothing allocates: the caller lends the accumulator and the term buffer. This is the
// straightforward method that `row_sign` (qel/numeric/row_sign.h), which the library's callers use, must
// agree with bit for bit; tests and the long randomized check hold the two together.
#pragma once

#include <cstddef>
#include <span>

#include "qel/numeric/matrix.h"
#include "qel/numeric/row_sign_result.h"
#include "qel/reference/exact_accumulator.h"

namespace qel::numeric {

// Sign of matrix(row, ·)·x − rhs. `x` must have matrix.cols() entries; `row` must be below matrix.rows().
[[nodiscard]] RowSign exact_row_sign(const Matrix& matrix, std::size_t row, std::span<const double> x, double rhs,
                                     ExactAccumulator& sum, ExactAccumulator& term);

}  // namespace qel::numeric
