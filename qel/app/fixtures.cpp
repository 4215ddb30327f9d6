/*
 * Builds the inputs for named plan checks on a one-state problem and decides whether a result is
 * the one expected for its name. The caller builds the problem and the sets once and passes them
 * to build_case, where the name selects the inner set and the control value. meets_expectation
 * branches on the same names and compares with fixed numbers, so the plan values, the residual
 * table and those branches must change together.
 */
#include "qel/app/fixtures.h"

#include <array>
#include <stdexcept>
#include <utility>
#include <variant>

#include "qel/app/literal_provider.h"
#include "qel/core/result.h"
#include "qel/problem/one_state_problem.h"

namespace qel::app {
namespace {

[[noreturn]] void fixture_failed() { throw std::runtime_error("fixture construction failed"); }

// Accepts results with one or several kinds of finding. The finding itself is dropped, and a
// failure surfaces only as the fixed runtime_error.
template <class T, class... Findings>
T take(std::variant<T, Findings...> result) {
  if (!has_value(result)) fixture_failed();
  return value(std::move(result));
}

numeric::Matrix dense(std::size_t rows, std::size_t cols, std::vector<double> values) {
  return take(numeric::make_dense_matrix({rows, cols, std::move(values)}));
}

numeric::Vector vector(std::vector<double> values) { return take(numeric::make_vector(values)); }

sets::SetDefinition one_coordinate(const char* id) { return sets::SetDefinition{id, 1, {"x"}}; }

// One expected residual entry: its field, and its violation and scale for a valid and an invalid plan.
struct ExpectedResidual {
  std::string_view field;
  double valid_violation;
  double invalid_violation;
  double valid_scale;
  double invalid_scale;
};

// Both plans keep the states 2 and 3 and the objective 3, so the first and last rows agree. The
// invalid plan applies control 5 instead of 3, which gives the violation 2 and the scale 5 in the
// middle rows. Entries are compared by position, so the order matters.
constexpr std::array<ExpectedResidual, 4> kExpectedResiduals = {{
    {"initial[0]", 0.0, 0.0, 2.0, 2.0},
    {"controls[0].singleton[0]", 0.0, 2.0, 3.0, 5.0},
    {"dynamics[0][0]", 0.0, 2.0, 3.0, 5.0},
    {"objective", 0.0, 0.0, 3.0, 3.0},
}};

bool residuals_match(const std::vector<verification::ResidualEntry>& residuals, bool invalid) {
  if (residuals.size() != kExpectedResiduals.size()) {
    return false;
  }
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    const verification::ResidualEntry& entry = residuals[i];
    const ExpectedResidual& expected = kExpectedResiduals[i];
    const double violation = invalid ? expected.invalid_violation : expected.valid_violation;
    const double scale = invalid ? expected.invalid_scale : expected.valid_scale;
    // Formed as the verifier must form it: multiply, round, add, round.
    const double product = scale * 1e-8;
    const double tolerance = product + 1e-8;
    // The comparison is exact, with no slack for rounding. Scale 5 gives a tolerance near 6e-8, so
    // a violation of 2 must be marked unsatisfied; scale 3 gives about 4e-8, and a violation of 0
    // is satisfied.
    if (entry.field != expected.field || !(entry.violation == violation) || !(entry.scale == scale) ||
        !(entry.tolerance == tolerance) || entry.satisfied != (tolerance >= violation)) {
      return false;
    }
  }
  return true;
}

}  // namespace

problem::ResolvedProblem build_problem() {
  problem::PublicationRequest request;
  request.uncertainty_structure = problem::UncertaintyStructure::stage_product;
  request.policy = optimization::ObjectivePolicy{evidence::Assurance::numerical, 1e-8, 1e-8};
  return take(problem::publish(problem::OneStateProblem{}.definition(), request));
}

sets::SetHandle build_stage_reference() {
  // The rows x ≤ 4 and -x ≤ -2 describe the interval from 2 to 4, with an equality block of no
  // rows.
  sets::HPolyhedron h{dense(2, 1, {1.0, -1.0}), vector({4.0, -2.0}), dense(0, 1, {}), vector({})};
  return sets::handle(take(sets::make_h_polyhedron(one_coordinate("app01-stage-reference"), std::move(h),
                                                   std::nullopt)));
}

sets::SetHandle build_inner_point() {
  // The point 3 lies inside the stage reference and equals the second state of the plan in
  // build_case.
  return sets::handle(take(sets::make_singleton(one_coordinate("app01-inner-point"), vector({3.0}))));
}

