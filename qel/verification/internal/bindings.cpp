/*
 * Checks that the claims handed over for verification refer to the original problem and, for a
 * reported family, to the synthesis the caller expected. `check_bindings` starts a `bound` flag as
 * true and passes it by reference through the helpers, which clear it and record a diagnostic on a
 * mismatch. A mismatch does not stop the run, so one call can report several, and the flag decides
 * the returned status at the end. Broken preconditions, such as a variant without a value, throw
 * `std::logic_error` instead of becoming diagnostics.
 */
#include "qel/verification/internal/bindings.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "qel/problem/publication.h"

namespace qel::verification {
namespace {

// Returns normally after recording, so a caller that must not go on has to return by itself. Both
// views are copied into strings here, which lets a caller pass a path held in a local string.
void fail(VerificationContext& context, bool& bound, std::string_view field, std::string_view message) {
  bound = false;
  add_diagnostic(context, Severity::mismatch, std::string(field), std::string(message));
}

// A tagged record left without an alternative cannot come from the request's constructors.
template <class Variant>
void require_alternative(const Variant& tagged, const char* what) {
  // A variant gets into this state when a change of alternative throws midway. Each `std::get_if`
  // would then give null, and the checks that depend on it would be skipped without a diagnostic.
  if (tagged.valueless_by_exception()) {
    throw std::logic_error(what);
  }
}

void check_identity_evidence(VerificationContext& context, bool& bound, const IdentityEvidence& evidence,
                             std::string_view field) {
  // Both checks get the same path, so one piece of evidence can lead to two diagnostics under one
  // field.
  check_problem_identity(context, bound, evidence.problem, field);
  check_numerical_support(context, bound, evidence.support, field);
}

// The problem's coordinates are compared value by value; the problem stores them as sizes.
bool same_coordinates(const FamilyCoordinates& reported, const problem::detail::ProblemCoordinates& original) {
  return reported.state_dimension == original.state_dimension &&
         reported.input_dimension == original.input_dimension &&
         reported.external_dimension == original.external_dimension && reported.horizon == original.horizon;
}

// A missing expectation counts as a mismatch, not as a check to skip. When it is present, the four
// comparisons are independent: a family with both a wrong strategy and a wrong version gets two
// diagnostics.
void check_expected_synthesis(VerificationContext& context, bool& bound, const ReportedFamily& family,
                              const std::optional<ExpectedSynthesis>& expected) {
  if (!expected) {
    fail(context, bound, "family.expected_synthesis",
         "an independent expected synthesis binding is required to verify a reported family");
    return;
  }
  if (!(family.request == expected->request)) {
    fail(context, bound, "family.expected_synthesis.request",
         "reported family request differs from the independently supplied effective request");
  }
  if (family.strategy != expected->strategy) {
    fail(context, bound, "family.expected_synthesis.strategy",
         "reported strategy identity differs from the independently supplied strategy");
  }
  if (family.strategy_version != expected->strategy_version) {
    fail(context, bound, "family.expected_synthesis.strategy_version",
         "reported strategy version differs from the independently supplied version");
  }
  if (family.lineage != expected->lineage) {
    fail(context, bound, "family.expected_synthesis.lineage",
         "reported ordered transformation lineage differs from the independently supplied lineage");
  }
}

// Compares with what the family says of itself, not with the original problem or the expectation;
// `check_family` covers those separately. All six parts must agree, and the caller's single
// diagnostic does not tell which one differed.
bool binds_family_identity(const CompletenessBinding& binding, const ReportedFamily& family) {
  return binding.problem == family.problem && binding.request == family.request &&
         binding.coordinates == family.coordinates && binding.strategy == family.strategy &&
         binding.strategy_version == family.strategy_version && binding.lineage == family.lineage;
}

// The coordinates are held against the original problem rather than `family.coordinates`, so an
// error in one is reported apart from an error in the other. The representation is held against
// the family's own request, which `check_expected_synthesis` compares with the expected one.
void check_relation(VerificationContext& context, bool& bound, const FamilyRelation& relation,
                    const ReportedFamily& family, const problem::detail::ProblemCoordinates& original) {
  if (!same_coordinates(relation.coordinates, original)) {
    fail(context, bound, "family.relation.coordinates", "joint relation coordinates differ from original problem");
  }
  if (relation.representation != family.request.relation_representation) {
    fail(context, bound, "family.relation.representation", "relation representation differs from effective request");
  }
}

// Shared by complete and partial families. The optimum is checked unconditionally, while either
// bound may be absent without clearing `bound`.
template <class OptimalFamily>
void check_optimum_and_bounds(VerificationContext& context, bool& bound, const OptimalFamily& payload) {
  check_identity_evidence(context, bound, payload.optimum, "family.optimum");
  check_bound_evidence(context, bound, payload.bounds_lower, "family.bounds.lower");
  check_bound_evidence(context, bound, payload.bounds_upper, "family.bounds.upper");
}

void check_candidate(VerificationContext& context, bool& bound, const CandidateFamily& payload) {
  require_alternative(payload.candidate_set, "candidate set evidence holds no alternative");
  if (const auto* outer = std::get_if<OuterCandidateSet>(&payload.candidate_set)) {
    check_identity_evidence(context, bound, outer->evidence, "family.candidate.outer");
  } else if (const auto* inner = std::get_if<InnerCandidateSet>(&payload.candidate_set)) {
    check_identity_evidence(context, bound, inner->evidence, "family.candidate.inner");
  }
  require_alternative(payload.feasibility, "candidate feasibility holds no alternative");
  if (const auto* relation = std::get_if<RelationFeasibility>(&payload.feasibility)) {
    check_identity_evidence(context, bound, relation->evidence, "family.candidate.feasibility.relation");
  } else if (const auto* witness = std::get_if<WitnessFeasibility>(&payload.feasibility)) {
    // The witness names a problem of its own besides the one in its evidence, so both identities
    // are checked.
    check_problem_identity(context, bound, witness->witness.problem, "family.candidate.feasibility.witness");
    check_identity_evidence(context, bound, witness->evidence, "family.candidate.feasibility.witness");
  }
}

void check_family(VerificationContext& context, bool& bound, const ReportedFamily& family,
                  const std::optional<ExpectedSynthesis>& expected) {
  // Must come before the coordinates are read below, which dereferences the pointer. Claims
  // without a family never reach this requirement.
  if (context.problem == nullptr) {
    throw std::logic_error("binding checks of a reported family need the original problem");
  }
  const problem::detail::ProblemCoordinates& original = context.problem->constraints().coordinates;

  check_problem_identity(context, bound, family.problem, "family.problem");
  check_problem_identity(context, bound, family.request.objective, "family.request.objective");
  if (!same_coordinates(family.coordinates, original)) {
    fail(context, bound, "family.coordinates", "family identity coordinates differ from original problem");
  }
  check_expected_synthesis(context, bound, family, expected);

  // Needed before the branches: the last one uses `std::get`, which would throw
  // `std::bad_variant_access` on a payload without a value.
  require_alternative(family.payload, "family payload holds no alternative");
  if (const auto* complete = std::get_if<CompleteFamily>(&family.payload)) {
    check_relation(context, bound, complete->relation, family, original);
    check_optimum_and_bounds(context, bound, *complete);
    // Only a complete family carries a completeness claim, so this comparison has no counterpart
    // in the other branches.
    if (!binds_family_identity(complete->completeness, family)) {
      fail(context, bound, "family.completeness.binding",
           "completeness is not bound to the published family identity");
    }
  } else if (const auto* partial = std::get_if<PartialFamily>(&family.payload)) {
    check_relation(context, bound, partial->relation, family, original);
    check_optimum_and_bounds(context, bound, *partial);
    check_identity_evidence(context, bound, partial->optimal_subset, "family.partial.optimal_subset");
  } else {
    const auto& candidate = std::get<CandidateFamily>(family.payload);
    check_relation(context, bound, candidate.relation, family, original);
    check_candidate(context, bound, candidate);
  }
}

}  // namespace

// Gives code outside this file's unnamed namespace a way to record an identity mismatch with the
// same message and the same effect on `bound`.
void detail::refute_problem_identity(VerificationContext& context, bool& bound, std::string_view field) {
  fail(context, bound, field, "problem identity differs from original resolved data");
}

void check_numerical_support(VerificationContext& context, bool& bound, const evidence::ClaimSupport& support,
                             std::string_view field) {
  require_alternative(support, "claim support holds no alternative");
  // Only a numerical check has contents to examine here; support of another kind is accepted as it
  // stands.
  const auto* check = std::get_if<evidence::NumericalCheck>(&support);
  if (check == nullptr) {
    return;
  }
  // Judges the form of the record only: the value is not compared with the tolerances here.
  // Several malformed parts still give one diagnostic.
  if (!is_finite_nonnegative(check->absolute_tolerance) || !is_finite_nonnegative(check->relative_tolerance) ||
      !is_finite_nonnegative(check->value) || check->method.empty()) {
    fail(context, bound, field, "malformed numerical evidence");
  }
}

void check_bound_evidence(VerificationContext& context, bool& bound, const std::optional<BoundEvidence>& evidence,
                          std::string_view field) {
  // An absent bound is no mismatch and leaves `bound` as it was.
  if (!evidence) {
    return;
  }
  check_problem_identity(context, bound, evidence->problem, field);
  check_numerical_support(context, bound, evidence->support, field);
  // Rejects NaN and both infinities, but a negative bound is accepted. An unlimited side therefore
  // has to be left out rather than given as infinity.
  if (!std::isfinite(evidence->value)) {
    fail(context, bound, field, "bound must be finite");
  }
}

void check_backend_bound(VerificationContext& context, bool& bound, const std::optional<lp::BoundClaim>& claim,
                         std::uint64_t index, std::string_view suffix) {
  if (!claim) {
    return;
  }
  // Built only once a claim is known to exist, so absent ones cost no string. It is a named local
  // because the checks below take views of it.
  std::string field = indexed_path("backend_bounds", index);
  field += suffix;
  check_problem_identity(context, bound, claim->problem_id, field);
  check_numerical_support(context, bound, claim->support, field);
  // The program identity only has to be nonempty; it is not compared with anything here.
  if (claim->program_id.empty() || !std::isfinite(claim->value)) {
    fail(context, bound, field, "missing program identity or nonfinite bound");
  }
}

CheckStatus check_bindings(VerificationContext& context, const BindingClaims& claims) {
  bool bound = true;
  check_problem_identity(context, bound, claims.witness.problem, "witness.problem");
  if (claims.outcome) {
    check_problem_identity(context, bound, claims.outcome->subject, "outcome.subject");
    check_numerical_support(context, bound, claims.outcome->support, "outcome.support");
  }
  // The expected synthesis is read only together with a family; without one it has no effect.
  if (claims.family) {
    check_family(context, bound, *claims.family, claims.expected_synthesis);
  }
  check_bound_evidence(context, bound, claims.bounds_lower, "bounds.lower");
  check_bound_evidence(context, bound, claims.bounds_upper, "bounds.upper");
  // The position in the list goes into the path, so a diagnostic names both the entry and its
  // side. An empty list adds nothing.
  for (std::size_t g = 0; g < claims.backend_bounds.size(); ++g) {
    check_backend_bound(context, bound, claims.backend_bounds[g].lower, g, ".lower");
    check_backend_bound(context, bound, claims.backend_bounds[g].upper, g, ".upper");
  }
  return bound ? CheckStatus::numerical_pass : CheckStatus::invalid_input;
}

}  // namespace qel::verification
