// How the rows of one class of linear constraints stand at a point, decided exactly.
//
// `rows_verdict` walks the rows of M x ≤ r (inequality rows) or M x = r (equality rows) in order and returns
// on the first row that fails; the sign of every row's a·x − r is that of `row_sign`, so the verdict is
// exact. It only decides: the callers word and report their own findings. Nothing allocates.
#pragma once

#include <cstddef>
#include <span>

#include "qel/numeric/matrix.h"
#include "qel/numeric/row_sign.h"
#include "qel/numeric/row_sign_result.h"

namespace qel::numeric {

// Which relation the rows of a class state between a·x and r.
enum class RowClass {
  inequality,  // a·x ≤ r
  equality,    // a·x = r
};

enum class RowsVerdict {
  hold,          // every row holds exactly
  violated,      // a row does not hold
  out_of_range,  // a row's value cannot be formed exactly (a non-finite number)
  stopped,       // the stop predicate ended the walk before a row
};

// The verdict on the rows of `matrix` against `rhs` at `point`, which has matrix.cols() entries; `rhs` has
// matrix.rows() entries. `stop_requested()` is asked before each row (not at all without rows).
template <class StopRequested>
[[nodiscard]] RowsVerdict rows_verdict(const Matrix& matrix, const Vector& rhs, std::span<const double> point,
                                       RowClass row_class, const StopRequested& stop_requested) {
  for (std::size_t i = 0; i < matrix.rows(); ++i) {
    if (stop_requested()) {
      return RowsVerdict::stopped;
    }
    // Exact: a filtered binary64 evaluation, recomputed in fixed point whenever its error bound cannot decide.
    const RowSign sign = row_sign(matrix, i, point, rhs[i]);
    if (sign == RowSign::out_of_range) {
      return RowsVerdict::out_of_range;
    }
    const bool violated = row_class == RowClass::equality ? sign != RowSign::zero : sign == RowSign::positive;
    if (violated) {
      return RowsVerdict::violated;
    }
  }
  return RowsVerdict::hold;
}

// The same walk without a stop: never returns `stopped`.
[[nodiscard]] inline RowsVerdict rows_verdict(const Matrix& matrix, const Vector& rhs, std::span<const double> point,
                                              RowClass row_class) {
  return rows_verdict(matrix, rhs, point, row_class, [] { return false; });
}

}  // namespace qel::numeric
