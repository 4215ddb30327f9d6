/*
 * Turns enumerators into their printed names by using the enumerator's number as an index into a
 * constant table. Each public function passes its own table and error text to one shared lookup,
 * which does the range check. The returned views refer to string literals, so they stay valid for
 * the whole program.
 */
#include "qel/core/status.h"

#include <array>
#include <stdexcept>

namespace qel {
namespace {

// Looks a value up in its name table; a value outside it is a programming error of the caller.
template <class Enum, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& names, Enum value, const char* unknown) {
  const auto index = static_cast<std::int32_t>(value);
  // Both ends are tested before the array is read: with five names, 4 is the last index accepted,
  // and -1 and 5 throw.
  if (index < 0 || static_cast<std::size_t>(index) >= N) {
    throw std::logic_error(unknown);
  }
  return names[static_cast<std::size_t>(index)];
}

// Position is meaning: entry 3 must name the enumerator with value 3. Enlarging the array without
// adding a name would leave an empty view at the end, which lookup would return instead of
// throwing.
constexpr std::array<std::string_view, 6> kTerminationNames = {
    "completed", "cancelled", "resource_limit", "numerical_failure", "operation_rejected", "contract_rejected"};
constexpr std::array<std::string_view, 5> kStatusNames = {"not_checked", "numerical_pass", "violation",
                                                          "invalid_input", "unsupported"};
constexpr std::array<std::string_view, 5> kOutcomeNames = {"enclosed", "heuristic", "rejection", "stopped",
                                                           "unsupported"};
constexpr std::array<std::string_view, 5> kBasisNames = {"identical_set", "empty_subset", "universal_superset",
                                                         "h_constraint_containment", "h_point_containment"};

}  // namespace

std::string_view termination_name(Termination termination) {
  return lookup(kTerminationNames, termination, "unknown termination");
}

std::string_view status_name(CheckStatus status) { return lookup(kStatusNames, status, "unknown status"); }

std::string_view approximation_outcome_name(ApproximationOutcome outcome) {
  return lookup(kOutcomeNames, outcome, "unknown approximation outcome");
}

std::string_view inclusion_basis_name(InclusionBasis basis) {
  return lookup(kBasisNames, basis, "unknown basis");
}

}  // namespace qel
