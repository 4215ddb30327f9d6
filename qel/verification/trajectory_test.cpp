/*
 * The tests publish small hand-built control problems, pair them with a stated plan of states,
 * controls and a claimed objective, and compare the report of verify_trajectory with values worked
 * out by hand. The helpers at the top build domains, turn a definition into a resolved problem,
 * and wrap a plan into a request; publication has to come first because the request carries the
 * identity of the resolved problem. The later tests drive the ways a run can stop: limits,
 * cancellation, deadlines read from a fixed clock, and arithmetic failure. Membership in
 * vertex-described sets goes through an LP method, played here by a scripted workspace that shares
 * an LPScript by reference with the test, so the script must outlive the admitted method.
 */
#include "qel/verification/trajectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/core/interval.h"
#include "qel/lp/linear_program.h"
#include "qel/lp/lp_result.h"
#include "qel/model/system_model.h"
#include "qel/numeric/matrix.h"
#include "qel/optimization/objective.h"
#include "qel/optimization/stage_cost.h"
#include "qel/problem/components.h"
#include "qel/problem/one_state_problem.h"
#include "qel/problem/problem_definition.h"
#include "qel/problem/publication.h"
#include "qel/problem/stage_domain.h"
#include "qel/registry/lp_query_runner.h"
#include "qel/sets/native_set.h"
#include "qel/testing/builders.h"
#include "qel/testing/values.h"

