/*
 * Carries out the composite check as a chain of steps that share one ReachablePlanResult. Plain
 * comparisons come first, then the registered method's approximation, the membership decision and
 * the verification of the trajectory, so a later step runs only on input the earlier ones
 * accepted. A step that refuses writes its status and a diagnostic into the result and returns at
 * once, leaving later fields at their defaults. Run control is observed before the approximation
 * and again before the membership decision.
 */
#include "qel/plan/reachable_plan.h"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel/core/built.h"
#include "qel/optimization/objective.h"
#include "qel/plan/stage_membership.h"

namespace qel::plan {
namespace {

// The identity coordinate map over n coordinates: exactly n entries, entry i equal to i.
bool is_identity_map(const std::vector<std::size_t>& map, std::size_t n) {
  // The length is compared first, which keeps the indexing below in range. For n = 0 only an empty
  // map passes.
  if (map.size() != n) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (map[i] != i) {
      return false;
    }
  }
  return true;
}

// All conditions are joined into one answer, so the caller cannot tell which one failed. An empty
// declared stage is refused explicitly because two empty names would compare equal. The stage may
// equal the horizon: a plan over T steps has states 0 to T.
bool reference_matches(const problem::detail::ResolvedStorage& problem, const StageReference& reference,
                       const approximation::ApproximationRequest& request, std::size_t n, std::size_t horizon) {
  // The request's identity is usually a copy of the problem's own text, which compares without its bytes.
  const Text& identity = problem.identity_text();
  return reference.problem_identity == identity.str() && request.problem == identity &&
         !reference.declared_stage.empty() && reference.declared_stage == request.ideal_output &&
         reference.source_set == request.input && reference.source_set.ambient_dimension == n &&
         reference.stage <= horizon && is_identity_map(reference.coordinate_map, n) &&
         request.relation == approximation::ApproximationRelation::inner &&
         request.assurance == static_cast<std::int32_t>(evidence::Assurance::numerical);
}

// The nominal open-loop profile: no observation-dependent decisions, a known initial state, and no external
// sequence or a known one.
bool has_supported_profile(const problem::ProblemDefinition& definition) {
  // The external sequence is optional, so its presence is tested before it is dereferenced.
  return definition.information == problem::InformationPattern::observation_free &&
         std::holds_alternative<problem::KnownInitial>(definition.initial) &&
         (!definition.external || std::holds_alternative<problem::KnownExternal>(*definition.external));
}

// How a non-enclosed approximation ends the operation.
void adopt_refusal(ReachablePlanResult& result, const approximation::ApproximationResult& approximation) {
  // Expects an approximation that is not enclosed, since an enclosed one would fall to the last
  // branch and be marked as rejected. After an unknown stop code the termination may still read
  // `completed`, so the refusal shows only in the membership status the caller sets.
  if (const auto* stop = std::get_if<approximation::ProviderStop>(&approximation)) {
    switch (stop->code) {
      case approximation::ProviderStop::kCancelled:
        result.termination = Termination::cancelled;
        break;
      case approximation::ProviderStop::kResourceLimit:
      case approximation::ProviderStop::kOtherTermination:
        result.termination = Termination::resource_limit;
        break;
      case approximation::ProviderStop::kNumericalFailure:
        result.termination = Termination::numerical_failure;
        break;
      default:
        break;  // an unknown stop code leaves the termination as it is
    }
  } else if (std::holds_alternative<registry::RegistryFailure>(approximation)) {
    result.termination = Termination::operation_rejected;
  } else {
    result.termination = Termination::contract_rejected;
  }
}

void append(ReachablePlanResult& result, Severity severity, const char* field, const char* message) {
  result.diagnostics.push_back(make_diagnostic(severity, field, message));
}

}  // namespace

ReachablePlanResult::ReachablePlanResult() noexcept = default;

bool observe_run_control(ReachablePlanResult& result, const RunControl& control) {
  const std::optional<Termination> stop = observe(control);
  if (!stop) {
    return true;
  }
  // Membership is not touched, so after a stop seen before the state is decided it still reads
  // `not_checked`.
  result.termination = *stop;
  append(result, Severity::unsupported, "reachable_plan",
         *stop == Termination::cancelled ? "cancellation observed" : "deadline observed");
  return false;
}

ReachablePlanResult check_reachable_plan(const problem::ResolvedProblem& problem, const StageReference& reference,
                                         const registry::Registry<registry::ApproximationPort>& registry,
                                         const registry::MethodSelector& selector,
                                         const approximation::ApproximationRequest& request,
                                         const verification::TrajectoryWitness& plan, const RunControl& control) {
  ReachablePlanResult result;
  // Both sizes come from the problem, never from the reference or the plan, which are the claims
  // being compared with it.
  const std::size_t n = problem->model().dimensions().state;
  const std::size_t horizon = problem->model().horizon();

  if (!reference_matches(*problem, reference, request, n, horizon)) {
    result.membership = CheckStatus::invalid_input;
    append(result, Severity::mismatch, "reachable_plan.reference",
           "stage, problem, source set, coordinate map or inner numerical request differs from the resolved "
           "reference");
    return result;
  }
  if (!has_supported_profile(problem->definition())) {
    result.membership = CheckStatus::unsupported;
    append(result, Severity::unsupported, "reachable_plan.profile",
           "requires nominal open-loop, known initial state and absent or known external sequence");
    return result;
  }
  if (!observe_run_control(result, control)) {
    return result;
  }

  // Made in its place in the result, so that the large answer is not moved.
  result.approximation.emplace(
      Built{[&] { return approximation::approximate_set(registry, selector, request, control); }});
  // Points into the result's own storage and is used again for the membership decision, so
  // `approximation` must not be replaced before then.
  const auto* enclosed = std::get_if<approximation::EnclosedApproximation>(&*result.approximation);
  if (enclosed == nullptr) {
    adopt_refusal(result, *result.approximation);
    result.membership = CheckStatus::unsupported;
    append(result, Severity::unsupported, "reachable_plan.approximation",
           "requested inner set was not independently admitted");
    return result;
  }

  // The reference was bounded by the horizon, not by the plan, which may hold fewer states: with
  // horizon 3, stage 3 and only three states, index 3 is refused here. The size test on the left
  // must stay first, as it protects the indexing on the right.
  if (reference.stage >= plan.states.size() || plan.states[reference.stage].size() != n) {
    result.membership = CheckStatus::invalid_input;
    append(result, Severity::invalid, "reachable_plan.state", "missing or malformed selected stage state");
    return result;
  }
  if (!observe_run_control(result, control)) {
    return result;
  }
  result.membership = check_stage_membership(enclosed->output.output, plan.states[reference.stage], result, control);

  // Termination is tested along with the status because the membership check also receives the
  // result, and a pass alone must not start the verification after a stop.
  if (result.membership == CheckStatus::numerical_pass && result.termination == Termination::completed) {
    // The report is made in its place in the result, and its request's copy of the plan in its place in the
    // report: neither large record is moved on the way.
    result.trajectory.emplace(Built{[&] { return verification::verify_trajectory(problem, plan, control); }});
    const verification::TrajectoryVerificationReport& report = *result.trajectory;
    result.termination = report.termination;
    // A plan that fails verification keeps its `numerical_pass` membership, and the report tells
    // the rest. The objective is published only when the plan verified and the recomputed number
    // exists and is finite; otherwise `achievable_value` stays empty.
    if (report.verified() && report.recomputed_objective && std::isfinite(*report.recomputed_objective)) {
      result.achievable_value = report.recomputed_objective;
    }
  }
  return result;
}

}  // namespace qel::plan
