#include "qel/registry/offer.h"

#include <utility>

namespace qel::registry {
namespace {

std::vector<Diagnostic> single(std::string field, std::string message) {
  std::vector<Diagnostic> diagnostics;
  diagnostics.push_back(make_diagnostic(Severity::unsupported, std::move(field), std::move(message)));
  return diagnostics;
}

std::vector<Diagnostic> single(std::string_view prefix, std::string_view member, std::string message) {
  std::string field;
  field.reserve(prefix.size() + member.size());
  field.append(prefix).append(member);
  return single(std::move(field), std::move(message));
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
    return single(prefix, "representation", "selected output representation is incompatible");
  }
  if (offered.assurance != required.assurance) {
    return single(prefix, "assurance", "selected output assurance is incompatible");
  }
  if (breaks(offered.relation, required.relation)) {
    return single(prefix, "relation", "selected output relation is incompatible");
  }
  if (breaks(offered.family, required.family)) {
    return single(prefix, "family", "selected output family scope is incompatible");
  }
  if (breaks(offered.completeness, required.completeness)) {
    return single(prefix, "completeness", "selected output completeness is not established at the requested level");
  }
  return {};
}

std::vector<Diagnostic> check_offer(const Offer& offer, const Requirements& requirements, bool has_basis_factory) {
  if (requirements.scalar != 0) {
    return single("scalar", "only binary64 buffers are supported");
  }
  if (requirements.output.assurance == 1) {
    return single("output.assurance", "revision 1.1 has no validated evidence interface");
  }
  if (requirements.basis_diagnostics && !has_basis_factory) {
    return single("basis", "selected method has no basis diagnostics factory");
  }
  return check_compatibility(offer.output, requirements.output, "output.");
}

std::vector<Diagnostic> check_transitions(std::span<const Transition> transitions,
                                          std::span<const Offer> earlier_offers) {
  const std::size_t step = earlier_offers.size();
  for (const Transition& transition : transitions) {
    if (transition.producer >= step) {
      return single("transition.producer", "producer must precede its consumer");
    }
    std::vector<Diagnostic> diagnostics =
        check_compatibility(earlier_offers[transition.producer].output, transition.required, "transition.");
    if (!diagnostics.empty()) return diagnostics;
  }
  return {};
}

}  // namespace qel::registry
