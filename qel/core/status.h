// The fixed vocabularies with which operations report how they ended and what their checks found, and
// their printed names.
//
// The numbers and the printed names are both external behaviour. A value outside its table is a
// programming error: the name functions throw std::logic_error with a fixed message for it.
#pragma once

#include <cstdint>
#include <string_view>

namespace qel {

// How an operation ended.
enum class Termination : std::int32_t {
  completed = 0,           // ran to its end (its checks may still have failed)
  cancelled = 1,           // a stop was requested on the run control's stop token
  resource_limit = 2,      // the deadline was reached or another resource limit was hit
  numerical_failure = 3,   // arithmetic could not be carried out reliably
  operation_rejected = 4,  // refused before a method could answer (synthesis operations only)
  contract_rejected = 5,   // the delegated method's answer breaks the contract (synthesis operations only)
};

// The result of one check.
enum class CheckStatus : std::int32_t {
  not_checked = 0,     // the check did not run
  numerical_pass = 1,  // passed in floating-point or exact arithmetic
  violation = 2,       // ran, and the property is violated
  invalid_input = 3,   // could not run: malformed input, or input that does not match its reference
  unsupported = 4,     // not available for this input, or not completed within its checked range
};

// Which alternative a set-approximation result holds; equal to that result's alternative index.
enum class ApproximationOutcome : std::int32_t {
  enclosed = 0,
  heuristic = 1,
  rejection = 2,
  stopped = 3,
  unsupported = 4,
};

// The kind of independent evidence behind an "enclosed" approximation.
enum class InclusionBasis : std::int32_t {
  identical_set = 0,
  empty_subset = 1,
  universal_superset = 2,
  h_constraint_containment = 3,
  h_point_containment = 4,
};

// "completed" … "contract_rejected"; throws std::logic_error("unknown termination") outside 0..5.
[[nodiscard]] std::string_view termination_name(Termination termination);

// "not_checked" … "unsupported"; throws std::logic_error("unknown status") outside 0..4.
[[nodiscard]] std::string_view status_name(CheckStatus status);

// "enclosed" … "unsupported"; throws std::logic_error("unknown approximation outcome") outside 0..4.
// The operation-level `outcome_name`, which also prints "none", is built on this table.
[[nodiscard]] std::string_view approximation_outcome_name(ApproximationOutcome outcome);

// "identical_set" … "h_point_containment"; throws std::logic_error("unknown basis") outside 0..4.
// The operation-level `basis_name`, which also prints "none", is built on this table.
[[nodiscard]] std::string_view inclusion_basis_name(InclusionBasis basis);

}  // namespace qel