sets::SetHandle build_empty_vertex_set() {
  // The first block has no rows but keeps the width 1; meets_expectation expects this set to be
  // reported as an empty subset.
  sets::VPolyhedron v{dense(0, 1, {}), dense(1, 1, {1.0})};
  return sets::handle(take(sets::make_v_polyhedron(one_coordinate("app01-empty-v"), std::move(v), std::nullopt)));
}

PlanCase build_case(std::string_view name, const problem::ResolvedProblem& problem,
                    const sets::SetHandle& stage_reference, const sets::SetHandle& inner_point,
                    const sets::SetHandle& empty_vertex_set) {
  const sets::SetHandle& inner = name == "empty_inner" ? empty_vertex_set : inner_point;
  // The same identity goes into the reference, the request and the plan, tying all three to one
  // problem.
  const std::string id = problem->identity();

  // The last label repeats the request's ideal_output below; keep the two texts equal.
  plan::StageReference reference{id, 1, stage_reference, {0}, "app01-declared-stage1"};

  approximation::ApproximationRequest request;
  request.problem = id;
  request.operation = "app01-stage-check";
  request.ideal_output = "app01-declared-stage1";
  request.input = stage_reference;
  // Taken from the chosen inner set, so it follows the case.
  request.output_representation = inner.representation;
  request.relation = approximation::ApproximationRelation::inner;
  request.primitive_budget = 2;
  request.assurance = 0;

  // Needs the finished request, so it comes after the last field is set and before the request is
  // moved into the returned case.
  auto registry = provider(request, inner);

  verification::TrajectoryWitness plan;
  plan.problem = id;
  plan.states = {{2.0}, {3.0}};
  // Only the control differs for the invalid plan. States and claimed objective stay the same,
  // which confines the failure to the control and dynamics residuals.
  plan.controls = {{name == "invalid_plan" ? 5.0 : 3.0}};
  plan.original_objective = 3.0;

  return PlanCase{name, std::move(reference), std::move(request), std::move(registry), std::move(plan)};
}

const Text& literal_provider_id() {
  // Created on the first call and kept until the program ends, so the returned reference stays
  // valid. The text equals the provider_id in the header record.
  static const Text id("app01.literal-provider");
  return id;
}

bool meets_expectation(const plan::ReachablePlanResult& result, std::string_view name) {
  if (result.termination != Termination::completed) {
    return false;
  }
  const bool empty_inner = name == "empty_inner";
  // An upper limit, not a requirement: the empty case may carry one diagnostic or none, the others
  // none.
  if (result.diagnostics.size() > (empty_inner ? 1U : 0U)) {
    return false;
  }
  // The index is tested first because std::get<0> below throws on any other alternative.
  if (!result.approximation || result.approximation->index() != 0) {
    return false;
  }
  const auto& enclosed = std::get<0>(*result.approximation);
  // An empty set is a subset of any set, so the inclusion holds while membership fails, and
  // neither a trajectory nor a value may appear.
  if (empty_inner) {
    return enclosed.basis == InclusionBasis::empty_subset && result.membership == CheckStatus::violation &&
           !result.trajectory && !result.achievable_value;
  }
  if (enclosed.basis != InclusionBasis::h_point_containment || result.membership != CheckStatus::numerical_pass ||
      !result.trajectory) {
    return false;
  }
  const verification::TrajectoryVerificationReport& report = *result.trajectory;
  // Common to the valid and the invalid plan: the objective 3 is confirmed for both, and only the
  // residuals differ. The optional is tested before it is read.
  if (report.bindings != CheckStatus::numerical_pass || report.objective != CheckStatus::numerical_pass ||
      report.termination != Termination::completed || !report.recomputed_objective ||
      !(*report.recomputed_objective == 3.0) || report.optimality != CheckStatus::unsupported ||
      report.completeness != CheckStatus::unsupported || report.validated != CheckStatus::unsupported ||
      !residuals_match(report.residuals, name == "invalid_plan")) {
    return false;
  }
  if (name == "valid_plan") {
    return report.feasibility == CheckStatus::numerical_pass && result.achievable_value &&
           *result.achievable_value == 3.0;
  }
  // The invalid plan must fail feasibility and therefore yield no achievable value, although its
  // objective check passes.
  return report.feasibility == CheckStatus::violation && !result.achievable_value;
}

}  // namespace qel::app
