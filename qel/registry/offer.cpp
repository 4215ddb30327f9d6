/*
 * Decides whether a promised output meets a required one and reports the first mismatch as a
 * single unsupported diagnostic. `check_offer` tests the requirements on their own, then hands
 * both outputs to `check_compatibility`; `check_transitions` hands it the output of each named
 * producer in turn. No state is kept between calls, so a result depends on the arguments alone.
 */
#include "qel/registry/offer.h"

#include <utility>

#include "qel/core/result.h"
#include "qel/lp/lp_result.h"

namespace qel::registry {
namespace {

// An incompatibility of one output member, under the caller's field prefix.
std::vector<Diagnostic> incompatible(std::string_view prefix, std::string_view member, std::string message) {
  // The two parts are joined without a separator, so the prefix has to end in its own dot:
  // "output." and "family" give "output.family".
  std::string field;
  field.reserve(prefix.size() + member.size());
  field.append(prefix).append(member);
  return one_finding(unsupported(std::move(field), std::move(message)));
}

// A requirement left absent accepts anything; a present one needs the same value offered. Comparing the
// two optionals directly would wrongly refuse an offer that promises more than was asked.
bool breaks(const std::optional<std::int32_t>& offered, const std::optional<std::int32_t>& required) {
  return required.has_value() && (!offered.has_value() || *offered != *required);
}

}  // namespace

std::vector<Diagnostic> check_compatibility(const OutputSpec& offered, const OutputSpec& required,
                                            std::string_view prefix) {
  if (offered.representation != required.representation) {
    return incompatible(prefix, "representation", "selected output representation is incompatible");
  }
  // Assurance has no absent state, so it is compared every time, and for equality: an offered 2
  // does not satisfy a required 0.
  if (offered.assurance != required.assurance) {
    return incompatible(prefix, "assurance", "selected output assurance is incompatible");
  }
  if (breaks(offered.relation, required.relation)) {
    return incompatible(prefix, "relation", "selected output relation is incompatible");
  }
  if (breaks(offered.family, required.family)) {
    return incompatible(prefix, "family", "selected output family scope is incompatible");
  }
  if (breaks(offered.completeness, required.completeness)) {
    return incompatible(prefix, "completeness",
                        "selected output completeness is not established at the requested level");
  }
  return {};
}

std::vector<Diagnostic> check_offer(const Offer& offer, const Requirements& requirements, bool has_basis_factory) {
  if (requirements.scalar != 0) {
    return one_finding(unsupported("scalar", "only binary64 buffers are supported"));
  }
  if (requirements.output.assurance == evidence::kValidatedAssurance) {
    return one_finding(unsupported("output.assurance", "revision 1.1 has no validated evidence interface"));
  }
  if (requirements.basis_diagnostics && !has_basis_factory) {
    return one_finding(unsupported("basis", "selected method has no basis diagnostics factory"));
  }
  return check_compatibility(offer.output, requirements.output, "output.");
}

std::vector<Diagnostic> check_transitions(std::span<const Transition> transitions,
                                          std::span<const Offer> earlier_offers) {
  // The step's index equals the number of offers before it, so valid producers run from 0 to `step
  // - 1`. With no earlier offers, any transition is refused.
  const std::size_t step = earlier_offers.size();
  for (const Transition& transition : transitions) {
    // This has to run before the indexing below, because a span's `operator[]` does not report an
    // index out of range.
    if (transition.producer >= step) {
      return one_finding(unsupported("transition.producer", "producer must precede its consumer"));
    }
    std::vector<Diagnostic> diagnostics =
        check_compatibility(earlier_offers[transition.producer].output, transition.required, "transition.");
    if (!diagnostics.empty()) return diagnostics;
  }
  return {};
}

}  // namespace qel::registry
