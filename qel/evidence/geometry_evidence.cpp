#include "qel/evidence/geometry_evidence.h"

#include <algorithm>
#include <cmath>

#include "qel/evidence/assurance.h"

namespace qel::evidence {

namespace {

// A bound needs a finite nonnegative value; -0.0 compares equal to 0.0 and so is not negative.
bool is_admissible_bound_value(double value) { return std::isfinite(value) && !(value < 0.0); }

// A support left without any alternative (by an exception during assignment) establishes nothing either;
// counting it as support would let a bound through on no support at all.
bool is_unestablished(const ClaimSupport& support) {
  // holds_alternative returns false for a valueless variant, so that state needs its own test.
  return support.valueless_by_exception() || std::holds_alternative<Unestablished>(support);
}

}  // namespace

std::vector<Diagnostic> check_geometry_claim(const GeometryEvidence& evidence, const ClaimReference& reference,
                                             std::int32_t expected_scope, std::int32_t requested_assurance) {
  return check_geometry_claim(
      evidence, ClaimReferenceView{reference.problem, reference.operation, reference.ideal_output, reference.inputs},
      expected_scope, requested_assurance);
}

std::vector<Diagnostic> check_geometry_claim(const GeometryEvidence& evidence, const ClaimReferenceView& reference,
                                             std::int32_t expected_scope, std::int32_t requested_assurance) {
  std::vector<Diagnostic> findings;
  // The four-iterator std::equal also compares lengths, so inputs {a, b} match neither {a} nor {b,
  // a}.
  const bool same_reference = evidence.problem == reference.problem && evidence.operation == reference.operation &&
                              evidence.ideal_output == reference.ideal_output &&
                              std::equal(evidence.inputs.begin(), evidence.inputs.end(), reference.inputs.begin(),
                                         reference.inputs.end());
  // A wrong reference and a wrong scope together still add a single finding.
  if (!same_reference || evidence.scope != expected_scope) {
    findings.push_back(make_diagnostic(
        Severity::mismatch, "geometry.reference",
        "Evidence does not identify the requested operation, ordered inputs, ideal output and claim scope"));
  }
  // Depends on the request alone: even a Farkas certificate gets this finding, while requests of
  // 0, 2 or -1 do not.
  if (requested_assurance == kValidatedAssurance) {
    findings.push_back(
        make_diagnostic(Severity::unsupported, "geometry.assurance", "No validated geometry verifier is implemented"));
  }
  // Evidence without a bound passes even when unestablished. With one, either fault is enough: 0.5
  // on unestablished support and -1.0 on numerical support are both refuted.
  if (evidence.error_bound &&
      (!is_admissible_bound_value(evidence.error_bound->value) || is_unestablished(evidence.support))) {
    findings.push_back(make_diagnostic(
        Severity::refuted, "geometry.error_bound",
        "A finite nonnegative error bound requires claim support; this check does not verify the bound"));
  }
  return findings;
}

}  // namespace qel::evidence
