#include "qel/verification/internal/validated.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/core/interval.h"
#include "qel/lp/linear_program.h"
#include "qel/lp/lp_result.h"
#include "qel/optimization/objective.h"
#include "qel/problem/components.h"
#include "qel/problem/one_state_problem.h"
#include "qel/problem/publication.h"
#include "qel/registry/lp_query_runner.h"
#include "qel/sets/native_set.h"
#include "qel/testing/builders.h"
#include "qel/testing/trajectory_oracle.h"
#include "qel/testing/values.h"
#include "qel/verification/trajectory.h"

namespace qel::verification {
namespace {

using problem::FixedPoint;
using problem::OneStateProblem;
using problem::ResolvedProblem;
using problem::SetDomain;
using problem::StageDomain;
using problem::UnconstrainedDomain;
using qel::testing::dense;
using qel::testing::unwrap;
using qel::testing::vec;
using ::testing::ElementsAre;

using Points = std::vector<std::vector<double>>;

ResolvedProblem publish(const problem::ProblemDefinition& definition) {
  const problem::PublicationRequest request{problem::UncertaintyStructure::stage_product,
                                            {evidence::Assurance::numerical, 1e-8, 1e-8},
                                            {}};
  problem::PublicationResult published = problem::publish(definition, request);
  if (!std::holds_alternative<ResolvedProblem>(published)) throw std::runtime_error("test problem refused");
  return std::get<ResolvedProblem>(published);
}

StageDomain h_domain(std::vector<double> a, std::vector<double> b, std::vector<double> e = {},
                     std::vector<double> f = {}) {
  sets::HPolyhedron h{dense(a.size(), 1, a), vec(b), dense(e.size(), 1, e), vec(f)};
  return SetDomain{sets::handle(unwrap(sets::make_h_polyhedron({"test.h", 1, {}}, std::move(h))))};
}

StageDomain singleton_domain(double x) {
  return SetDomain{sets::handle(unwrap(sets::make_singleton({"test.point", 1, {}}, vec({x}))))};
}

StageDomain v_domain(std::size_t n, std::size_t vertices, std::vector<double> v) {
  sets::VPolyhedron p{dense(vertices, n, std::move(v)), dense(0, n, {})};
  return SetDomain{sets::handle(unwrap(sets::make_v_polyhedron({"test.v", n, {}}, std::move(p))))};
}

TrajectoryVerificationRequest request_for(const ResolvedProblem& problem, Points states, Points controls,
                                          double claimed) {
  TrajectoryVerificationRequest request;
  request.witness = TrajectoryWitness{problem->identity(), std::move(states), std::move(controls), claimed};
  return request;
}

RunControl tolerances(double absolute, double relative) {
  RunControl control;
  control.absolute_tolerance = absolute;
  control.relative_tolerance = relative;
  return control;
}

TrajectoryVerificationReport validated(const ResolvedProblem& problem, const Points& states, const Points& controls,
                                       double claimed, const RunControl& control) {
  return verify_trajectory_validated(problem, request_for(problem, states, controls, claimed), control);
}

std::vector<qel::testing::ExpectedDecision> decisions_of(const TrajectoryVerificationReport& report) {
  std::vector<qel::testing::ExpectedDecision> out;
  for (const ResidualEntry& e : report.residuals) out.push_back({e.field.str(), e.satisfied});
  return out;
}

bool same(const std::vector<qel::testing::ExpectedDecision>& a, const std::vector<qel::testing::ExpectedDecision>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].field != b[i].field || a[i].satisfied != b[i].satisfied) return false;
  }
  return true;
}

const qel::testing::ExpectedDecision* find(const std::vector<qel::testing::ExpectedDecision>& decisions,
                                           const std::string& field) {
  for (const auto& d : decisions) {
    if (d.field == field) return &d;
  }
  return nullptr;
}

