/*
 * Checks that a reported LP result belongs to a given program and does not contradict itself; an
 * empty vector means nothing was found. The full check goes from the outcome claim through enum
 * ranges, support, candidate and bounds to the residuals, and returns at the first stage with a
 * finding, so later stages can rely on earlier ones. It does not solve the program or recompute
 * residuals, but a Farkas certificate is passed to its own checker. A support variant left without
 * a value raises an exception instead of a diagnostic.
 */
#include "qel/lp/lp_result.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <variant>

#include "qel/core/overloaded.h"
#include "qel/core/result.h"
#include "qel/lp/farkas_certificate.h"

namespace qel::lp {
namespace {

// The exact Farkas certificate a support carries, or null: validated evidence is the only support with one.
const evidence::FarkasCertificate* farkas_certificate_of(const evidence::ClaimSupport& support) {
  // On a valueless variant `get_if` returns null, which callers would read as "no certificate", so
  // this state is caught before the lookup.
  if (support.valueless_by_exception()) {
    throw std::logic_error("claim support holds no alternative");
  }
  return std::get_if<evidence::FarkasCertificate>(&support);
}

// The finiteness test rejects NaN and infinity; zero is allowed, so an exact check may use zero
// tolerances.
bool is_finite_nonnegative(double value) { return std::isfinite(value) && value >= 0.0; }

// An enum object can hold a number outside its named values, for instance after a cast from stored
// data. The test therefore works on the integer: 0 to 3 pass, −1 and 4 do not.
bool is_known_termination(Termination termination) {
  const auto value = static_cast<std::int32_t>(termination);
  return value >= 0 && value <= 3;
}

// Accepts 0 to 4. An outcome added with number 5 would be refused until this limit is raised.
bool is_known_outcome(LPOutcome outcome) {
  const auto value = static_cast<std::int32_t>(outcome);
  return value >= 0 && value <= 4;
}

// Tests whether a measure is usable, not whether it is small enough. With absolute tolerance 0.5,
// relative tolerance 0.001 and scale 1000 the tolerance is 1.5, yet a violation of 2 still passes
// here. Two finite factors such as 1e200 and 1e200 overflow to infinity and are refused.
bool is_valid_measure(const ResidualMeasure& measure, const ResidualContext& context) {
  if (!is_finite_nonnegative(measure.violation) || !is_finite_nonnegative(measure.scale)) return false;
  // A tolerance that overflows could never be compared with its violation meaningfully.
  const double tolerance = context.absolute_tolerance + context.relative_tolerance * measure.scale;
  return std::isfinite(tolerance);
}

// The subject is compared before the metadata, so a residual for another program is reported as a
// mismatch even if its tolerances are also bad.
std::vector<Diagnostic> check_residual_context(const ResidualContext& context, const LinearProgram& program) {
  if (!same_identity(context.problem_id, context.program_id, program)) {
    return one_finding(make_diagnostic(Severity::mismatch, "lp.residual.subject", "different program"));
  }
  if (!is_finite_nonnegative(context.absolute_tolerance) || !is_finite_nonnegative(context.relative_tolerance) ||
      context.method_id.empty() || context.method_version.empty()) {
    return one_finding(make_diagnostic(Severity::refuted, "lp.residual.context", "invalid numerical check metadata"));
  }
  return {};
}

std::vector<Diagnostic> check_bound(const BoundClaim& bound, const LinearProgram& program) {
  // The subject comes first, so a bound for another program is a mismatch whatever its value.
  if (!same_identity(bound.problem_id, bound.program_id, program)) {
    return one_finding(make_diagnostic(Severity::mismatch, "lp.bound.subject", "different program"));
  }
  // This needs its own test because `is_valid_support` accepts a Farkas certificate with nonempty
  // IDs, so the check below would let it through.
  if (farkas_certificate_of(bound.support) != nullptr) {
    return one_finding(make_diagnostic(Severity::refuted, "lp.bound.support",
                                       "An infeasibility proof cannot support an objective bound."));
  }
  // Refusing NaN here matters later: a comparison with NaN is false, so such a bound would slip
  // past the lower-against-upper test in `check_lp_result`.
  if (!std::isfinite(bound.value) || !is_valid_support(bound.support)) {
    return one_finding(make_diagnostic(Severity::refuted, "lp.bound", "nonfinite bound or invalid support"));
  }
  return {};
}

// A bound that is present but unestablished, or backed by an unchecked certificate, counts as
// absent for the conflict tests.
bool has_supported_bound(const std::optional<BoundClaim>& bound) {
  return bound.has_value() && is_supported(bound->support);
}

}  // namespace

// Judges whether the support's metadata is filled in and in range, which is separate from whether
// it proves anything. An unchecked certificate with a kind and content is valid here, yet
// `is_supported` returns false for it.
bool is_valid_support(const evidence::ClaimSupport& support) {
  if (support.valueless_by_exception()) {
    throw std::logic_error("claim support holds no alternative");
  }
  // `std::visit` needs a handler for each alternative, so a new kind of support has to be given a
  // rule here before this compiles.
  return std::visit(Overloaded{
                        [](const evidence::Unestablished&) { return true; },
                        [](const evidence::NumericalCheck& check) {
                          return is_finite_nonnegative(check.absolute_tolerance) &&
                                 is_finite_nonnegative(check.relative_tolerance) &&
                                 is_finite_nonnegative(check.value) && !check.method.empty();
                        },
                        [](const evidence::SymbolicProvenance& provenance) {
                          return !provenance.statement.empty() && !provenance.scope.empty();
                        },
                        [](const evidence::UncheckedCertificate& certificate) {
                          return !certificate.kind.empty() && !certificate.content.empty();
                        },
                        [](const evidence::FarkasCertificate& certificate) {
                          return !certificate.problem_id.empty() && !certificate.program_id.empty();
                        },
                    },
                    support);
}

// `holds_alternative` would be false for a valueless variant, making a broken support look merely
// unsupported, hence the exception first.
bool is_supported(const evidence::ClaimSupport& support) {
  // An unestablished support or an unchecked certificate supports nothing.
  if (support.valueless_by_exception()) {
    throw std::logic_error("claim support holds no alternative");
  }
  return std::holds_alternative<evidence::NumericalCheck>(support) ||
         std::holds_alternative<evidence::SymbolicProvenance>(support) ||
         std::holds_alternative<evidence::FarkasCertificate>(support);
}

// Collects its findings instead of stopping at the first. A claim for another program, with a
// non-infeasible outcome and a certificate that is also for another program, yields three
// diagnostics in the order tested.
std::vector<Diagnostic> check_outcome_claim(const OutcomeClaim& claim, const LinearProgram& program,
                                            std::int32_t assurance) {
  std::vector<Diagnostic> diagnostics;
  if (!same_identity(claim.problem_id, claim.program_id, program)) {
    diagnostics.push_back(make_diagnostic(Severity::mismatch, "outcome.subject",
                                          "Outcome claim does not belong to the expected problem/program"));
  }
  if (const evidence::FarkasCertificate* farkas = farkas_certificate_of(claim.support)) {
    if (claim.outcome != LPOutcome::infeasible) {
      diagnostics.push_back(make_diagnostic(Severity::refuted, "outcome.support",
                                            "Exact Farkas evidence supports only an infeasible outcome"));
    }
    const evidence::FarkasCertificate& certificate = *farkas;
    // The certificate carries its own IDs, so it is compared with the program separately from the
    // claim; a correct claim can still hold a certificate made for something else.
    if (!same_identity(certificate.problem_id, certificate.program_id, program)) {
      diagnostics.push_back(make_diagnostic(Severity::mismatch, "outcome.support.subject",
                                            "Exact Farkas evidence belongs to another generated program"));
    }
  } else if (assurance == evidence::kValidatedAssurance) {
    // Reached when the claim has no Farkas certificate and the caller asks for validated
    // assurance. At another assurance level the same support adds no finding.
    diagnostics.push_back(make_diagnostic(
        Severity::unsupported, "outcome.assurance",
        "Outcome support is unestablished, numerical, symbolic provenance or an unchecked certificate, not "
        "validated evidence"));
  }
  return diagnostics;
}

std::vector<Diagnostic> check_lp_result(const LPResult& result, const LinearProgram& program,
                                        std::int32_t assurance) {
  // Returning here means that from this point on the claim, and a Farkas certificate if there is
  // one, are known to name this program.
  if (std::vector<Diagnostic> claim = check_outcome_claim(result.claim, program, assurance); !claim.empty()) {
    return claim;
  }
  if (!is_known_termination(result.termination)) {
    return one_finding(make_diagnostic(Severity::refuted, "lp.termination", "unknown termination"));
  }
  if (!is_known_outcome(result.claim.outcome)) {
    return one_finding(make_diagnostic(Severity::refuted, "lp.outcome", "unknown mathematical outcome"));
  }
  const evidence::ClaimSupport& support = result.claim.support;
  if (!is_valid_support(support)) {
    return one_finding(make_diagnostic(Severity::refuted, "lp.outcome.support", "invalid support metadata"));
  }
  if (const evidence::FarkasCertificate* certificate = farkas_certificate_of(support)) {
    if (result.claim.outcome != LPOutcome::infeasible) {
      return one_finding(make_diagnostic(Severity::refuted, "lp.infeasibility.outcome",
                                         "An exact Farkas proof supports only an infeasible outcome."));
    }
    // Matching IDs do not make a proof, so the certificate is checked against the program itself,
    // and the checker's findings are passed on unchanged.
    FarkasCheckResult farkas = check_farkas_certificate(program, *certificate);
    if (!has_value(farkas)) {
      return findings(std::move(farkas));
    }
  }
  // A candidate is optional. If its length differs from the variable count the loop is skipped,
  // and otherwise it stops at the first nonfinite entry. Whether the point satisfies the intervals
  // or rows is not evaluated here.
  if (result.candidate) {
    bool valid = result.candidate->size() == program.variables().size();
    for (std::size_t i = 0; valid && i < result.candidate->size(); ++i) {
      valid = std::isfinite((*result.candidate)[i]);
    }
    if (!valid) {
      return one_finding(make_diagnostic(Severity::refuted, "lp.primal", "invalid candidate shape or values"));
    }
  }
  // The loop goes over pointers because an initializer list of the optionals themselves would copy
  // both claims. The lower bound comes first, so its finding is returned when both are bad.
  for (const std::optional<BoundClaim>* bound : {&result.lower_bound, &result.upper_bound}) {
    if (!bound->has_value()) continue;
    if (std::vector<Diagnostic> diagnostics = check_bound(**bound, program); !diagnostics.empty()) {
      return diagnostics;
    }
  }
  // Both values are finite by now, so the comparison is meaningful. It applies whatever supports
  // the bounds: lower 3 with upper 2 is refused, while 3 and 3 passes.
  if (result.lower_bound && result.upper_bound && result.upper_bound->value < result.lower_bound->value) {
    return one_finding(make_diagnostic(Severity::refuted, "lp.bounds", "lower bound exceeds upper bound"));
  }
  // A conflict needs support on both sides. An unestablished outcome next to a supported bound, or
  // the reverse, is left standing because one of the two statements may simply be wrong.
  if (is_supported(support)) {
    // A supported infeasible program has no minimum to bound from above, and a supported unbounded one
    // none to bound from below.
    if (result.claim.outcome == LPOutcome::infeasible && has_supported_bound(result.upper_bound)) {
      return one_finding(make_diagnostic(Severity::refuted, "lp.outcome",
                    "supported infeasibility conflicts with supported finite upper bound"));
    }
    if (result.claim.outcome == LPOutcome::unbounded && has_supported_bound(result.lower_bound)) {
      return one_finding(make_diagnostic(Severity::refuted, "lp.outcome",
                    "supported unboundedness conflicts with supported finite lower bound"));
    }
  }
  // The context is checked before the measures because their tolerances are computed from it.
  if (result.primal_residual) {
    const PrimalResidual& residual = *result.primal_residual;
    if (std::vector<Diagnostic> diagnostics = check_residual_context(residual.context, program); !diagnostics.empty()) {
      return diagnostics;
    }
    for (const ResidualMeasure& measure : residual.measures) {
      if (!is_valid_measure(measure, residual.context)) {
        return one_finding(make_diagnostic(Severity::refuted, "lp.residual.primal", "invalid measure"));
      }
    }
  }
  if (result.dual_residual) {
    const DualResidual& residual = *result.dual_residual;
    if (std::vector<Diagnostic> diagnostics = check_residual_context(residual.context, program); !diagnostics.empty()) {
      return diagnostics;
    }
    // Dual measures are optional one by one; a missing one is skipped and does not make the
    // residual invalid.
    for (const std::optional<ResidualMeasure>& measure : residual.measures) {
      if (measure && !is_valid_measure(*measure, residual.context)) {
        return one_finding(make_diagnostic(Severity::refuted, "lp.residual.dual", "invalid measure"));
      }
    }
  }
  // Optional parts that are absent produce no finding, so a result with just a claim and a
  // termination can end here.
  return {};
}

}  // namespace qel::lp
