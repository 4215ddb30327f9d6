/*
 * Non-template steps of `record_row`: the checks before an entry, the tally when the filter leaves
 * a decision to exact arithmetic, and the append.
 */
#include "qel/verification/internal/validated.h"

namespace qel::verification::detail {

void begin_validated_record(VerificationContext& context) {
  observe_stop(context);
  // Tested before the append, so a limit of 2 admits two entries and trips on the third.
  if (context.fields.residuals.size() >= context.fields.residual_limit) {
    stop_verification(context, Termination::resource_limit, "residual count limit reached");
  }
}

void count_exact(ValidatedState& state, bool rounded, bool exact) {
  ++state.exact_decisions;
  if (rounded != exact) ++state.rounded_differs;
}

bool append_decided(VerificationContext& context, FieldText&& field, double violation, double scale,
                    double tolerance, bool satisfied, bool strict) {
  context.fields.residuals.emplace_back(std::move(field), violation, scale, tolerance, satisfied);
  // A non-strict failure shows only in its entry; the flag keeps its value.
  if (strict && !satisfied) {
    context.violation_seen = true;
  }
  return satisfied;
}

}  // namespace qel::verification::detail