// The adjacent binary64 pair (last value for which `holds`, first for which not) between `from` (holds) and
// `to` (does not), both positive; `holds` is monotone between them, in either direction.
template <class F>
std::pair<double, double> boundary(double from, double to, F&& holds) {
  auto a = std::bit_cast<std::uint64_t>(from);
  auto b = std::bit_cast<std::uint64_t>(to);
  while ((a > b ? a - b : b - a) > 1) {
    const std::uint64_t mid = a < b ? a + (b - a) / 2 : b + (a - b) / 2;
    (holds(std::bit_cast<double>(mid)) ? a : b) = mid;
  }
  return {std::bit_cast<double>(a), std::bit_cast<double>(b)};
}

// A plan of the one-state problem for one value of the moving datum.
struct Plan {
  Points states;
  Points controls;
  double claimed;
};

// Every constraint kind at its boundary, at normal, subnormal and near-overflow data and with tolerances 0
// and 1e-9: the largest binary64 value of the moving datum that satisfies the constraint and the next one
// are found with the rational oracle; the validated verification decides every residual of both plans as
// the oracle does, the moving one satisfied and then not. Products of subnormal data underflow and sums of
// near-overflow data overflow in binary64; neither stops the check.
TEST(VerifyTrajectoryValidated, EveryConstraintKindAtItsBoundary) {
  struct Kind {
    const char* name;
    const char* field;
    problem::ProblemDefinition (*definition)(double u);
    Plan (*plan)(double p, double u);
    double from;  // holds, in units of u
    double to;    // fails, in units of u
    bool objective_only_normal = false;
  };
  // x1 = 0.5 x0 + u0 with x0 = 2u and u0 = 3u, so x1 = 4u exactly; controls free unless a kind fixes them.
  static const auto base = [](double u) {
    OneStateProblem p{.a = 0.5, .b = 1.0, .initial = 2 * u, .controls = {UnconstrainedDomain{1}}, .objective_weight = 0.5};
    return p;
  };
  const Kind kinds[] = {
      {"initial state", "initial[0]", [](double u) { return base(u).definition(); },
       [](double p, double u) { return Plan{{{p}, {4 * u}}, {{3 * u}}, 2 * u}; }, 2, 4},
      {"control fixed point", "controls[0].singleton[0]",
       [](double u) {
         OneStateProblem p = base(u);
         p.controls = {FixedPoint{{3 * u}}};
         return p.definition();
       },
       [](double p, double u) { return Plan{{{2 * u}, {4 * u}}, {{p}}, 2 * u}; }, 3, 6},
      {"state singleton", "states[1].singleton[0]",
       [](double u) {
         OneStateProblem p = base(u);
         p.states = {UnconstrainedDomain{1}, singleton_domain(4 * u)};
         return p.definition();
       },
       [](double p, double u) { return Plan{{{2 * u}, {p}}, {{3 * u}}, 2 * u}; }, 4, 8},
      {"state inequality", "states[1].inequalities[0]",
       [](double u) {
         OneStateProblem p = base(u);
         p.states = {UnconstrainedDomain{1}, h_domain({0.1}, {0.3 * u})};
         return p.definition();
       },
       [](double p, double u) { return Plan{{{2 * u}, {p}}, {{3 * u}}, 2 * u}; }, 1, 12},
      {"state equality", "states[1].equalities[0]",
       [](double u) {
         OneStateProblem p = base(u);
         p.states = {UnconstrainedDomain{1}, h_domain({}, {}, {0.5}, {2 * u})};
         return p.definition();
       },
       [](double p, double u) { return Plan{{{2 * u}, {p}}, {{3 * u}}, 2 * u}; }, 4, 8},
      {"dynamics", "dynamics[0][0]", [](double u) { return base(u).definition(); },
       [](double p, double u) { return Plan{{{2 * u}, {p}}, {{3 * u}}, 2 * u}; }, 4, 8},
      {"temporal lower endpoint", "temporal[0].lower",
       [](double u) {
         OneStateProblem p = base(u);
         // 0.1 u0 ≥ 0.2 u over z = (x0, x1, u0).
         p.temporal = problem::TemporalConstraints{numeric::CsrMatrix{1, 3, {0, 1}, {2}, {0.1}},
                                                   {Interval{0.2 * u, std::nullopt}}};
         return p.definition();
       },
       [](double p, double u) { return Plan{{{2 * u}, {0.5 * 2 * u + p}}, {{p}}, 2 * u}; }, 8, 1},
      {"temporal upper endpoint", "temporal[0].upper",
       [](double u) {
         OneStateProblem p = base(u);
         p.temporal = problem::TemporalConstraints{numeric::CsrMatrix{1, 3, {0, 1}, {2}, {0.1}},
                                                   {Interval{std::nullopt, 0.3 * u}}};
         return p.definition();
       },
       [](double p, double u) { return Plan{{{2 * u}, {u + p}}, {{p}}, 2 * u}; }, 1, 12},
      {"linear objective", "objective", [](double u) { return base(u).definition(); },
       [](double p, double u) { return Plan{{{2 * u}, {4 * u}}, {{3 * u}}, p}; }, 2, 4},
      {"quadratic objective", "objective",
       [](double u) {
         problem::ProblemDefinition d = base(u).definition();
         d.objective = optimization::QuadraticObjective{{1, 1, {0.1}}, {0.5}, 0.0};
         return d;
       },
       // ½ 0.1 x1² + 0.5 x1 at x1 = 4: 0.8… + 2.
       [](double p, double u) { return Plan{{{2 * u}, {4 * u}}, {{3 * u}}, p}; }, 2.8, 6, true},
      {"residual-norm objective", "objective",
       [](double u) {
         problem::ProblemDefinition d = base(u).definition();
         d.objective = optimization::ResidualObjective{{2, 1, {1.0, 0.1}}, {0.0, 0.0}};
         return d;
       },
       // ‖(x1, 0.1 x1)‖ at x1 = 4u: 4u √1.01….
       [](double p, double u) { return Plan{{{2 * u}, {4 * u}}, {{3 * u}}, p}; }, std::sqrt(16.16), 8, true},
  };
  struct Scale {
    const char* name;
    double unit;
  };
  const Scale scales[] = {{"normal", 1.0}, {"subnormal", 0x1p-1060}, {"near overflow", 0x1p1010}};
  struct Tolerance {
    double absolute;
    double relative;
  };
  const Tolerance tolerance_pairs[] = {{0.0, 0.0}, {0.0, 1e-9}, {1e-9, 1e-9}};
  int boundaries = 0;
  for (const Kind& kind : kinds) {
    for (const Scale& scale : scales) {
      if (kind.objective_only_normal && scale.unit != 1.0) continue;
      const ResolvedProblem problem = publish(kind.definition(scale.unit));
      for (const Tolerance& tol : tolerance_pairs) {
        // An absolute tolerance of 1e-9 holds all subnormal data.
        if (scale.unit < 1 && tol.absolute != 0) continue;
        SCOPED_TRACE(std::string(kind.name) + ", " + scale.name + ", a=" + std::to_string(tol.absolute) +
                     ", t=" + std::to_string(tol.relative * 1e9) + "e-9");
        const RunControl control = tolerances(tol.absolute, tol.relative);
        const auto oracle = [&](double p) {
          const Plan plan = kind.plan(p, scale.unit);
          return qel::testing::expected_decisions(*problem, plan.states, plan.controls, plan.claimed, tol.absolute,
                                                  tol.relative)
              .value();
        };
        const auto holds = [&](double p) { return find(oracle(p), kind.field)->satisfied; };
        const double from = kind.from * scale.unit;
        const double to = kind.to * scale.unit;
        // Without tolerance an equality holds at one real point only, which binary64 may miss.
        if (!holds(from)) {
          ASSERT_EQ(tol.relative, 0.0);
          continue;
        }
        ASSERT_FALSE(holds(to));
        const auto [last, next] = boundary(from, to, holds);
        for (const double p : {last, next}) {
          const Plan plan = kind.plan(p, scale.unit);
          const TrajectoryVerificationReport report = validated(problem, plan.states, plan.controls, plan.claimed, control);
          EXPECT_EQ(report.termination, Termination::completed);
          const auto expected = oracle(p);
          const auto decisions = decisions_of(report);
          EXPECT_TRUE(same(decisions, expected)) << std::hexfloat << p;
          const auto* decision = find(decisions, kind.field);
          ASSERT_NE(decision, nullptr);
          EXPECT_EQ(decision->satisfied, p == last);
        }
        ++boundaries;
      }
    }
  }
  // Most combinations have a boundary; only tolerance-free equalities can miss theirs.
  EXPECT_GE(boundaries, 60);
}

