// ArithmeticFailure: arithmetic that could not be carried out reliably, reported apart from diagnostics.
//
// Objective validation, objective evaluation and problem publication return it beside their values and
// diagnostics; it is not a finding about the input.
#pragma once

#include <string>

#include "qel/core/status.h"

namespace qel::evidence {

// Arithmetic that could not be carried out reliably (overflow, an underflow to a meaningless zero, or an
// eigensolver failure). It is not a finding about the input and is reported apart from diagnostics.
struct ArithmeticFailure {
  Termination termination = Termination::numerical_failure;
  std::string message;

  friend bool operator==(const ArithmeticFailure&, const ArithmeticFailure&) = default;
};

}  // namespace qel::evidence