namespace qel::verification {
namespace {

using numeric::AuthoredDenseMatrix;
using problem::ContinuousControls;
using problem::FixedPoint;
using problem::KnownInitial;
using problem::OneStateProblem;
using problem::ResolvedProblem;
using problem::SetDomain;
using problem::StageDomain;
using problem::UnconstrainedDomain;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using qel::testing::dense;
using qel::testing::unwrap;
using qel::testing::vec;

// Matrices are given row by row. A point x belongs when every row of a·x is at most b and every
// row of e·x equals f, so h_domain(1, 1, {1.0}, {2.5}) is the half-line x <= 2.5. With the default
// of no equality rows, the second matrix still has n columns.
StageDomain h_domain(std::size_t n, std::size_t rows, std::vector<double> a, std::vector<double> b,
                     std::size_t equality_rows = 0, std::vector<double> e = {}, std::vector<double> f = {}) {
  sets::HPolyhedron h{dense(rows, n, std::move(a)), vec(std::move(b)), dense(equality_rows, n, std::move(e)),
                      vec(std::move(f))};
  return SetDomain{sets::handle(unwrap(sets::make_h_polyhedron({"test.h", n, {}}, std::move(h))))};
}

// The vertices are given row by row, and the set is their convex hull: v_domain(1, 2, {2.0, 4.0})
// is the interval from 2 to 4. The second matrix is empty but keeps n columns. Deciding membership
// means finding convex weights, which is why these domains need an LP method while the H form does
// not.
StageDomain v_domain(std::size_t n, std::size_t vertices, std::vector<double> v) {
  sets::VPolyhedron p{dense(vertices, n, std::move(v)), dense(0, n, {})};
  return SetDomain{sets::handle(unwrap(sets::make_v_polyhedron({"test.v", n, {}}, std::move(p))))};
}

StageDomain singleton_domain(std::vector<double> point) {
  // The length is read before the vector is moved away. Inside the call below, the order in which
  // the arguments are evaluated is not fixed, so the size could be taken from a vector that has
  // already been emptied.
  const std::size_t n = point.size();
  return SetDomain{sets::handle(unwrap(sets::make_singleton({"test.point", n, {}}, vec(std::move(point)))))};
}

// Both kinds of refusal become exceptions that carry the reason, so a badly built test problem
// ends its test with a readable message instead of the bare bad_variant_access that the final
// std::get would throw.
ResolvedProblem publish(const problem::ProblemDefinition& definition) {
  // These settings belong to publication. The tolerances a verification applies come from the
  // RunControl given to that call.
  const problem::PublicationRequest request{problem::UncertaintyStructure::stage_product,
                                            {evidence::Assurance::numerical, 1e-8, 1e-8},
                                            {}};
  problem::PublicationResult published = problem::publish(definition, request);
  if (auto* d = std::get_if<Diagnostic>(&published)) {
    throw std::runtime_error("test problem refused: " + d->field + ": " + d->message);
  }
  if (auto* f = std::get_if<evidence::ArithmeticFailure>(&published)) {
    throw std::runtime_error("test problem refused: " + f->message);
  }
  return std::get<ResolvedProblem>(published);
}

// One state, one control over a horizon; left at its defaults, the report program's problem.
ResolvedProblem publish(const OneStateProblem& problem) { return publish(problem.definition()); }

// Reads the identity through the problem pointer, so the problem must not be null. For N stages a
// well-formed plan has N + 1 states and N controls, but nothing is checked here, which lets tests
// pass malformed plans through unchanged. Every request member other than the witness keeps its
// default.
TrajectoryVerificationRequest witness_request(const ResolvedProblem& problem, std::vector<std::vector<double>> states,
                                              std::vector<std::vector<double>> controls, double objective) {
  TrajectoryVerificationRequest request;
  request.witness = TrajectoryWitness{problem->identity(), std::move(states), std::move(controls), objective};
  return request;
}

// Leaves the stop token and the deadline at their defaults and accepts any number, including NaN
// and negative values, which several tests hand over on purpose.
RunControl tolerances(double absolute = 1e-8, double relative = 1e-8) {
  RunControl control;
  control.absolute_tolerance = absolute;
  control.relative_tolerance = relative;
  return control;
}

// Holds the hand-computed part of a residual entry. The tolerance and the satisfied flag are left
// out because expect_entries derives them from these members.
struct ExpectedEntry {
  std::string field;
  // The amount by which a constraint is missed, and zero when it holds. A control of 5 against the
  // required point 3 gives 2.
  double violation;
  // The larger magnitude of the two sides compared, where a computed row counts the sum of the
  // magnitudes of its terms. A row 2.5 + 1.625 - 0.5 compared with 3.625 therefore has scale
  // 4.625, not 3.625.
  double scale;
};

// Every entry to the bit: field, violation, scale, tolerance = scale × 1e-8 + 1e-8 and the satisfied flag.
void expect_entries(const std::vector<ResidualEntry>& actual, const std::vector<ExpectedEntry>& expected) {
  // A fatal assertion leaves this helper but not the calling test. It has to come before the loop,
  // which indexes both vectors up to the expected size.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].field);
    // Tied to the defaults of tolerances(), so this helper does not fit a run made with other
    // tolerances. Scale 5 gives 5e-8 + 1e-8 = 6e-8. The result is compared exactly below, so the
    // expression must round in the same way as the one under test.
    const double tolerance = expected[i].scale * 1e-8 + 1e-8;
    EXPECT_EQ(actual[i].field, expected[i].field);
    EXPECT_EQ(actual[i].violation, expected[i].violation);
    // Equality treats -0.0 and +0.0 as the same number, so the sign of a zero violation needs a
    // check of its own.
    EXPECT_FALSE(std::signbit(actual[i].violation));
    EXPECT_EQ(actual[i].scale, expected[i].scale);
    EXPECT_EQ(actual[i].tolerance, tolerance);
    // The bound is inclusive: a violation exactly equal to its tolerance still counts as
    // satisfied.
    EXPECT_EQ(actual[i].satisfied, tolerance >= expected[i].violation);
  }
}

// Keeps the order of the entries, so comparing the result with a list of names checks the
// evaluation order as well as which entries exist.
std::vector<std::string> fields_of(const std::vector<ResidualEntry>& entries) {
  std::vector<std::string> fields;
  for (const ResidualEntry& e : entries) fields.push_back(e.field.str());
  return fields;
}

// The report program's problem with the valid and the invalid plan: every entry, status and copied field.
TEST(VerifyTrajectory, ReportProgramPlansEntryByEntry) {
  // As the expected entries show, the default problem starts at 2, requires the control to be 3,
  // and has x1 = u with the start contributing nothing.
  const ResolvedProblem problem = publish(OneStateProblem{});
  struct Case {
    const char* name;
    double control;
    std::vector<ExpectedEntry> entries;
    CheckStatus feasibility;
  };
  // Both plans state x1 = 3. With u = 5 the control misses its point by 2, and the dynamics give 5
  // where the plan states 3, which is again 2. The objective entry stays at 0 because the
  // objective is evaluated on the stated state, not on one propagated from the control.
  const Case cases[] = {
      {"valid plan",
       3.0,
       {{"initial[0]", 0, 2}, {"controls[0].singleton[0]", 0, 3}, {"dynamics[0][0]", 0, 3}, {"objective", 0, 3}},
       CheckStatus::numerical_pass},
      {"invalid plan",
       5.0,
       {{"initial[0]", 0, 2}, {"controls[0].singleton[0]", 2, 5}, {"dynamics[0][0]", 2, 5}, {"objective", 0, 3}},
       CheckStatus::violation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrajectoryVerificationRequest request = witness_request(problem, {{2.0}, {3.0}}, {{c.control}}, 3.0);
    const TrajectoryVerificationReport report = verify_trajectory(problem, request, tolerances());
    expect_entries(report.residuals, c.entries);
    EXPECT_EQ(report.problem_identity, problem->identity());
    // The report carries a copy of the request, so it can be read later without the caller keeping
    // the original.
    EXPECT_EQ(report.request.witness, request.witness);
    EXPECT_EQ(report.method_identity, "qel.trajectory.original");
    EXPECT_EQ(report.method_version, "1");
    EXPECT_EQ(report.absolute_tolerance, 1e-8);
    EXPECT_EQ(report.relative_tolerance, 1e-8);
    EXPECT_EQ(report.termination, Termination::completed);
    EXPECT_EQ(report.bindings, CheckStatus::numerical_pass);
    EXPECT_EQ(report.feasibility, c.feasibility);
    EXPECT_EQ(report.objective, CheckStatus::numerical_pass);
    // These three stay unsupported even for a plan that passes everything: checking a trajectory
    // says nothing about whether a better one exists.
    EXPECT_EQ(report.optimality, CheckStatus::unsupported);
    EXPECT_EQ(report.completeness, CheckStatus::unsupported);
    EXPECT_EQ(report.validated, CheckStatus::unsupported);
    // The optional is dereferenced on the next line, so an absent value has to end the test here.
    ASSERT_TRUE(report.recomputed_objective.has_value());
    EXPECT_EQ(*report.recomputed_objective, 3.0);
    EXPECT_TRUE(report.lp_attempts.empty());
    EXPECT_TRUE(report.diagnostics.empty());
  }
}

// Verified needs a completed run and every one of bindings, feasibility and objective passed: a plan whose
// constraints hold but whose claimed objective is wrong is not verified.
TEST(VerifyTrajectory, VerifiedNeedsCompletionAndEveryStatus) {
  const ResolvedProblem problem = publish(OneStateProblem{});
  struct Case {
    const char* name;
    double control;
    double claimed_objective;
    bool verified;
  };
  // The second plan claims 2 while the recomputed objective is 3, a miss of 1 against a tolerance
  // of 3e-8 + 1e-8 = 4e-8. The third keeps a correct claim, so there feasibility alone prevents
  // the verdict.
  const Case cases[] = {
      {"valid plan", 3.0, 3.0, true},
      {"feasible plan with a wrong objective claim", 3.0, 2.0, false},
      {"infeasible plan", 5.0, 3.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrajectoryVerificationReport report = verify_trajectory(
        problem, witness_request(problem, {{2.0}, {3.0}}, {{c.control}}, c.claimed_objective), tolerances());
    EXPECT_EQ(report.verified(), c.verified);
  }
  // A default report already has completed as its termination, so setting three statuses is
  // enough. Optimality, completeness and validated stay unsupported here, which shows that
  // verified() does not depend on them.
  TrajectoryVerificationReport passed;
  passed.bindings = passed.feasibility = passed.objective = CheckStatus::numerical_pass;
  EXPECT_TRUE(passed.verified());
  // Pointers to members let one loop spoil a single status at a time on a fresh copy, so a failure
  // points at the one status that was changed.
  for (CheckStatus TrajectoryVerificationReport::*status : {&TrajectoryVerificationReport::bindings,
                                                            &TrajectoryVerificationReport::feasibility,
                                                            &TrajectoryVerificationReport::objective}) {
    // A check that was not made, or could not be made, blocks the verdict just as a violation
    // does.
    for (const CheckStatus other : {CheckStatus::not_checked, CheckStatus::violation, CheckStatus::unsupported,
                                    CheckStatus::invalid_input}) {
      TrajectoryVerificationReport report = passed;
      report.*status = other;
      EXPECT_FALSE(report.verified());
    }
  }
  // All three statuses still say passed in these copies, so the termination alone has to turn the
  // verdict.
  for (const Termination stop : {Termination::cancelled, Termination::resource_limit, Termination::numerical_failure}) {
    TrajectoryVerificationReport report = passed;
    report.termination = stop;
    EXPECT_FALSE(report.verified());
  }
}

// Two states, one control and a known external input over two stages, with H, fixed-point and singleton
// domains and temporal rows: every entry in evaluation order, with the row scales of the recomputation.
TEST(VerifyTrajectory, RecordsEveryResidualInEvaluationOrder) {
  auto model = std::make_shared<model::SystemModel>();
  model->state_dimension = 2;
  model->input_dimension = 1;
  model->external_dimension = 1;
  // Read as x0' = x0 + 0.5·x1 + w and x1' = x1 + u + 0.25. From (1, 2) with u = 1 and w = 0.5 this
  // gives (2.5, 3.25); from there u = -1 and w = -0.5 give (3.625, 2.5). These values are exact in
  // binary, so the expected violations are exact zeros.
  model->dynamics =
      model::DynamicsCoefficients{{2, 2, {1.0, 0.5, 0.0, 1.0}}, {2, 1, {0.0, 1.0}}, {2, 1, {1.0, 0.0}}, {0.0, 0.25}};
  problem::ProblemDefinition d;
  d.name = "trajectory-order";
  d.model = model;
  // Three state times make two stages, hence two control domains, two external vectors and three
  // state domains below.
  d.state_times = {0.0, 1.0, 2.0};
  d.initial = KnownInitial{{1.0, 2.0}};
  // The unconstrained second control adds no residual entry, so only controls[0] shows up in the
  // expected list.
  d.controls = ContinuousControls{{singleton_domain({1.0}), UnconstrainedDomain{1}}};
  // The middle domain is x0 + x1 <= 10, -x0 <= 0 and x0 = 2.5. The fixed point at the end is
  // reported with the same singleton field names as a singleton set.
  d.states = {UnconstrainedDomain{2}, h_domain(2, 2, {1.0, 1.0, -1.0, 0.0}, {10.0, 0.0}, 1, {1.0, 0.0}, {2.5}),
              FixedPoint{{3.625, 2.5}}};
  d.external = problem::KnownExternal{{{0.5}, {-0.5}}};
  // z = (x0, x1, x2, u0, u1) = (1, 2, 2.5, 3.25, 3.625, 2.5, 1, −1).
  numeric::CsrMatrix rows{4, 8, {0, 2, 3, 3, 4}, {6, 7, 4, 0}, {1.0, 1.0, 1.0, 2.0}};
  // A side that is absent adds no entry, so the first row reports only its lower bound and the
  // third only its upper bound. The last row requires at least 2.5 and gets 2, which is the single
  // violation of 0.5 in this test.
  d.temporal = problem::TemporalConstraints{
      rows, {Interval{-0.0, std::nullopt}, Interval{3.0, 4.0}, Interval{std::nullopt, 1.0}, Interval{2.5, 10.0}}};
  // The objective reads the last state: 3.625 + 2.5 = 6.125.
  d.objective = optimization::LinearObjective{{1.0, 1.0}, 0.0};
  const ResolvedProblem problem = publish(d);

  const TrajectoryVerificationReport report = verify_trajectory(
      problem, witness_request(problem, {{1.0, 2.0}, {2.5, 3.25}, {3.625, 2.5}}, {{1.0}, {-1.0}}, 6.125),
      tolerances());
  // The order is initial state, state domains by time, controls, dynamics by stage, temporal rows
  // with lower before upper, and the objective last. Within a polyhedron the inequalities come
  // before the equalities. The row -x0 <= 0 has value -2.5, so its scale is 2.5 even though its
  // bound is 0.
  expect_entries(report.residuals, {
                                       {"initial[0]", 0, 1},
                                       {"initial[1]", 0, 2},
                                       {"states[1].inequalities[0]", 0, 10},
                                       {"states[1].inequalities[1]", 0, 2.5},
                                       {"states[1].equalities[0]", 0, 2.5},
                                       {"states[2].singleton[0]", 0, 3.625},
                                       {"states[2].singleton[1]", 0, 2.5},
                                       {"controls[0].singleton[0]", 0, 1},
                                       {"dynamics[0][0]", 0, 2.5},
                                       {"dynamics[0][1]", 0, 3.25},
                                       // Row scales count every term's magnitude, the external one included.
                                       {"dynamics[1][0]", 0, 4.625},
                                       {"dynamics[1][1]", 0, 4.5},
                                       // −0.0 − (+0.0) is −0.0; the violation must still be +0.
                                       {"temporal[0].lower", 0, 2},
                                       {"temporal[1].lower", 0, 3.625},
                                       {"temporal[1].upper", 0, 4},
                                       {"temporal[2].upper", 0, 1},
                                       {"temporal[3].lower", 0.5, 2.5},
                                       {"temporal[3].upper", 0, 10},
                                       {"objective", 0, 6.125},
                                   });
  // A violated row is a finding and does not stop the run: the entries after it are still
  // recorded, and the objective keeps its own passing status.
  EXPECT_EQ(report.termination, Termination::completed);
  EXPECT_EQ(report.feasibility, CheckStatus::violation);
  EXPECT_EQ(report.objective, CheckStatus::numerical_pass);
  EXPECT_EQ(report.recomputed_objective, std::optional<double>(6.125));
  EXPECT_TRUE(report.diagnostics.empty());
}

// The early returns come in their fixed order, each with its statuses and its single diagnostic.
TEST(VerifyTrajectory, BindingsToleranceAndAssuranceDecideInOrder) {
  const ResolvedProblem problem = publish(OneStateProblem{});
  const TrajectoryVerificationRequest valid = witness_request(problem, {{2.0}, {3.0}}, {{3.0}}, 3.0);
  struct Case {
    const char* name;
    TrajectoryVerificationRequest request;
    RunControl control;
    CheckStatus bindings;
    CheckStatus status;  // feasibility and objective
    std::vector<Diagnostic> diagnostics;
    std::size_t residuals;
  };
  // This request is wrong in several ways at once, and its case adds a NaN tolerance as well. The
  // identity mismatch must be the one thing reported, which fixes that check as the first.
  TrajectoryVerificationRequest other_problem = valid;
  other_problem.witness.problem = problem->identity() + "0";
  other_problem.assurance = static_cast<evidence::Assurance>(7);
  TrajectoryVerificationRequest validated = valid;
  validated.assurance = evidence::Assurance::validated;
  // Carries only the unknown assurance. Paired with a negative tolerance, it shows that tolerances
  // are judged before assurance.
  TrajectoryVerificationRequest unknown = valid;
  unknown.assurance = static_cast<evidence::Assurance>(7);

  const Diagnostic bad_tolerances{Severity::invalid, "numerical", "tolerances must be finite and nonnegative"};
  // Negative zero compares equal to zero, so it passes the nonnegative test. With both tolerances
  // at zero this plan still passes, because its four residuals are exactly 0 and the comparison is
  // inclusive.
  const std::vector<Case> cases = {
      {"witness of another problem, before a bad tolerance", other_problem, tolerances(kNaN),
       CheckStatus::invalid_input, CheckStatus::not_checked,
       {{Severity::mismatch, "witness.problem", "problem identity differs from original resolved data"}}, 0},
      {"negative zero absolute tolerance is accepted", valid, tolerances(-0.0), CheckStatus::numerical_pass,
       CheckStatus::numerical_pass, {}, 4},
      {"zero tolerances are accepted", valid, tolerances(0.0, 0.0), CheckStatus::numerical_pass,
       CheckStatus::numerical_pass, {}, 4},
      {"NaN absolute tolerance", valid, tolerances(kNaN), CheckStatus::numerical_pass, CheckStatus::invalid_input,
       {bad_tolerances}, 0},
      {"infinite relative tolerance", valid, tolerances(1e-8, kInf), CheckStatus::numerical_pass,
       CheckStatus::invalid_input, {bad_tolerances}, 0},
      {"negative relative tolerance, before an unknown assurance", unknown, tolerances(1e-8, -1e-9),
       CheckStatus::numerical_pass, CheckStatus::invalid_input, {bad_tolerances}, 0},
      {"validated assurance", validated, tolerances(), CheckStatus::numerical_pass, CheckStatus::unsupported,
       {{Severity::unsupported, "assurance", "validated trajectory verification is not implemented"}}, 0},
      {"unknown assurance", unknown, tolerances(), CheckStatus::numerical_pass, CheckStatus::invalid_input,
       {{Severity::invalid, "assurance", "unknown trajectory verification assurance"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrajectoryVerificationReport report = verify_trajectory(problem, c.request, c.control);
    EXPECT_EQ(report.termination, Termination::completed);
    EXPECT_EQ(report.bindings, c.bindings);
    EXPECT_EQ(report.feasibility, c.status);
    EXPECT_EQ(report.objective, c.status);
    EXPECT_EQ(report.diagnostics, c.diagnostics);
    // The default problem yields four entries on a full run and none after an early return, so the
    // count also tells whether the objective should have been recomputed.
    EXPECT_EQ(report.residuals.size(), c.residuals);
    EXPECT_EQ(report.recomputed_objective.has_value(), c.residuals != 0);
  }
}

// Every claim the request carries reaches the binding checks; any failed binding ends verification.
TEST(VerifyTrajectory, EveryAttachedClaimIsBoundBeforeAnyRecomputation) {
  const ResolvedProblem problem = publish(OneStateProblem{});
  const TrajectoryVerificationRequest valid = witness_request(problem, {{2.0}, {3.0}}, {{3.0}}, 3.0);
  // A well-formed support shared by all cases, so each request is wrong only in what its edit sets
  // up.
  const evidence::ClaimSupport numerical = evidence::NumericalCheck{1e-8, 1e-8, 0.0, "test"};
  struct Case {
    const char* name;
    // Lambdas without captures convert to a plain function pointer. The identity and the support
    // therefore have to come in as arguments.
    void (*edit)(TrajectoryVerificationRequest&, const std::string& id, const evidence::ClaimSupport& support);
    const char* field;
    const char* message;
  };
  // Identity and value are spoiled separately: the infinite lower bound names the right problem,
  // while the finite upper bound names another one. In the last case the first half of the pair is
  // absent, so the reported field ends in upper, with the index of the pair in the list.
  const Case cases[] = {
      {"outcome subject",
       [](TrajectoryVerificationRequest& r, const std::string&, const evidence::ClaimSupport& s) {
         r.outcome = TrajectoryOutcomeClaim{"qel.problem.v1.sha256:other", 0, s, {}};
       },
       "outcome.subject", "problem identity differs from original resolved data"},
      {"lower bound value",
       [](TrajectoryVerificationRequest& r, const std::string& id, const evidence::ClaimSupport& s) {
         r.bounds_lower = BoundEvidence{kInf, id, s};
       },
       "bounds.lower", "bound must be finite"},
      {"upper bound identity",
       [](TrajectoryVerificationRequest& r, const std::string&, const evidence::ClaimSupport& s) {
         r.bounds_upper = BoundEvidence{1.0, "qel.problem.v1.sha256:other", s};
       },
       "bounds.upper", "problem identity differs from original resolved data"},
      {"backend bound program",
       [](TrajectoryVerificationRequest& r, const std::string& id, const evidence::ClaimSupport& s) {
         r.backend_bounds.push_back(BackendBoundPair{std::nullopt, lp::BoundClaim{1.0, id, "", s, {}}});
       },
       "backend_bounds[0].upper", "missing program identity or nonfinite bound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrajectoryVerificationRequest request = valid;
    c.edit(request, problem->identity(), numerical);
    const TrajectoryVerificationReport report = verify_trajectory(problem, request, tolerances());
    // The status is invalid_input while the diagnostic has severity mismatch, for the nonfinite
    // bound as well as for a wrong identity.
    EXPECT_EQ(report.bindings, CheckStatus::invalid_input);
    EXPECT_EQ(report.feasibility, CheckStatus::not_checked);
    EXPECT_EQ(report.objective, CheckStatus::not_checked);
    EXPECT_TRUE(report.residuals.empty());
    EXPECT_THAT(report.diagnostics, ::testing::ElementsAre(HasDiagnostic(Severity::mismatch, c.field, c.message)));
  }
}

// Every malformed part of the witness is reported, in order, and nothing is recomputed.
TEST(VerifyTrajectory, ReportsEveryMalformedWitnessPart) {
  const ResolvedProblem one_stage = publish(OneStateProblem{});
  // A horizon of 2 calls for three states and two controls, which the counts in the cases below
  // are measured against.
  const ResolvedProblem two_stages = publish(OneStateProblem{.horizon = 2});
  struct Case {
    const char* name;
    // A reference member, so the problems above must outlive the table of cases.
    const ResolvedProblem& problem;
    std::vector<std::vector<double>> states;
    std::vector<std::vector<double>> controls;
    double objective;
    std::vector<std::string> fields;
  };
  // The two counts are judged first, then the individual vectors, then the claimed objective. In
  // the last case two states stand where three are needed and three controls where two are needed.
  // The wrong count does not hide the empty state or the NaN control. A control list written {{}}
  // is one control of length zero, not a missing control.
  const std::vector<Case> cases = {
      {"three states and one control over two stages", two_stages, {{2}, {3}, {3}}, {{3}}, 3, {"witness.controls"}},
      {"a state holding NaN", one_stage, {{2}, {kNaN}}, {{3}}, 3, {"witness.states[1]"}},
      {"an infinite control", one_stage, {{2}, {3}}, {{-kInf}}, 3, {"witness.controls[0]"}},
      {"a state of the wrong length", one_stage, {{2, 0}, {3}}, {{3}}, 3, {"witness.states[0]"}},
      {"an empty control", one_stage, {{2}, {3}}, {{}}, 3, {"witness.controls[0]"}},
      {"a NaN claimed objective", one_stage, {{2}, {3}}, {{3}}, kNaN, {"witness.original_objective"}},
      {"everything at once",
       two_stages,
       {{2}, {}},
       {{kNaN}, {3}, {3}},
       kInf,
       {"witness.states", "witness.controls", "witness.states[1]", "witness.controls[0]",
        "witness.original_objective"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrajectoryVerificationReport report =
        verify_trajectory(c.problem, witness_request(c.problem, c.states, c.controls, c.objective), tolerances());
    EXPECT_EQ(report.termination, Termination::completed);
    // The witness names the right problem, so the bindings pass; its malformed content counts
    // against feasibility and the objective instead.
    EXPECT_EQ(report.bindings, CheckStatus::numerical_pass);
    EXPECT_EQ(report.feasibility, CheckStatus::invalid_input);
    EXPECT_EQ(report.objective, CheckStatus::invalid_input);
    EXPECT_TRUE(report.residuals.empty());
    EXPECT_FALSE(report.recomputed_objective.has_value());
    // Checked with a fatal assertion because the loop indexes the diagnostics by the expected
    // count.
    ASSERT_EQ(report.diagnostics.size(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_THAT(report.diagnostics[i],
                  HasDiagnostic(Severity::invalid, c.fields[i], "wrong shape or nonfinite value"));
    }
  }
}

// Problem semantics this verifier cannot check are reported one by one as unsupported, and nothing is
// recomputed for them.
TEST(VerifyTrajectory, UnsupportedProfilesAreEachReported) {
  using Edit = void (*)(problem::ProblemDefinition&);
  // Each edit changes the definition in place before publication, so several can be stacked on one
  // problem.
  const Edit quantified_initial = [](problem::ProblemDefinition& d) {
    d.initial = problem::QuantifiedInitial{UnconstrainedDomain{1}, problem::Quantifier::existential};
  };
  const Edit finite_controls = [](problem::ProblemDefinition& d) {
    // The single action is 3, the same value as the plan's control. What makes the problem
    // unsupported is the kind of control set, not the plan.
    d.controls = problem::FiniteControls{problem::ActionCatalogue{1, {{3.0}}}};
  };
  const Edit observation_dependent = [](problem::ProblemDefinition& d) {
    d.information = problem::InformationPattern::observation_dependent;
  };
  const Edit uncertain_external = [](problem::ProblemDefinition& d) {
    // The definition holds its model through a shared pointer, so the edit works on a copy and
    // puts that in its place. The copy gains one external input, with matching matrices, and reads
    // x1 = u + w.
    auto model = std::make_shared<model::SystemModel>(*d.model);
    model->external_dimension = 1;
    model->dynamics = model::DynamicsCoefficients{{1, 1, {0.0}}, {1, 1, {1.0}}, {1, 1, {1.0}}, {0.0}};
    d.model = model;
    d.external = problem::UncertainExternal{{UnconstrainedDomain{1}}, problem::Quantifier::universal};
  };
  const Diagnostic initial{Severity::unsupported, "initial", "set-valued initial semantics are unsupported"};
  const Diagnostic controls{Severity::unsupported, "controls", "finite and mixed controls are unsupported"};
  const Diagnostic information{Severity::unsupported, "information",
                               "observation-dependent control semantics are unsupported"};
  const Diagnostic external{Severity::unsupported, "external", "uncertain external semantics are unsupported"};
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    std::vector<Diagnostic> diagnostics;
  };
  // The last case applies the edits in the opposite order to the expected diagnostics, which shows
  // that the verifier's own order decides and not the order of the changes.
  const std::vector<Case> cases = {
      {"quantified initial state", {quantified_initial}, {initial}},
      {"finite controls", {finite_controls}, {controls}},
      {"observation-dependent information", {observation_dependent}, {information}},
      {"uncertain external input", {uncertain_external}, {external}},
      {"all of them, in order",
       {uncertain_external, observation_dependent, finite_controls, quantified_initial},
       {initial, controls, information, external}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh definition for each case, so no edit leaks into the next one.
    problem::ProblemDefinition d = OneStateProblem{}.definition();
    for (const Edit edit : c.edits) edit(d);
    // Publication accepts these problems; it is the verifier that reports them as unsupported.
    const ResolvedProblem problem = publish(d);
    const TrajectoryVerificationReport report =
        verify_trajectory(problem, witness_request(problem, {{2.0}, {3.0}}, {{3.0}}, 3.0), tolerances());
    EXPECT_EQ(report.termination, Termination::completed);
    EXPECT_EQ(report.bindings, CheckStatus::numerical_pass);
    EXPECT_EQ(report.feasibility, CheckStatus::unsupported);
    EXPECT_EQ(report.objective, CheckStatus::unsupported);
    EXPECT_TRUE(report.residuals.empty());
    EXPECT_EQ(report.diagnostics, c.diagnostics);
  }
}

// Feasibility is violation when any strict residual fails, even beside an unestablished membership;
// unsupported when only a membership is unestablished; the objective is judged apart from feasibility.
TEST(VerifyTrajectory, FeasibilityAndObjectiveVerdicts) {
  const std::string no_provider = "V membership needs an admitted LP provider";
  struct Case {
    const char* name;
    OneStateProblem scalar;
    double claimed;
    CheckStatus feasibility;
    CheckStatus objective;
    std::vector<Diagnostic> diagnostics;
    std::vector<std::string> fields;
  };
  // A claim of 3.0001 misses by 1e-4, far above its tolerance of about 4e-8. The interval from 2
  // to 4 does contain 3, but without an LP method this stays unestablished and so unsupported. In
  // the third case x1 = 3 breaks x <= 2.5 by 0.5, and that outweighs the open membership. The
  // empty domain adds no residual entry, only a refuted diagnostic, and still counts as a
  // violation.
  const std::vector<Case> cases = {
      {"claimed objective off by more than the tolerance",
       {},
       3.0001,
       CheckStatus::numerical_pass,
       CheckStatus::violation,
       {},
       {"initial[0]", "controls[0].singleton[0]", "dynamics[0][0]", "objective"}},
      {"V-polyhedron state without an LP method",
       {.states = {UnconstrainedDomain{1}, v_domain(1, 2, {2.0, 4.0})}},
       3.0,
       CheckStatus::unsupported,
       CheckStatus::numerical_pass,
       {{Severity::unsupported, "states[1]", no_provider}},
       {"initial[0]", "controls[0].singleton[0]", "dynamics[0][0]", "objective"}},
      {"leaving an H-polyhedron beside an unestablished V membership",
       {.states = {v_domain(1, 1, {2.0}), h_domain(1, 1, {1.0}, {2.5})}},
       3.0,
       CheckStatus::violation,
       CheckStatus::numerical_pass,
       {{Severity::unsupported, "states[0]", no_provider}},
       {"initial[0]", "states[1].inequalities[0]", "controls[0].singleton[0]", "dynamics[0][0]", "objective"}},
      {"a state in an empty domain",
       {.states = {UnconstrainedDomain{1}, problem::EmptyDomain{1}}},
       3.0,
       CheckStatus::violation,
       CheckStatus::numerical_pass,
       {{Severity::refuted, "states[1]", "point belongs to an empty domain"}},
       {"initial[0]", "controls[0].singleton[0]", "dynamics[0][0]", "objective"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedProblem problem = publish(c.scalar);
    // No LP method is passed, which is what leaves the V memberships open.
    const TrajectoryVerificationReport report =
        verify_trajectory(problem, witness_request(problem, {{2.0}, {3.0}}, {{3.0}}, c.claimed), tolerances());
    EXPECT_EQ(report.termination, Termination::completed);
    EXPECT_EQ(report.feasibility, c.feasibility);
    EXPECT_EQ(report.objective, c.objective);
    EXPECT_EQ(report.diagnostics, c.diagnostics);
    EXPECT_EQ(fields_of(report.residuals), c.fields);
    // The objective entry comes last, so its flag must agree with the objective status.
    EXPECT_EQ(report.residuals.back().satisfied, c.objective == CheckStatus::numerical_pass);
    // The recomputed value is 3 in all four cases: neither the claim nor a failed or open
    // membership influences it.
    EXPECT_EQ(report.recomputed_objective, std::optional<double>(3.0));
  }
}

// x(k+1) = x(k) + u(k) from x0 = 2 over two free stages, terminal objective x2, with the given stage costs;
// the plan u = (1, −1) visits x = (2, 3, 2).
ResolvedProblem with_stage_costs(optimization::StageCostSpecification costs) {
  // With a = 1 the state carries over from stage to stage, unlike the default problem, and free
  // controls add no entries of their own. The costs are set on the definition before it is
  // published, since the verifier works on the published problem.
  problem::ProblemDefinition definition =
      OneStateProblem{.horizon = 2, .a = 1.0, .controls = {UnconstrainedDomain{1}, UnconstrainedDomain{1}}}
          .definition();
  definition.stage_cost = std::move(costs);
  return publish(definition);
}

// The value is ½·q·x² + s·x·u + ½·r·u² + lq·x + lr·u + c: the two squares are halved and the cross
// term is not. For (2, 1, 4, 1, 0, 1) at x = 2 and u = 1 this is 4 + 2 + 2 + 2 + 1 = 11.
optimization::QuadraticStageCost scalar_cost(double q, double s, double r, double lq, double lr, double c) {
  return optimization::QuadraticStageCost{{1, 1, {q}}, {1, 1, {s}}, {1, 1, {r}}, {lq}, {lr}, c};
}

// Hand-computed totals: Σ ℓₖ(xₖ, uₖ) + x2, with the stage costs reported one by one and the terminal value
// beside them; a claim of the terminal objective alone is refuted, and no residual entry is added.
TEST(VerifyTrajectory, StageCostsEnterTheObjective) {
  struct Case {
    const char* name;
    optimization::StageCostSpecification costs;
    std::vector<double> stage_costs;
  };
  // ½·2x² + x·1·u + ½·4u² + x + 1 = x² + xu + 2u² + x + 1.
  const optimization::StageCost with_cross = scalar_cost(2, 1, 4, 1, 0, 1);
  // Stage 0 is evaluated at (x, u) = (2, 1) and stage 1 at (3, -1). The first row gives 11 and 12,
  // and with the terminal value 2 a total of 25. A single cost applies to both stages, while a
  // vector supplies one per stage.
  const Case cases[] = {
      {"time-invariant quadratic with S", with_cross, {4 + 2 + 2 + 2 + 1, 9 - 3 + 2 + 3 + 1}},
      {"time-invariant quadratic without S", scalar_cost(2, 0, 4, 1, 0, 1), {4 + 2 + 2 + 1, 9 + 2 + 3 + 1}},
      // ½(x − refₖ)² with ref = (1, 5), expanded.
      {"time-varying tracking",
       std::vector<optimization::StageCost>{scalar_cost(1, 0, 0, -1, 0, 0.5), scalar_cost(1, 0, 0, -5, 0, 12.5)},
       {0.5, 2}},
      {"linear only", optimization::StageCost{optimization::LinearStageCost{{1}, {-2}, 0.5}}, {2 - 2 + 0.5, 3 + 2 + 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedProblem problem = with_stage_costs(c.costs);
    const double total = c.stage_costs[0] + c.stage_costs[1] + 2.0;
    // The plan is the same for every call and only the claimed objective varies, so a change of
    // verdict comes from the claim alone.
    const auto plan = [&](double claimed) {
      return verify_trajectory(problem, witness_request(problem, {{2}, {3}, {2}}, {{1}, {-1}}, claimed), tolerances());
    };
    const TrajectoryVerificationReport report = plan(total);
    EXPECT_EQ(report.termination, Termination::completed);
    EXPECT_EQ(report.feasibility, CheckStatus::numerical_pass);
    EXPECT_EQ(report.objective, CheckStatus::numerical_pass);
    EXPECT_EQ(report.recomputed_objective, std::optional<double>(total));
    EXPECT_EQ(report.recomputed_stage_costs, c.stage_costs);
    EXPECT_EQ(report.recomputed_terminal_objective, std::optional<double>(2.0));
    // The controls and states are free here, so the list holds the initial state, two dynamics
    // rows and the objective. Stage costs are reported in their own member, not as entries.
    EXPECT_EQ(fields_of(report.residuals),
              (std::vector<std::string>{"initial[0]", "dynamics[0][0]", "dynamics[1][0]", "objective"}));
    // The claim equals the recomputed total, so the violation is 0 and the scale is the total
    // itself.
    expect_entries({report.residuals.back()}, {{"objective", 0.0, total}});
    // The separate function must return the same total from the report's copy of the plan as the
    // verification recorded.
    EXPECT_EQ(recompute_objective(*problem, report.request.witness.states, report.request.witness.controls),
              std::optional<double>(total));

    // The claim of 2 is the terminal value x2 by itself. Every total in the table is larger by
    // well over the tolerance, so the claim must fail while the plan remains feasible.
    const TrajectoryVerificationReport terminal_only = plan(2.0);
    EXPECT_EQ(terminal_only.feasibility, CheckStatus::numerical_pass);
    EXPECT_EQ(terminal_only.objective, CheckStatus::violation);
  }

  // Without stage costs the total is the terminal objective itself.
  const ResolvedProblem plain = publish(OneStateProblem{});
  const TrajectoryVerificationReport report =
      verify_trajectory(plain, witness_request(plain, {{2.0}, {3.0}}, {{3.0}}, 3.0), tolerances());
  EXPECT_TRUE(report.recomputed_stage_costs.empty());
  EXPECT_EQ(report.recomputed_terminal_objective, std::optional<double>(3.0));
  EXPECT_EQ(report.recomputed_objective, std::optional<double>(3.0));
}

// The total is ((ℓ₀ + ℓ₁) + φ) in binary64, the stage costs in stage order and the terminal value last: costs
// whose other sums round differently (the terminal value first, the last two first, or the exact sum).
TEST(VerifyTrajectory, StageCostsAreSummedInStageOrderThenTheTerminalValue) {
  struct Case {
    const char* name;
    double first;
    double second;
    double total;  // with φ = x₂ = 2
  };
  // Doubles just above 2 lie 2^-51 apart, so 2 + 2^-52 is a tie that rounds back to 2, while 2^-52
  // + 2^-52 = 2^-51 survives when it is added to 2 afterwards. Doubles just below 4 in magnitude
  // have the same spacing, so -4 + 2^-52 is a tie that rounds to -4.
  const Case cases[] = {
      // (2 + 2^-52) + 2^-52 and 2^-52 + (2^-52 + 2) are 2.
      {"two half ulps of the terminal value", 0x1p-52, 0x1p-52, 2 + 0x1p-51},
      // −4 + 2^-52 rounds to −4; the exact total and (2 − 4) + 2^-52 are −2 + 2^-52.
      {"a stage sum that rounds before the terminal value", -4.0, 0x1p-52, -2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With zero weights the state and control drop out, so each stage cost is exactly its constant
    // and the sums are under full control.
    const ResolvedProblem problem = with_stage_costs(std::vector<optimization::StageCost>{
        optimization::LinearStageCost{{0}, {0}, c.first}, optimization::LinearStageCost{{0}, {0}, c.second}});
    const TrajectoryVerificationReport report =
        verify_trajectory(problem, witness_request(problem, {{2}, {3}, {2}}, {{1}, {-1}}, c.total), tolerances());
    EXPECT_EQ(report.recomputed_stage_costs, (std::vector<double>{c.first, c.second}));
    // This exact comparison is what tells the summation orders apart. The orders differ by at most
    // about 2^-51, far below the tolerance, so the objective status would pass with any of them.
    EXPECT_EQ(report.recomputed_objective, std::optional<double>(c.total));
    EXPECT_EQ(report.objective, CheckStatus::numerical_pass);
    EXPECT_EQ(recompute_objective(*problem, report.request.witness.states, report.request.witness.controls),
              std::optional<double>(c.total));
  }
}

// A stage cost that cannot be evaluated, or a sum of stage costs that overflows, ends verification as the
// terminal objective's failure does; the stage costs computed before stay in the report.
TEST(VerifyTrajectory, StageCostFailuresStopAsTheObjectivesDo) {
  // The last member counts the stage costs that were finite and recorded before the failure.
  struct Case {
    const char* name;
    optimization::StageCost cost;
    std::vector<std::vector<double>> states;
    std::vector<std::vector<double>> controls;
    std::size_t stage_costs_kept;
  };
  // In the first case stage 0 costs ½·2² = 2 and is kept, while ½·(1e200)² overflows at stage 1,
  // so one cost remains. In the second both costs are 1e308 and finite, so two remain, but their
  // sum of 2e308 exceeds the largest double, which is near 1.8e308.
  const Case cases[] = {
      {"a stage cost overflows", scalar_cost(1, 0, 0, 0, 0, 0), {{2}, {1e200}, {1e200}}, {{1}, {-1}}, 1},
      {"the sum of stage costs overflows", scalar_cost(0, 0, 0, 0, 0, 1e308), {{2}, {3}, {2}}, {{1}, {-1}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedProblem problem = with_stage_costs(c.cost);
    const TrajectoryVerificationReport report =
        verify_trajectory(problem, witness_request(problem, c.states, c.controls, 0.0), tolerances());
    EXPECT_EQ(report.termination, Termination::numerical_failure);
    EXPECT_EQ(report.objective, CheckStatus::not_checked);
    // Feasibility stays open although the first plan plainly breaks the dynamics, since 2 + 1 is
    // not 1e200: a stopped run gives no verdict.
    EXPECT_EQ(report.feasibility, CheckStatus::not_checked);
    EXPECT_FALSE(report.recomputed_objective.has_value());
    EXPECT_EQ(report.recomputed_stage_costs.size(), c.stage_costs_kept);
    // Guards the call to back() on the next line, which needs a nonempty list.
    ASSERT_FALSE(report.diagnostics.empty());
    EXPECT_EQ(report.diagnostics.back(),
              (Diagnostic{Severity::unsupported, "verification", "original objective evaluation failed"}));
    // An evaluation that fails yields no value at all, not an infinity.
    EXPECT_EQ(recompute_objective(*problem, report.request.witness.states, report.request.witness.controls),
              std::nullopt);
  }
  // Wrong counts, or a state and a control whose lengths only add up to n + m, give no value.
  const ResolvedProblem problem = with_stage_costs(scalar_cost(1, 0, 0, 0, 0, 0));
  using Rows = std::vector<std::vector<double>>;
  // Two stages need three states and two controls, so these lists are each one short.
  EXPECT_EQ(recompute_objective(*problem, VectorSequence(Rows{{2}, {3}}), VectorSequence(Rows{{1}})), std::nullopt);
  // The first state has length 2 and the first control length 0. Together they hold 2 numbers,
  // just like a proper pair of lengths 1 and 1, so checking the combined length would let them
  // through.
  EXPECT_EQ(recompute_objective(*problem, VectorSequence(Rows{{2, 1}, {3}, {2}}), VectorSequence(Rows{{}, {-1}})),
            std::nullopt);
}

// A fixed monotonic clock for deadline checks.
Clock::time_point g_now = Clock::time_point{} + std::chrono::hours(1);
// Returns the same reading on each call, so how long a test takes has no influence on whether a
// deadline has passed. It is handed over as a plain function pointer and therefore reads the
// reading from a namespace-level variable.
Clock::time_point fixed_clock() { return g_now; }

// Every stop keeps what was recorded before it, sets its termination, leaves the open statuses unchecked
// and ends the diagnostics with its own "verification" notice.
TEST(VerifyTrajectory, StopsKeepEverythingRecordedBeforeThem) {
  const ResolvedProblem report_problem = publish(OneStateProblem{});
  const TrajectoryVerificationRequest report_request = witness_request(report_problem, {{2.0}, {3.0}}, {{3.0}}, 3.0);
  // Freeing the control allows huge values in the plan, and it removes the controls entry from the
  // expected fields.
  const OneStateProblem free_control{.controls = {UnconstrainedDomain{1}}};

  struct Case {
    std::string name;
    TrajectoryVerificationReport report;
    Termination termination;
    const char* message;
    std::vector<std::string> fields;
    // True when the objective was evaluated before the run stopped, so the report holds its value
    // although no verdict was reached.
    bool recomputed = false;
  };
  // Each block below runs its own verification and stores the finished report. The loop at the end
  // then checks what all stops have in common.
  std::vector<Case> cases;

  {
    auto model = std::make_shared<model::SystemModel>();
    model->state_dimension = 2;
    model->input_dimension = 1;
    // Both next coordinates equal the control, so u = 1 leads to (1, 1) and an objective of 2. The
    // external matrix has two rows and no columns because there is no external input.
    model->dynamics = model::DynamicsCoefficients{{2, 2, {0, 0, 0, 0}}, {2, 1, {1, 1}}, {2, 0, {}}, {0, 0}};
    problem::ProblemDefinition d;
    d.name = "two-initial-coordinates";
    d.model = model;
    d.state_times = {0.0, 1.0};
    d.initial = KnownInitial{{1.0, 2.0}};
    d.controls = ContinuousControls{{UnconstrainedDomain{1}}};
    d.states = {UnconstrainedDomain{2}, UnconstrainedDomain{2}};
    d.objective = optimization::LinearObjective{{1.0, 1.0}, 0.0};
    const ResolvedProblem two = publish(d);
    TrajectoryVerificationRequest request = witness_request(two, {{1.0, 2.0}, {1.0, 1.0}}, {{1.0}}, 2.0);
    // The initial state needs two entries. The first uses up the limit and stays in the report,
    // and the second stops the run.
    request.residual_limit = 1;
    cases.push_back({"residual limit 1 with two initial coordinates", verify_trajectory(two, request, tolerances()),
                     Termination::resource_limit, "residual count limit reached", {"initial[0]"}});
  }
  {
    TrajectoryVerificationRequest request = report_request;
    // With no entry allowed, the run stops at the first residual. The bindings come before that
    // and have already passed.
    request.residual_limit = 0;
    cases.push_back({"residual limit 0", verify_trajectory(report_problem, request, tolerances()),
                     Termination::resource_limit, "residual count limit reached", {}});
  }
  {
    std::stop_source source;
    // The stop is requested before the call, so the cancellation is observed before any residual
    // is recorded.
    source.request_stop();
    RunControl control = tolerances();
    control.stop = source.get_token();
    cases.push_back({"stop requested before the call", verify_trajectory(report_problem, report_request, control),
                     Termination::cancelled, "cancellation observed", {}});
    // The same control still holds the requested stop, now beside a deadline that lies a second in
    // the past. Cancellation must be the reported reason.
    control.deadline = g_now - std::chrono::seconds(1);
    cases.push_back({"stop requested and deadline passed",
                     detail::verify_trajectory_with_clock(report_problem, report_request, control, nullptr, &fixed_clock),
                     Termination::cancelled, "cancellation observed", {}});
  }
  {
    RunControl control = tolerances();
    // The boundary counts as passed: a clock reading equal to the deadline already stops the run.
    control.deadline = g_now;
    cases.push_back({"deadline equal to the clock reading",
                     detail::verify_trajectory_with_clock(report_problem, report_request, control, nullptr, &fixed_clock),
                     Termination::resource_limit, "deadline observed", {}});
  }
  {
    // The product 1e300·1e300 would be 1e600, beyond the range of double. The initial state and
    // the control are compared before the dynamics, so their entries remain.
    const ResolvedProblem p = publish(OneStateProblem{.a = 1e300, .initial = 1e300});
    cases.push_back({"dynamics product overflows",
                     verify_trajectory(p, witness_request(p, {{1e300}, {3.0}}, {{3.0}}, 3.0), tolerances()),
                     Termination::numerical_failure, "nonfinite verification arithmetic",
                     {"initial[0]", "controls[0].singleton[0]"}});
  }
  {
    // The product 1e-200·1e-200 would be 1e-400, below the smallest positive double of about
    // 4.9e-324. It turns into zero although both factors are nonzero, and this is treated as a
    // failure instead of being carried on as 0.
    const ResolvedProblem p = publish(OneStateProblem{.a = 1e-200, .initial = 1e-200});
    cases.push_back({"dynamics product underflows to zero",
                     verify_trajectory(p, witness_request(p, {{1e-200}, {3.0}}, {{3.0}}, 3.0), tolerances()),
                     Termination::numerical_failure, "nonzero product underflow",
                     {"initial[0]", "controls[0].singleton[0]"}});
  }
  {
    // The stated x1 = 1.7e308 and the computed u = -1.7e308 are both finite, but their difference
    // of 3.4e308 is not.
    const ResolvedProblem p = publish(free_control);
    cases.push_back({"dynamics difference overflows",
                     verify_trajectory(p, witness_request(p, {{2.0}, {1.7e308}}, {{-1.7e308}}, 3.0), tolerances()),
                     Termination::numerical_failure, "nonfinite verification arithmetic", {"initial[0]"}});
  }
  {
    OneStateProblem scalar = free_control;
    // One row over z = (x0, x1, u0) reading u0, with a lower bound far above it.
    scalar.temporal = problem::TemporalConstraints{numeric::CsrMatrix{1, 3, {0, 1}, {2}, {1.0}},
                                                 {Interval{1.7e308, std::nullopt}}};
    // The plan keeps x1 = u, so the dynamics entry is recorded. The row then has the value
    // -1.7e308 against a bound of 1.7e308, and it is this subtraction that overflows.
    const ResolvedProblem p = publish(scalar);
    cases.push_back({"temporal difference overflows",
                     verify_trajectory(p, witness_request(p, {{2.0}, {-1.7e308}}, {{-1.7e308}}, 3.0), tolerances()),
                     Termination::numerical_failure, "nonfinite verification arithmetic",
                     {"initial[0]", "dynamics[0][0]"}});
  }
  {
    OneStateProblem scalar = free_control;
    // The weight times the final state is 1e300·1e10 = 1e310, which overflows, while the dynamics
    // hold with x1 = u = 1e10.
    scalar.objective_weight = 1e300;
    const ResolvedProblem p = publish(scalar);
    cases.push_back({"objective cannot be evaluated",
                     verify_trajectory(p, witness_request(p, {{2.0}, {1e10}}, {{1e10}}, 3.0), tolerances()),
                     Termination::numerical_failure, "original objective evaluation failed",
                     {"initial[0]", "dynamics[0][0]"}});
  }
  {
    // Here the objective itself is finite at 1.7e308 and is kept in the report. Subtracting the
    // claim of -1.7e308 overflows, so there is no objective entry.
    const ResolvedProblem p = publish(free_control);
    cases.push_back({"objective difference overflows",
                     verify_trajectory(p, witness_request(p, {{2.0}, {1.7e308}}, {{1.7e308}}, -1.7e308), tolerances()),
                     Termination::numerical_failure, "nonfinite verification arithmetic",
                     {"initial[0]", "dynamics[0][0]"}, true});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrajectoryVerificationReport& report = c.report;
    EXPECT_EQ(report.termination, c.termination);
    EXPECT_EQ(report.bindings, CheckStatus::numerical_pass);
    EXPECT_EQ(report.feasibility, CheckStatus::not_checked);
    EXPECT_EQ(report.objective, CheckStatus::not_checked);
    EXPECT_EQ(fields_of(report.residuals), c.fields);
    EXPECT_EQ(report.recomputed_objective.has_value(), c.recomputed);
    // ElementsAre also fixes the count: the stop notice is the sole diagnostic in these cases.
    EXPECT_THAT(report.diagnostics,
                ::testing::ElementsAre(HasDiagnostic(Severity::unsupported, "verification", c.message)));
  }
}

// A deadline one tick after the clock reading has not passed.
TEST(VerifyTrajectory, DeadlineAfterTheClockReadingDoesNotStop) {
  const ResolvedProblem problem = publish(OneStateProblem{});
  RunControl control = tolerances();
  // Together with the earlier case of a deadline equal to the reading, this pins the boundary to a
  // single tick.
  control.deadline = g_now + Clock::duration(1);
  const TrajectoryVerificationReport report = detail::verify_trajectory_with_clock(
      problem, witness_request(problem, {{2.0}, {3.0}}, {{3.0}}, 3.0), control, nullptr, &fixed_clock);
  EXPECT_EQ(report.termination, Termination::completed);
  EXPECT_EQ(report.feasibility, CheckStatus::numerical_pass);
  EXPECT_EQ(report.residuals.size(), 4u);
}

// A null problem is a programming error, not a finding.
TEST(VerifyTrajectory, NullProblemThrows) {
  // Both overloads, the one taking a request and the one taking a bare witness, must refuse a null
  // problem in the same way.
  EXPECT_THROW((void)verify_trajectory(nullptr, TrajectoryVerificationRequest{}, tolerances()), std::invalid_argument);
  EXPECT_THROW((void)verify_trajectory(nullptr, TrajectoryWitness{}, tolerances()), std::invalid_argument);
}

// A request and a report start with the defaults their headers state, however they are made.
TEST(VerifyTrajectory, RequestsAndReportsStartAtTheirDefaults) {
  // Nothing is verified with this witness, so its identity does not need to belong to a real
  // problem.
  const TrajectoryWitness witness{"qel.problem.v1.sha256:00", {{2.0}, {3.0}}, {{3.0}}, 3.0};
  // Covers a request made from nothing and one made from a witness: the constructor that takes a
  // witness must leave the other members at the same defaults.
  for (const TrajectoryVerificationRequest& request :
       {TrajectoryVerificationRequest{}, TrajectoryVerificationRequest(witness)}) {
    EXPECT_EQ(request.assurance, evidence::Assurance::numerical);
    EXPECT_FALSE(request.outcome.has_value());
    EXPECT_FALSE(request.family.has_value());
    EXPECT_FALSE(request.bounds_lower.has_value());
    EXPECT_FALSE(request.bounds_upper.has_value());
    EXPECT_TRUE(request.backend_bounds.empty());
    EXPECT_EQ(request.residual_limit, 1000000u);
    EXPECT_EQ(request.membership_query_limit, 1000u);
    EXPECT_FALSE(request.expected_synthesis.has_value());
  }
  EXPECT_EQ(TrajectoryVerificationRequest(witness).witness, witness);
  EXPECT_EQ(TrajectoryVerificationRequest{}.witness, TrajectoryWitness{});

  // A fresh report already says completed, but the three statuses that decide the verdict say
  // not_checked, so termination alone must not be read as success.
  const TrajectoryVerificationReport report;
  EXPECT_TRUE(report.problem_identity.empty());
  EXPECT_EQ(report.method_identity, "qel.trajectory.original");
  EXPECT_EQ(report.method_version, "1");
  EXPECT_EQ(report.termination, Termination::completed);
  EXPECT_EQ(report.bindings, CheckStatus::not_checked);
  EXPECT_EQ(report.feasibility, CheckStatus::not_checked);
  EXPECT_EQ(report.objective, CheckStatus::not_checked);
  EXPECT_EQ(report.optimality, CheckStatus::unsupported);
  EXPECT_EQ(report.completeness, CheckStatus::unsupported);
  EXPECT_EQ(report.validated, CheckStatus::unsupported);
  EXPECT_FALSE(report.recomputed_objective.has_value());
  EXPECT_TRUE(report.residuals.empty());
  EXPECT_TRUE(report.lp_attempts.empty());
  EXPECT_TRUE(report.diagnostics.empty());
}

// Verifying a witness gives the report of the request that holds a copy of it: the same entries, statuses,
// diagnostics and copied request, on passing, failing, malformed and stopped verifications alike.
TEST(VerifyTrajectory, AWitnessVerifiesAsTheRequestHoldingIt) {
  const ResolvedProblem problem = publish(OneStateProblem{});
  std::stop_source source;
  // Requested before any run, so the last case below stops at its first check.
  source.request_stop();
  RunControl stopped = tolerances();
  stopped.stop = source.get_token();
  struct Case {
    const char* name;
    TrajectoryWitness witness;
    RunControl control;
  };
  // The rows cover a pass, failures of feasibility and of the claim, and the early ends: a witness
  // with an infinite state and no controls, a foreign identity, a negative tolerance and a
  // requested stop.
  const Case cases[] = {
      {"valid plan", {problem->identity(), {{2.0}, {3.0}}, {{3.0}}, 3.0}, tolerances()},
      {"invalid plan", {problem->identity(), {{2.0}, {3.0}}, {{5.0}}, 3.0}, tolerances()},
      {"claimed objective off", {problem->identity(), {{2.0}, {3.0}}, {{3.0}}, 4.0}, tolerances()},
      {"malformed witness", {problem->identity(), {{2.0}, {kInf}}, {}, 3.0}, tolerances()},
      {"another problem", {"qel.problem.v1.sha256:00", {{2.0}, {3.0}}, {{3.0}}, 3.0}, tolerances()},
      {"bad tolerances", {problem->identity(), {{2.0}, {3.0}}, {{3.0}}, 3.0}, tolerances(-1e-9)},
      {"stop requested", {problem->identity(), {{2.0}, {3.0}}, {{3.0}}, 3.0}, stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrajectoryVerificationRequest request(c.witness);
    // This explicit request supplies the expected report, and the call with the bare witness has
    // to match it member by member.
    const TrajectoryVerificationReport expected = verify_trajectory(problem, request, c.control);
    const TrajectoryVerificationReport report = verify_trajectory(problem, c.witness, c.control);
    EXPECT_EQ(report.problem_identity, expected.problem_identity);
    EXPECT_EQ(report.request.witness, c.witness);
    EXPECT_EQ(report.request.residual_limit, expected.request.residual_limit);
    EXPECT_EQ(report.request.membership_query_limit, expected.request.membership_query_limit);
    EXPECT_EQ(report.absolute_tolerance, expected.absolute_tolerance);
    EXPECT_EQ(report.relative_tolerance, expected.relative_tolerance);
    EXPECT_EQ(report.termination, expected.termination);
    EXPECT_EQ(report.bindings, expected.bindings);
    EXPECT_EQ(report.feasibility, expected.feasibility);
    EXPECT_EQ(report.objective, expected.objective);
    EXPECT_EQ(report.recomputed_objective, expected.recomputed_objective);
    EXPECT_EQ(report.residuals, expected.residuals);
    EXPECT_EQ(report.diagnostics, expected.diagnostics);
    EXPECT_TRUE(report.lp_attempts.empty());
  }
}

// An LP method whose workspace does what the test says, counting its runs.
struct LPScript {
  // With wait_for_stop the workspace also ends in a refusal once the stop has arrived; it never
  // produces a solution.
  enum class Mode { refuse, solve_first_vertex, wait_for_stop };
  Mode mode = Mode::refuse;
  // Atomic because the tests read the count without taking the mutex.
  std::atomic<int> runs{0};
  std::mutex mutex;
  // The _any variant is needed because its wait accepts a stop token, which the plain
  // condition_variable does not offer. It is used in both directions: it announces that a run has
  // begun, and the waiting run itself blocks on it.
  std::condition_variable_any started;
};

// One value serves both as the output the method offers and as the output admission asks for, so
// the two cannot drift apart.
const registry::OutputSpec kLPOutput{"qel.lp.result", 0, std::nullopt, std::nullopt, std::nullopt};
// Kept as a named constant because the cancellation test expects this exact diagnostic in the
// report.
const Diagnostic kRefusal{Severity::unsupported, "lp.method", "refused by the test method"};

// Keeps a reference to the script, so the script has to live longer than the workspaces that use
// it.
class ScriptedLPWorkspace final : public LPWorkspace {
 public:
  explicit ScriptedLPWorkspace(LPScript& script) : script_(script) {}

 private:
  // Counts the run and announces it, waits for a stop if the script says so, and then either
  // refuses or returns a fixed solution. The program supplies only its identities and its number
  // of variables; nothing is actually solved.
  LPQueryResult run(const std::shared_ptr<const lp::LinearProgram>& program, const RunControl& control) override {
    {
      // The count changes and the notification goes out while the mutex is held. A thread that
      // tests the count under the same mutex before it sleeps therefore cannot miss the
      // announcement.
      std::unique_lock lock(script_.mutex);
      script_.runs.fetch_add(1);
      script_.started.notify_all();
      // The wait releases the mutex while it blocks, which lets the other thread take it and see
      // the count. The predicate is always false, so a notification cannot end the wait; the stop
      // token has to.
      if (script_.mode == LPScript::Mode::wait_for_stop) {
        // Blocks until another thread requests the stop; no clock is involved.
        script_.started.wait(lock, control.stop, [] { return false; });
      }
    }
    // The waiting mode arrives here after its stop and refuses too, so a cancelled run still
    // leaves a refused attempt in the log.
    if (script_.mode != LPScript::Mode::solve_first_vertex) return std::vector<Diagnostic>{kRefusal};
    lp::LPResult result;
    // The claim repeats the identities of the program that was passed in, so the answer is tied to
    // this very query.
    result.claim = lp::OutcomeClaim{program->problem_id(), program->program_id(), lp::LPOutcome::solved,
                                    evidence::NumericalCheck{1e-9, 1e-9, 0.0, "test.lp"}, {}};
    // One weight per variable, with all the weight on the first, describes the first vertex
    // itself. For the vertices 3 and 9 this is 1·3 + 0·9 = 3. The program must have at least one
    // variable for the next line to be valid.
    std::vector<double> weights(program->variables().size(), 0.0);
    weights[0] = 1.0;
    result.candidate = std::move(weights);
    return result;
  }

  LPScript& script_;
};

// Registers a method that accepts every program and whose workspaces all report to the same
// script. If admission refuses the registration, the final std::get throws and the test fails
// there.
std::shared_ptr<const registry::AdmittedMethod> admit(LPScript& script) {
  registry::Registration<registry::LPPort> r;
  r.method_id = "test.lp";
  r.version = "1";
  r.capability = [](const lp::LinearProgram&, const registry::Requirements&) -> registry::CapabilityAnswer {
    return registry::Offer{kLPOutput};
  };
  // Captures the script by reference, so it must still exist whenever the admitted method makes or
  // runs a workspace.
  r.factory = [&script](const lp::LinearProgram&) -> std::unique_ptr<LPWorkspace> {
    return std::make_unique<ScriptedLPWorkspace>(script);
  };
  registry::AdmissionResult admitted =
      registry::admit_lp_method(std::move(r), registry::Requirements{0, kLPOutput, false},
                                registry::MethodSubject{"lp", "test.lp", std::nullopt, std::pair{"test.lp", "1"}});
  return std::get<std::shared_ptr<const registry::AdmittedMethod>>(admitted);
}

// With an admitted method, V memberships go through it and every attempt lands in the report; a confirmed
// witness makes the trajectory feasible, a refusal leaves it unsupported.
TEST(VerifyTrajectory, CopiesTheLPAttemptLog) {
  // The first vertices are 2 and 3, exactly the states of the plan, so an answer naming the first
  // vertex confirms both memberships.
  const ResolvedProblem problem =
      publish(OneStateProblem{.states = {v_domain(1, 1, {2.0}), v_domain(1, 2, {3.0, 9.0})}});
  const TrajectoryVerificationRequest request = witness_request(problem, {{2.0}, {3.0}}, {{3.0}}, 3.0);
  struct Case {
    const char* name;
    LPScript::Mode mode;
    CheckStatus feasibility;
    registry::LPAttemptKind kind;
    std::size_t diagnostics;
  };
  // A refusal leaves two diagnostics per membership, the method's own and the one saying that the
  // query was rejected, which makes 4 for two states.
  const Case cases[] = {
      {"solved", LPScript::Mode::solve_first_vertex, CheckStatus::numerical_pass, registry::LPAttemptKind::completed,
       0},
      {"refused", LPScript::Mode::refuse, CheckStatus::unsupported, registry::LPAttemptKind::provider_refused, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script per case starts the run count at zero, and it outlives the method admitted from
    // it below.
    LPScript script;
    script.mode = c.mode;
    const TrajectoryVerificationReport report = verify_trajectory(problem, request, tolerances(), admit(script));
    EXPECT_EQ(report.termination, Termination::completed);
    EXPECT_EQ(report.feasibility, c.feasibility);
    // One run for each of the two V domains; the control's singleton is compared directly and
    // needs none.
    EXPECT_EQ(script.runs.load(), 2);
    ASSERT_EQ(report.lp_attempts.size(), 2u);
    EXPECT_EQ(registry::attempt_kind(report.lp_attempts[0]), c.kind);
    EXPECT_EQ(registry::attempt_kind(report.lp_attempts[1]), c.kind);
    EXPECT_EQ(report.diagnostics.size(), c.diagnostics);
  }
}

// The request's membership query limit reaches the membership checks.
TEST(VerifyTrajectory, MembershipQueryLimitStops) {
  const ResolvedProblem problem = publish(OneStateProblem{.states = {v_domain(1, 1, {2.0}), UnconstrainedDomain{1}}});
  TrajectoryVerificationRequest request = witness_request(problem, {{2.0}, {3.0}}, {{3.0}}, 3.0);
  // With no query allowed, the first V domain already stops the run, before the method is called.
  request.membership_query_limit = 0;
  LPScript script;
  const TrajectoryVerificationReport report = verify_trajectory(problem, request, tolerances(), admit(script));
  EXPECT_EQ(report.termination, Termination::resource_limit);
  // The initial state is compared before the membership of states[0], so its entry is all that was
  // recorded.
  EXPECT_EQ(fields_of(report.residuals), std::vector<std::string>{"initial[0]"});
  EXPECT_THAT(report.diagnostics, ::testing::ElementsAre(HasDiagnostic(Severity::unsupported, "verification",
                                                                     "membership query count limit reached")));
  EXPECT_TRUE(report.lp_attempts.empty());
  EXPECT_EQ(script.runs.load(), 0);
}

// A stop requested from another thread while a long verification runs ends it with cancelled: everything
// recorded before the stop stays, the attempt log is copied, and the cancellation notice comes last.
TEST(VerifyTrajectory, StopFromAnotherThreadCancelsALongVerification) {
  constexpr std::size_t kHorizon = 2000;
  constexpr std::size_t kBlockingStage = 700;
  // The control list is emptied here so that the default one-stage entry is gone, and it is then
  // filled with one free domain per stage.
  OneStateProblem scalar{.horizon = kHorizon, .a = 1.0, .initial = 0.0, .controls = {}};
  scalar.controls.assign(kHorizon, UnconstrainedDomain{1});
  // There is one more state than there are stages, hence the inclusive bound. Every domain but one
  // is x <= 1 and adds a single entry; the one at index 700 needs the LP method and is where the
  // run will block.
  for (std::size_t k = 0; k <= kHorizon; ++k) {
    scalar.states.push_back(k == kBlockingStage ? v_domain(1, 1, {0.0}) : h_domain(1, 1, {1.0}, {1.0}));
  }
  const ResolvedProblem problem = publish(scalar);
  // The all-zero plan satisfies x(k+1) = x(k) + u(k) and stays within every domain, so nothing but
  // the stop can end this run early.
  const TrajectoryVerificationRequest request = witness_request(
      problem, std::vector<std::vector<double>>(kHorizon + 1, {0.0}),
      std::vector<std::vector<double>>(kHorizon, {0.0}), 0.0);

  // Declared before the thread that uses it. Locals are destroyed in reverse order and a jthread
  // joins on destruction, so the script is still there if the test leaves early.
  LPScript script;
  script.mode = LPScript::Mode::wait_for_stop;
  std::stop_source source;
  RunControl control = tolerances();
  control.stop = source.get_token();

  // The second thread waits until the method has been reached, then requests the stop.
  std::jthread stopper([&] {
    std::unique_lock lock(script.mutex);
    // The predicate covers both orders of events: if the run has already begun before this thread
    // gets the mutex, the wait returns at once.
    script.started.wait(lock, [&] { return script.runs.load() > 0; });
    // The blocked run has to take this mutex again before its wait can return, so it is released
    // before the stop is requested.
    lock.unlock();
    source.request_stop();
  });
  // Runs on this thread and stays blocked inside the LP method until the other thread requests the
  // stop.
  const TrajectoryVerificationReport report = verify_trajectory(problem, request, control, admit(script));
  stopper.join();

  EXPECT_EQ(report.termination, Termination::cancelled);
  EXPECT_EQ(report.feasibility, CheckStatus::not_checked);
  EXPECT_EQ(report.objective, CheckStatus::not_checked);
  // One entry for the initial state and one for each of the states 0 to 699 make 701. State 700
  // has a V domain and adds no entry, so the last field belongs to state 699.
  ASSERT_EQ(report.residuals.size(), 1 + kBlockingStage);
  EXPECT_EQ(report.residuals.front().field, "initial[0]");
  EXPECT_EQ(report.residuals.back().field, "states[699].inequalities[0]");
  // The refusal returned after the stop is recorded first, followed by the membership it leaves
  // open, and then the cancellation is observed.
  EXPECT_THAT(report.diagnostics,
              ::testing::ElementsAre(kRefusal,
                                   HasDiagnostic(Severity::unsupported, "states[700]",
                                                 "membership provider rejected the concrete query"),
                                   HasDiagnostic(Severity::unsupported, "verification", "cancellation observed")));
  ASSERT_EQ(report.lp_attempts.size(), 1u);
  EXPECT_EQ(registry::attempt_kind(report.lp_attempts[0]), registry::LPAttemptKind::provider_refused);
}

}  // namespace
}  // namespace qel::verification