// The rounded and the exact decision differ, both ways, on one dynamics row x1 = 0.1 × 3: the rounded sum
// 0.30000000000000004 lies above the real product 0.3000000000000000166…, which lies above 0.3.
TEST(VerifyTrajectoryValidated, RoundedAndExactDecisionsDiffer) {
  const ResolvedProblem problem =
      publish(OneStateProblem{.a = 0.1, .b = 0.0, .initial = 3.0, .controls = {UnconstrainedDomain{1}}}.definition());
  const struct {
    const char* name;
    double x1;
    double absolute;
    bool rounded;  // what binary64 decides
    bool exact;    // what the real numbers decide
  } cases[] = {
      // |0.3 − 0.3000000000000000166| ≈ 2.8e-17 ≤ 4e-17, while the rounded violation is 5.6e-17.
      {"rounded fails, exact holds", 0.3, 4e-17, false, true},
      // |0.30000000000000004 − 0.3000000000000000166| ≈ 2.8e-17 > 1e-17, while the rounded violation is 0.
      {"rounded holds, exact fails", 0.30000000000000004, 1e-17, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunControl control = tolerances(c.absolute, 0.0);
    const TrajectoryVerificationRequest request = request_for(problem, {{3.0}, {c.x1}}, {{0.0}}, c.x1);
    const TrajectoryVerificationReport numerical = verify_trajectory(problem, request, control);
    const TrajectoryVerificationReport report = verify_trajectory_validated(problem, request, control);
    ASSERT_EQ(report.residuals.size(), numerical.residuals.size());
    const ResidualEntry& rounded = numerical.residuals[1];
    const ResidualEntry& exact = report.residuals[1];
    EXPECT_EQ(exact.field, "dynamics[0][0]");
    EXPECT_EQ(rounded.satisfied, c.rounded);
    EXPECT_EQ(exact.satisfied, c.exact);
    // The binary64 measurements stay those of the numerical check.
    EXPECT_EQ(exact.violation, rounded.violation);
    EXPECT_EQ(exact.scale, rounded.scale);
    EXPECT_EQ(exact.tolerance, rounded.tolerance);
    EXPECT_EQ(report.feasibility, c.exact ? CheckStatus::numerical_pass : CheckStatus::violation);
    EXPECT_EQ(report.validated, c.exact ? CheckStatus::numerical_pass : CheckStatus::violation);
    // The dynamics row and the objective went the exact way; only the dynamics row disagreed.
    ASSERT_TRUE(report.validated_counts.has_value());
    EXPECT_GE(report.validated_counts->exact_decisions, 2u);
    EXPECT_EQ(report.validated_counts->rounded_disagreements, 1u);
  }
}

// An H row where binary64 rounds the product 2.5 × 0.1 to exactly 0.25: rounded it holds without tolerance,
// exactly it does not.
TEST(VerifyTrajectoryValidated, InequalityRoundedOntoItsRightHandSide) {
  OneStateProblem p{.a = 0.0, .initial = 0.1, .states = {h_domain({2.5}, {0.25}), UnconstrainedDomain{1}}};
  const ResolvedProblem problem = publish(p.definition());
  const TrajectoryVerificationRequest request = request_for(problem, {{0.1}, {3.0}}, {{3.0}}, 3.0);
  const TrajectoryVerificationReport numerical = verify_trajectory(problem, request, tolerances(0, 0));
  const TrajectoryVerificationReport report = verify_trajectory_validated(problem, request, tolerances(0, 0));
  EXPECT_EQ(numerical.residuals[1].field, "states[0].inequalities[0]");
  EXPECT_TRUE(numerical.residuals[1].satisfied);
  EXPECT_FALSE(report.residuals[1].satisfied);
  EXPECT_EQ(numerical.feasibility, CheckStatus::numerical_pass);
  EXPECT_EQ(report.feasibility, CheckStatus::violation);
  EXPECT_EQ(report.validated, CheckStatus::violation);
}

// What stops a numerical check for its rounded arithmetic is decided in a validated one, as the oracle
// decides it: products underflowing to zero, sums and differences overflowing, an objective binary64
// cannot evaluate.
TEST(VerifyTrajectoryValidated, UnderflowAndOverflowDoNotStop) {
  const OneStateProblem free_control{.controls = {UnconstrainedDomain{1}}};
  OneStateProblem big_objective = free_control;
  big_objective.objective_weight = 1e300;
  const struct {
    const char* name;
    OneStateProblem problem;
    Plan plan;
    const char* numerical_stop;
  } cases[] = {
      {"product underflows to zero", OneStateProblem{.a = 1e-200, .initial = 1e-200}, {{{1e-200}, {3.0}}, {{3.0}}, 3.0},
       "nonzero product underflow"},
      {"product overflows", OneStateProblem{.a = 1e300, .initial = 1e300}, {{{1e300}, {3.0}}, {{3.0}}, 3.0},
       "nonfinite verification arithmetic"},
      {"dynamics difference overflows", free_control, {{{2.0}, {1.7e308}}, {{-1.7e308}}, 3.0},
       "nonfinite verification arithmetic"},
      {"objective cannot be evaluated", big_objective, {{{2.0}, {1e10}}, {{1e10}}, 3.0},
       "original objective evaluation failed"},
      {"objective difference overflows", free_control, {{{2.0}, {1.7e308}}, {{1.7e308}}, -1.7e308},
       "nonfinite verification arithmetic"},
      // x1 = 2^-600 x0 + 2^-600 u0 = 2^-1099, below every binary64 number but far within tolerance of 0.
      {"plan below the subnormal numbers",
       OneStateProblem{.a = 0x1p-600, .b = 0x1p-600, .initial = 0x1p-500, .controls = {UnconstrainedDomain{1}}},
       {{{0x1p-500}, {0.0}}, {{0x1p-500}}, 0.0}, "nonzero product underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolvedProblem problem = publish(c.problem.definition());
    const RunControl control = tolerances(1e-8, 1e-8);
    const TrajectoryVerificationRequest request = request_for(problem, c.plan.states, c.plan.controls, c.plan.claimed);
    const TrajectoryVerificationReport numerical = verify_trajectory(problem, request, control);
    EXPECT_EQ(numerical.diagnostics.back().message, c.numerical_stop);
    const TrajectoryVerificationReport report = verify_trajectory_validated(problem, request, control);
    EXPECT_EQ(report.termination, Termination::completed);
    EXPECT_TRUE(report.recomputed_objective.has_value());
    const auto expected =
        qel::testing::expected_decisions(*problem, c.plan.states, c.plan.controls, c.plan.claimed, 1e-8, 1e-8).value();
    EXPECT_TRUE(same(decisions_of(report), expected));
    EXPECT_NE(report.validated, CheckStatus::unsupported);
  }
}

// The numerical entry keeps its output: assurance 1 is still refused there, and the validated entry records
// the same measurements with the validated status and counts added.
TEST(VerifyTrajectoryValidated, NumericalEntryUnchanged) {
  const ResolvedProblem problem = publish(OneStateProblem{}.definition());
  TrajectoryVerificationRequest request = request_for(problem, {{2.0}, {3.0}}, {{3.0}}, 3.0);
  const RunControl control = tolerances(1e-8, 1e-8);
  const TrajectoryVerificationReport numerical = verify_trajectory(problem, request, control);
  EXPECT_EQ(numerical.validated, CheckStatus::unsupported);
  EXPECT_FALSE(numerical.validated_counts.has_value());
  const TrajectoryVerificationReport report = verify_trajectory_validated(problem, request, control);
  EXPECT_EQ(report.residuals, numerical.residuals);
  EXPECT_EQ(report.feasibility, numerical.feasibility);
  EXPECT_EQ(report.objective, numerical.objective);
  EXPECT_EQ(report.diagnostics, numerical.diagnostics);
  EXPECT_EQ(report.validated, CheckStatus::numerical_pass);
  // Far from every boundary: only the objective, always decided exactly, took the exact path.
  EXPECT_EQ(report.validated_counts, (ValidatedCounts{1, 0}));

  request.assurance = evidence::Assurance::validated;
  const TrajectoryVerificationReport refused = verify_trajectory(problem, request, control);
  EXPECT_EQ(refused.feasibility, CheckStatus::unsupported);
  EXPECT_THAT(refused.diagnostics, ElementsAre(HasDiagnostic(Severity::unsupported, "assurance",
                                                             "validated trajectory verification is not implemented")));
  const TrajectoryVerificationReport accepted = verify_trajectory_validated(problem, request, control);
  EXPECT_EQ(accepted.validated, CheckStatus::numerical_pass);
  request.assurance = static_cast<evidence::Assurance>(7);
  EXPECT_EQ(verify_trajectory_validated(problem, request, control).validated, CheckStatus::invalid_input);
}

// Bad input is invalid for the validated status too; a stop (requested, or a passed deadline) leaves it
// unsupported with the stop's diagnostic last.
TEST(VerifyTrajectoryValidated, InvalidInputAndStops) {
  const ResolvedProblem problem = publish(OneStateProblem{}.definition());
  const TrajectoryVerificationRequest request = request_for(problem, {{2.0}, {3.0}}, {{3.0}}, 3.0);
  const TrajectoryVerificationReport bad = verify_trajectory_validated(problem, request, tolerances(-1.0, 0.0));
  EXPECT_EQ(bad.feasibility, CheckStatus::invalid_input);
  EXPECT_EQ(bad.validated, CheckStatus::invalid_input);

  std::stop_source source;
  RunControl stopped = tolerances(1e-8, 1e-8);
  stopped.stop = source.get_token();
  source.request_stop();
  const TrajectoryVerificationReport cancelled = verify_trajectory_validated(problem, request, stopped);
  EXPECT_EQ(cancelled.termination, Termination::cancelled);
  EXPECT_EQ(cancelled.validated, CheckStatus::unsupported);
  EXPECT_THAT(cancelled.diagnostics.back(),
              HasDiagnostic(Severity::unsupported, "verification", "cancellation observed"));

  RunControl late = tolerances(1e-8, 1e-8);
  late.deadline = Clock::time_point{} + std::chrono::seconds(5);
  const TrajectoryVerificationReport expired = detail::verify_trajectory_validated_with_clock(
      problem, request, late, nullptr, [] { return Clock::time_point{} + std::chrono::seconds(5); });
  EXPECT_EQ(expired.termination, Termination::resource_limit);
  EXPECT_EQ(expired.validated, CheckStatus::unsupported);
  EXPECT_THAT(expired.diagnostics.back(), HasDiagnostic(Severity::unsupported, "verification", "deadline observed"));
}

// An LP method that answers every membership program with what the test says.
const registry::OutputSpec kLPOutput{"qel.lp.result", 0, std::nullopt, std::nullopt, std::nullopt};

using Answer = std::function<lp::LPResult(const lp::LinearProgram&)>;

class AnsweringWorkspace final : public LPWorkspace {
 public:
  explicit AnsweringWorkspace(Answer answer) : answer_(std::move(answer)) {}

 private:
  LPQueryResult run(const std::shared_ptr<const lp::LinearProgram>& program, const RunControl&) override {
    return answer_(*program);
  }
  Answer answer_;
};

std::shared_ptr<const registry::AdmittedMethod> answering(Answer answer) {
  registry::Registration<registry::LPPort> r;
  r.method_id = "test.lp";
  r.version = "1";
  r.capability = [](const lp::LinearProgram&, const registry::Requirements&) -> registry::CapabilityAnswer {
    return registry::Offer{kLPOutput};
  };
  r.factory = [answer](const lp::LinearProgram&) -> std::unique_ptr<LPWorkspace> {
    return std::make_unique<AnsweringWorkspace>(answer);
  };
  registry::AdmissionResult admitted =
      registry::admit_lp_method(std::move(r), registry::Requirements{0, kLPOutput, false},
                                registry::MethodSubject{"lp", "test.lp", std::nullopt, std::pair{"test.lp", "1"}});
  return std::get<std::shared_ptr<const registry::AdmittedMethod>>(std::move(admitted));
}

lp::LPResult solved(const lp::LinearProgram& program, std::vector<double> weights) {
  lp::LPResult r;
  r.claim = lp::OutcomeClaim{program.problem_id(), program.program_id(), lp::LPOutcome::solved,
                             evidence::NumericalCheck{1e-9, 1e-9, 0.0, "test.lp"}, {}};
  r.candidate = std::move(weights);
  return r;
}

// Infeasible, supported by the given multipliers of the rows' lower and upper endpoints.
lp::LPResult infeasible(const lp::LinearProgram& program, std::vector<double> row_lower,
                        std::vector<double> row_upper) {
  lp::LPResult r;
  const std::size_t c = program.variables().size();
  r.claim = lp::OutcomeClaim{program.problem_id(), program.program_id(), lp::LPOutcome::infeasible,
                             evidence::FarkasCertificate{program.problem_id(), program.program_id(),
                                                         std::move(row_lower), std::move(row_upper),
                                                         std::vector<double>(c, 0.0), std::vector<double>(c, 0.0)},
                             {}};
  return r;
}

// V-polyhedron state domains: the vertex hull of {1} in one dimension, its membership program reading
// λ = x1 and λ = 1. A solved witness re-checked exactly proves a member; an infeasibility certificate that
// the exact check accepts refutes a non-member (for x1 = 2: multipliers 1 on the first row's lower end and
// on the second row's upper end combine to 0 ≥ 2 − 1); anything else stays unsupported and is named.
TEST(VerifyTrajectoryValidated, VPolyhedronProvenRefutedOrUndecided) {
  const ResolvedProblem problem =
      publish(OneStateProblem{.states = {UnconstrainedDomain{1}, v_domain(1, 1, {1.0})},
                              .controls = {UnconstrainedDomain{1}}}
                  .definition());
  const char* no_witness =
      "no completed numerical membership witness; backend nonmembership is not independently verified";
  const struct {
    const char* name;
    double x1;
    Answer answer;
    CheckStatus feasibility;
    std::vector<std::string> v_residuals;
    std::optional<Diagnostic> finding;  // the membership finding, before the validated one
  } cases[] = {
      {"member proven", 1.0, [](const lp::LinearProgram& p) { return solved(p, {1.0}); },
       CheckStatus::numerical_pass, {"states[1].weights[0]", "states[1].reconstruction[0]", "states[1].weights_sum"},
       std::nullopt},
      {"non-member refuted", 2.0, [](const lp::LinearProgram& p) { return infeasible(p, {1.0, 0.0}, {0.0, 1.0}); },
       CheckStatus::violation, {},
       Diagnostic{Severity::refuted, "states[1]", "exact Farkas certificate proves the point outside the set"}},
      {"certificate that proves nothing", 2.0,
       [](const lp::LinearProgram& p) { return infeasible(p, {0.0, 0.0}, {0.0, 0.0}); }, CheckStatus::unsupported, {},
       std::nullopt},
      {"infeasible without a certificate", 2.0,
       [](const lp::LinearProgram& p) {
         lp::LPResult r = solved(p, {});
         r.candidate.reset();
         r.claim.outcome = lp::LPOutcome::infeasible;
         return r;
       },
       CheckStatus::unsupported, {}, Diagnostic{Severity::unsupported, "states[1]", no_witness}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrajectoryVerificationReport report = verify_trajectory_validated(
        problem, request_for(problem, {{2.0}, {c.x1}}, {{c.x1}}, c.x1), tolerances(1e-8, 1e-8), answering(c.answer));
    EXPECT_EQ(report.termination, Termination::completed);
    EXPECT_EQ(report.feasibility, c.feasibility);
    EXPECT_EQ(report.validated, c.feasibility);
    std::vector<std::string> v_fields;
    for (const ResidualEntry& e : report.residuals) {
      if (e.field.str().rfind("states[1]", 0) == 0) v_fields.push_back(e.field.str());
    }
    EXPECT_EQ(v_fields, c.v_residuals);
    if (c.finding) {
      ASSERT_FALSE(report.diagnostics.empty());
      EXPECT_EQ(report.diagnostics.front(), *c.finding);
    }
    if (c.feasibility == CheckStatus::unsupported) {
      EXPECT_EQ(report.diagnostics.back(),
                (Diagnostic{Severity::unsupported, "states[1]", "validated verification could not prove this check"}));
    }
  }
}

// Without an LP method a V domain stays unsupported, and the validated status names it.
TEST(VerifyTrajectoryValidated, UnsupportedNamesWhatCouldNotBeProven) {
  const ResolvedProblem problem =
      publish(OneStateProblem{.states = {UnconstrainedDomain{1}, v_domain(1, 1, {3.0})}}.definition());
  const TrajectoryVerificationReport report =
      validated(problem, {{2.0}, {3.0}}, {{3.0}}, 3.0, tolerances(1e-8, 1e-8));
  EXPECT_EQ(report.feasibility, CheckStatus::unsupported);
  EXPECT_EQ(report.validated, CheckStatus::unsupported);
  EXPECT_THAT(report.diagnostics,
              ElementsAre(HasDiagnostic(Severity::unsupported, "states[1]", "V membership needs an admitted LP provider"),
                          HasDiagnostic(Severity::unsupported, "states[1]",
                                        "validated verification could not prove this check")));
}

// A stop requested while the LP method answers, and a deadline that passes during the exact re-check of its
// witness, end the validated check like any stop.
TEST(VerifyTrajectoryValidated, StopAndDeadlineDuringTheMembershipCheck) {
  const ResolvedProblem problem =
      publish(OneStateProblem{.states = {UnconstrainedDomain{1}, v_domain(1, 1, {1.0})}}.definition());
  const TrajectoryVerificationRequest request = request_for(problem, {{2.0}, {1.0}}, {{3.0}}, 1.0);
  std::stop_source source;
  RunControl control = tolerances(1e-8, 1e-8);
  control.stop = source.get_token();
  const TrajectoryVerificationReport cancelled =
      verify_trajectory_validated(problem, request, control, answering([&](const lp::LinearProgram& p) {
                                    source.request_stop();
                                    return solved(p, {1.0});
                                  }));
  EXPECT_EQ(cancelled.termination, Termination::cancelled);
  EXPECT_EQ(cancelled.validated, CheckStatus::unsupported);
  EXPECT_THAT(cancelled.diagnostics.back(),
              HasDiagnostic(Severity::unsupported, "verification", "cancellation observed"));
  EXPECT_EQ(cancelled.lp_attempts.size(), 1u);

  // The verifier's clock passes the deadline once the method has answered (the method itself, reading the
  // real clock, is well within it).
  static bool answered = false;
  static Clock::time_point start;
  answered = false;
  start = Clock::now();
  RunControl timed = tolerances(1e-8, 1e-8);
  timed.deadline = start + std::chrono::hours(1);
  const TrajectoryVerificationReport expired = detail::verify_trajectory_validated_with_clock(
      problem, request, timed, answering([](const lp::LinearProgram& p) {
        answered = true;
        return solved(p, {1.0});
      }),
      [] { return start + std::chrono::hours(answered ? 2 : 0); });
  EXPECT_EQ(expired.termination, Termination::resource_limit);
  EXPECT_EQ(expired.validated, CheckStatus::unsupported);
  EXPECT_THAT(expired.diagnostics.back(), HasDiagnostic(Severity::unsupported, "verification", "deadline observed"));
}

}  // namespace
}  // namespace qel::verification
