/*
 * Checks the default LP method by its admitted identity and by its effect on trajectory
 * verification. The helpers build a one-step problem on the line and a witness whose state,
 * control and objective agree, so the outcome turns on set membership alone. The same problem is
 * then verified with the final state on a vertex, one ulp beyond it, and with no method at all.
 * Both the report and the LP attempt records are inspected, since an infeasible claim shows up as
 * unsupported in the report.
 */
#include "qel/solvers/default_lp_method.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/model/system_model.h"
#include "qel/numeric/matrix.h"
#include "qel/optimization/objective.h"
#include "qel/problem/components.h"
#include "qel/problem/problem_definition.h"
#include "qel/problem/publication.h"
#include "qel/problem/stage_domain.h"
#include "qel/registry/lp_query_runner.h"
#include "qel/sets/native_set.h"
#include "qel/solvers/internal/glpk_lp_method.h"
#include "qel/testing/builders.h"
#include "qel/testing/values.h"
#include "qel/verification/trajectory.h"

namespace qel::solvers {
namespace {

using qel::testing::dense;
using qel::testing::unwrap;

// The segment conv{a, b} on the line, as a stage domain.
problem::StageDomain segment(double a, double b) {
  // One vertex per row in a single column; the second matrix has no rows, so nothing extends the
  // set beyond conv{a, b}.
  sets::VPolyhedron v{dense(2, 1, {a, b}), dense(0, 1, {})};
  return problem::SetDomain{sets::handle(unwrap(sets::make_v_polyhedron({"test.v", 1, {}}, std::move(v))))};
}

// x(k+1) = u(k) on the line, x0 = 2 in conv{1, 4}, x1 in conv{2, 3}, u free, objective x1.
problem::ResolvedProblem segment_problem() {
  auto model = std::make_shared<model::SystemModel>();
  model->state_dimension = 1;
  model->input_dimension = 1;
  model->external_dimension = 0;
  // The state coefficient is 0 and the input coefficient 1, so x1 equals u whatever x0 is; the
  // external block is 1 by 0 to match external_dimension.
  model->dynamics = model::DynamicsCoefficients{{1, 1, {0.0}}, {1, 1, {1.0}}, {1, 0, {}}, {0.0}};
  problem::ProblemDefinition d;
  d.name = "segment";
  d.model = model;
  d.state_times = {0.0, 1.0};
  d.initial = problem::KnownInitial{{2.0}};
  d.controls = problem::ContinuousControls{{problem::UnconstrainedDomain{1}}};
  d.states = {segment(1.0, 4.0), segment(2.0, 3.0)};
  d.objective = optimization::LinearObjective{{1.0}, 0.0};
  const problem::PublicationRequest request{problem::UncertaintyStructure::stage_product,
                                            {evidence::Assurance::numerical, 1e-8, 1e-8},
                                            {}};
  return unwrap(problem::publish(d, request));
}

// Passes x1 as final state, control and objective value at once, which satisfies the dynamics and
// the objective exactly: for x1 = 3, 0 · 2 + 1 · 3 + 0 = 3. The first state must stay 2.0, the
// known initial value of segment_problem.
verification::TrajectoryVerificationReport verify(const problem::ResolvedProblem& problem, double x1,
                                                  std::shared_ptr<const registry::AdmittedMethod> method) {
  verification::TrajectoryVerificationRequest request;
  request.witness = verification::TrajectoryWitness{problem->identity(), {{2.0}, {x1}}, {{x1}}, x1};
  RunControl control;
  // These tolerances are far wider than one ulp at 3, yet the test below still expects a point
  // that close outside to be claimed infeasible.
  control.absolute_tolerance = 1e-8;
  control.relative_tolerance = 1e-8;
  return verification::verify_trajectory(problem, request, control, std::move(method));
}

lp::LPOutcome claimed_outcome(const registry::LPAttemptRecord& record) {
  EXPECT_EQ(registry::attempt_kind(record), registry::LPAttemptKind::completed);
  // Index 3 depends on the order of the record's alternatives. The expectation above does not stop
  // the test, so a record of another kind falls through to undetermined, which matches neither
  // outcome the tests expect.
  const auto* completed = std::get_if<3>(&record);
  return completed == nullptr ? lp::LPOutcome::undetermined : completed->outcome;
}

// The default method is GLPK's, admitted for LP results under the subject the attempt records carry.
TEST(AdmitDefaultLPMethod, AdmitsTheGlpkMethod) {
  const std::shared_ptr<const registry::AdmittedMethod> method = admit_default_lp_method();
  // Fatal, because the lines below dereference the pointer.
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->subject().port, "lp");
  EXPECT_EQ(method->subject().method_id, "qel.solvers.glpk");
  EXPECT_EQ(method->subject().selected, (std::pair<Text, Text>{"qel.solvers.glpk", "1"}));
  EXPECT_EQ(method->requirements().output, lp_result_output());
}

// End to end: with the default method, trajectory verification decides V-polyhedron memberships. A state
// exactly on a vertex passes; a state one ulp outside is not a member, and the infeasible claim, as every
// backend's, leaves the membership unestablished rather than refuted. Without a method both stay unsupported.
TEST(AdmitDefaultLPMethod, TrajectoryVerificationDecidesVMembership) {
  const problem::ResolvedProblem problem = segment_problem();

  const verification::TrajectoryVerificationReport on_vertex = verify(problem, 3.0, admit_default_lp_method());
  EXPECT_EQ(on_vertex.termination, Termination::completed);
  EXPECT_EQ(on_vertex.feasibility, CheckStatus::numerical_pass);
  EXPECT_THAT(on_vertex.diagnostics, ::testing::IsEmpty());
  // One attempt per state, in time order; the size check is fatal because the elements are indexed
  // next.
  ASSERT_EQ(on_vertex.lp_attempts.size(), 2u);
  EXPECT_EQ(claimed_outcome(on_vertex.lp_attempts[0]), lp::LPOutcome::solved);
  EXPECT_EQ(claimed_outcome(on_vertex.lp_attempts[1]), lp::LPOutcome::solved);

  const verification::TrajectoryVerificationReport outside =
      verify(problem, std::nextafter(3.0, 4.0), admit_default_lp_method());
  // The run still completes: an undecided membership lowers feasibility, not termination.
  EXPECT_EQ(outside.termination, Termination::completed);
  EXPECT_EQ(outside.feasibility, CheckStatus::unsupported);
  EXPECT_THAT(outside.diagnostics,
              ::testing::ElementsAre(HasDiagnostic(
                  Severity::unsupported, "states[1]",
                  "no completed numerical membership witness; backend nonmembership is not independently verified")));
  ASSERT_EQ(outside.lp_attempts.size(), 2u);
  EXPECT_EQ(claimed_outcome(outside.lp_attempts[1]), lp::LPOutcome::infeasible);

  // The point is the vertex that passed above, so only the null method accounts for the changed
  // result, and x0 is now reported too.
  const verification::TrajectoryVerificationReport without = verify(problem, 3.0, nullptr);
  EXPECT_EQ(without.feasibility, CheckStatus::unsupported);
  EXPECT_THAT(without.diagnostics,
              ::testing::ElementsAre(
                  HasDiagnostic(Severity::unsupported, "states[0]", "V membership needs an admitted LP provider"),
                  HasDiagnostic(Severity::unsupported, "states[1]", "V membership needs an admitted LP provider")));
}

}  // namespace
}  // namespace qel::solvers
