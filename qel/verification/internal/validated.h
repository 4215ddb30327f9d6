// Validated verification: the residuals of trajectory verification decided on the real numbers.
//
// A validated check evaluates the same residuals, in the same order and with the same binary64 violation,
// scale and tolerance recorded for reading, but each entry's `satisfied` is the decision of the real
// numbers: violation ≤ absolute_tolerance + relative_tolerance × scale with the violation and the scale the
// exact values of their formulas over the binary64 data. A binary64 filter decides first (`filter_decides`);
// only the residuals it cannot settle are recomputed exactly (`ExactRow`), and the state counts them and
// those where the rounded decision differs from the exact one. Rounded arithmetic that overflows or
// underflows no longer stops verification: it is read, never decided on.
//
// `record_row` is the single recording point of every row-shaped residual: in a numerical verification it
// is `record_residual` and never calls its exact function.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "qel/verification/exact_residual.h"
#include "qel/verification/internal/context.h"

namespace qel::verification {

// The exact side of one validated verification call, under the call's tolerances.
struct ValidatedState {
  ValidatedState(double absolute, double relative) : row(absolute, relative) {}

  ExactRow row;                        // reused from residual to residual
  std::uint64_t exact_decisions = 0;   // residuals the filter could not settle
  std::uint64_t rounded_differs = 0;   // of those, the ones where the rounded decision was wrong
  std::string first_unproven;          // field of the first check that could not be established
};

// What a row's rounded evaluation tells the filter: the rounded sum of the magnitudes of its terms and their
// number.
struct RowBound {
  double abs_sum = 0.0;
  std::uint64_t terms = 0;
};

namespace detail {

// The stop check and the residual count limit, as `record_residual` makes them first.
void begin_validated_record(VerificationContext& context);

// Counts one exact decision and whether the rounded one differed.
void count_exact(ValidatedState& state, bool rounded, bool exact);

// Appends the entry and marks a strict unsatisfied residual, as `record_residual` does last.
bool append_decided(VerificationContext& context, FieldText&& field, double violation, double scale,
                    double tolerance, bool satisfied, bool strict);

}  // namespace detail

// Records one residual. Numerical verification: `record_residual`. Validated: the rounded tolerance
// relative × scale + absolute is recorded, and the decision is the filter's when it settles it, else
// `exact(row)` on a cleared `ExactRow`, which re-forms the row's terms and returns `row.within(...)`.
template <class Exact>
bool record_row(VerificationContext& context, FieldText&& field, double violation, double scale, bool strict,
                RowBound bound, Exact&& exact) {
  if (context.validated == nullptr) {
    return record_residual(context, std::move(field), violation, scale, strict);
  }
  detail::begin_validated_record(context);
  const RunControl& control = context.run_control;
  const double tolerance = control.relative_tolerance * scale + control.absolute_tolerance;
  const bool rounded = tolerance >= violation;
  bool satisfied = rounded;
  if (!filter_decides(violation, tolerance, bound.abs_sum, bound.terms, control.relative_tolerance)) {
    ValidatedState& state = *context.validated;
    state.row.clear();
    satisfied = exact(state.row);
    detail::count_exact(state, rounded, satisfied);
  }
  return detail::append_decided(context, std::move(field), violation, scale, tolerance, satisfied, strict);
}

}  // namespace qel::verification
