/*
 * Builds LP answers, mostly by breaking one part of a consistent one, and compares the diagnostics
 * the checks return with the exact list expected, in order. A case table holds functions that make
 * a fresh result for `check_lp_result`, or ready claims and supports for the narrower checks. The
 * program is the same one-variable infeasible program throughout, and the helpers stamp its two
 * IDs on the claims, certificates, bounds and residual contexts, so a subject finding appears only
 * where a case changes an ID. The last test leaves a support without an alternative and expects an
 * exception instead of a finding.
 */
#include "qel/lp/lp_result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/core/diagnostic_matchers.h"

namespace qel::lp {
namespace {

using evidence::ClaimSupport;
using evidence::FarkasCertificate;
using evidence::NumericalCheck;
using evidence::SymbolicProvenance;
using evidence::UncheckedCertificate;
using evidence::Unestablished;
using ::testing::ElementsAreArray;
using ::testing::Matcher;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr const char* kProblem = "qel.problem.v1.sha256:00ff";
constexpr const char* kProgram = "qel.trajectory.membership.v1:states[1]:1:0:1:";
// Serves as a wrong problem ID as well as a wrong program ID, since it equals neither of the two
// above.
constexpr const char* kOther = "another-program";

constexpr ExpectedDiagnostic kOutcomeSubject{Severity::mismatch, "outcome.subject",
                                             "Outcome claim does not belong to the expected problem/program"};
constexpr ExpectedDiagnostic kOutcomeSupport{Severity::refuted, "outcome.support",
                                             "Exact Farkas evidence supports only an infeasible outcome"};
constexpr ExpectedDiagnostic kOutcomeSupportSubject{Severity::mismatch, "outcome.support.subject",
                                                    "Exact Farkas evidence belongs to another generated program"};
constexpr ExpectedDiagnostic kOutcomeAssurance{
    Severity::unsupported, "outcome.assurance",
    "Outcome support is unestablished, numerical, symbolic provenance or an unchecked certificate, not validated "
    "evidence"};
constexpr ExpectedDiagnostic kTermination{Severity::refuted, "lp.termination", "unknown termination"};
// Shares severity and code with the two conflict findings further down; only the message tells an
// unknown outcome from a conflict with a bound.
constexpr ExpectedDiagnostic kOutcome{Severity::refuted, "lp.outcome", "unknown mathematical outcome"};
constexpr ExpectedDiagnostic kSupportMetadata{Severity::refuted, "lp.outcome.support", "invalid support metadata"};
constexpr ExpectedDiagnostic kStationarity{Severity::refuted, "lp.infeasibility.stationarity",
                                           "Exact dyadic Farkas stationarity is nonzero."};
constexpr ExpectedDiagnostic kContradiction{Severity::refuted, "lp.infeasibility.contradiction",
                                            "Exact dyadic contradiction constant must be strictly positive."};
constexpr ExpectedDiagnostic kPrimal{Severity::refuted, "lp.primal", "invalid candidate shape or values"};
// The same finding stands for the lower and the upper bound, so a case has to keep the other bound
// intact to show which one was refused.
constexpr ExpectedDiagnostic kBoundSubject{Severity::mismatch, "lp.bound.subject", "different program"};
constexpr ExpectedDiagnostic kBoundSupport{Severity::refuted, "lp.bound.support",
                                           "An infeasibility proof cannot support an objective bound."};
constexpr ExpectedDiagnostic kBound{Severity::refuted, "lp.bound", "nonfinite bound or invalid support"};
constexpr ExpectedDiagnostic kBounds{Severity::refuted, "lp.bounds", "lower bound exceeds upper bound"};
constexpr ExpectedDiagnostic kInfeasibleConflict{Severity::refuted, "lp.outcome",
                                                 "supported infeasibility conflicts with supported finite upper bound"};
constexpr ExpectedDiagnostic kUnboundedConflict{Severity::refuted, "lp.outcome",
                                                "supported unboundedness conflicts with supported finite lower bound"};
// Used for the primal and the dual report alike. The code does not say which report failed, unlike
// the separate codes for their measures.
constexpr ExpectedDiagnostic kResidualSubject{Severity::mismatch, "lp.residual.subject", "different program"};
constexpr ExpectedDiagnostic kResidualContext{Severity::refuted, "lp.residual.context",
                                              "invalid numerical check metadata"};
constexpr ExpectedDiagnostic kPrimalMeasure{Severity::refuted, "lp.residual.primal", "invalid measure"};
constexpr ExpectedDiagnostic kDualMeasure{Severity::refuted, "lp.residual.dual", "invalid measure"};

// One variable x ≤ 0 and one row x ≥ 1: infeasible, with a known exact Farkas certificate.
LinearProgram infeasible_program() {
  LinearProgramDefinition d;
  d.problem_id = kProblem;
  d.program_id = kProgram;
  d.objective = {1.0};
  // One row and one column: entries 0 up to 1 belong to row 0, and the single entry sits in column
  // 0 with value 1.0, so the row reads 1·x.
  d.constraints = numeric::CsrMatrix{1, 1, {0, 1}, {0}, {1.0}};
  // No lower limit and an upper limit of 0. With the row's lower limit of 1 below, x would have to
  // be ≤ 0 and ≥ 1 at once.
  d.variables = {{std::nullopt, 0.0}};
  d.rows = {{1.0, std::nullopt}};
  LinearProgramOrDiagnostics built = build_linear_program(d);
  // If the definition were rejected, the variant would hold diagnostics and `std::get` would
  // throw, failing the test at its setup rather than in a misleading comparison.
  return std::get<LinearProgram>(built);
}

// Weight 1 on the row's lower limit and weight 1 on the variable's upper limit. Stationarity is
// 1·1 − 1 = 0 and the contradiction constant is 1·1 − 1·0 = 1, which is strictly positive. The
// other two weights are zero because those limits do not exist.
FarkasCertificate valid_certificate() { return FarkasCertificate{kProblem, kProgram, {1.0}, {0.0}, {0.0}, {1.0}}; }

// The order is absolute tolerance, relative tolerance, value, method. All three numbers are finite
// and nonnegative and the method is nonempty, so this support is valid and also counts as support
// in the conflict step.
NumericalCheck numerical() { return NumericalCheck{1e-9, 1e-7, 0.0, "test.lp-method"}; }

// Numerical support is the default because it is strong enough to take part in a conflict; cases
// that want a weaker or stronger support pass their own.
BoundClaim bound(double value, ClaimSupport support = numerical()) {
  return BoundClaim{value, kProblem, kProgram, std::move(support), {}};
}

ResidualContext context() { return ResidualContext{kProblem, kProgram, "test.lp-method", "1.2", 1e-9, 1e-7}; }

// A solved answer with every optional part present and consistent.
LPResult full_result() {
  LPResult r;
  r.termination = Termination::completed;
  // Numerical support passes at assurance 0 but draws "outcome.assurance" at assurance 1, so cases
  // built on this result use 0 unless that finding is wanted.
  r.claim = OutcomeClaim{kProblem, kProgram, LPOutcome::solved, numerical(), {"remark"}};
  // The length matches the program's single variable. The point −0.5 does not satisfy the row x ≥
  // 1, and the result still counts as consistent: the check looks at the candidate's shape and
  // finiteness, not at its feasibility.
  r.candidate = std::vector<double>{-0.5};
  // The bounds are ordered, −1 ≤ −0.5, and both are supported. Changing only the outcome to
  // infeasible or unbounded is therefore enough to create a conflict.
  r.lower_bound = bound(-1.0);
  r.upper_bound = bound(-0.5);
  r.message = "optimal";
  r.primal_residual = PrimalResidual{context(), {ResidualMeasure{0.0, 1.0}, ResidualMeasure{1e-12, 2.0}}};
  // The middle measure is left empty on purpose, so the consistent answer also covers a dual
  // report with a gap, and a case that breaks the last measure shows that the check goes on past
  // it.
  r.dual_residual = DualResidual{context(), {ResidualMeasure{0.0, 0.0}, std::nullopt, ResidualMeasure{1e-10, 3.0}}};
  return r;
}

// An infeasible answer supported by the exact certificate.
LPResult farkas_result() {
  // The termination stays at its default, completed, and no candidate, bound or residual is set.
  // The later steps have nothing to examine until a case adds a part.
  LPResult r;
  r.claim = OutcomeClaim{kProblem, kProgram, LPOutcome::infeasible, valid_certificate(), {}};
  return r;
}

// Exactly the expected findings, in their order.
void expect_findings(const std::vector<Diagnostic>& actual, const std::vector<ExpectedDiagnostic>& expected) {
  std::vector<Matcher<const Diagnostic&>> in_order;
  for (const ExpectedDiagnostic& finding : expected) in_order.push_back(HasDiagnostic(finding));
  // Length and order both count. An empty expected list therefore demands that the check found
  // nothing, and an additional finding fails the case just as a missing one does.
  EXPECT_THAT(actual, ElementsAreArray(in_order));
}

struct ResultCase {
  const char* name;
  // A plain function pointer, which the lambdas below convert to because they capture nothing.
  // Each call builds a new result, so changes made for one case cannot reach another.
  LPResult (*make)();
  std::int32_t assurance;
  std::vector<ExpectedDiagnostic> expected;
};

// Every step of the result check, in its order: each case breaks one step (and often later ones too), so
// a step that runs too early or too late shows up as the wrong finding.
TEST(CheckLPResult, ReportsTheFirstFailingStepOnly) {
  // The number in each case is the assurance asked for: 0 accepts numerical support, 1 requires
  // validated evidence. The Farkas answer passes under both because its support already is such
  // evidence.
  const std::vector<ResultCase> cases = {
      {"consistent solved answer", full_result, 0, {}},
      {"consistent Farkas answer", farkas_result, 0, {}},
      {"farkas answer also passes when validated evidence is required", farkas_result, 1, {}},
      {"claim for another program, before an unknown termination",
       [] {
         LPResult r = full_result();
         r.claim.program_id = kOther;
         // A value outside the termination table. It must stay unreported, because the claim is
         // checked first and its finding ends the check.
         r.termination = static_cast<Termination>(5);
         return r;
       },
       0, {kOutcomeSubject}},
      {"numerical support under required validated evidence",
       [] {
         LPResult r = full_result();
         // Also an invalid termination, hidden by the assurance finding, which shows that
         // assurance belongs to the claim step and comes before the termination step.
         r.termination = static_cast<Termination>(4);
         return r;
       },
       1, {kOutcomeAssurance}},
      {"both claim findings are returned",
       [] {
         LPResult r = farkas_result();
         r.claim.problem_id = kOther;
         // The claim and its certificate now each name something other than the program. Both
         // findings come from the same step, so ending at the first failing step does not cut the
         // list down to one.
         std::get<FarkasCertificate>(r.claim.support).program_id = "yet-another-program";
         return r;
       },
       0, {kOutcomeSubject, kOutcomeSupportSubject}},
      {"operation rejected termination, before an unknown outcome",
       [] {
         LPResult r = full_result();
         // A named enumerator that is still refused: an LP result may only carry the terminations
         // 0 to 3.
         r.termination = Termination::operation_rejected;
         r.claim.outcome = static_cast<LPOutcome>(9);
         return r;
       },
       0, {kTermination}},
      {"contract rejected termination",
       [] {
         LPResult r = full_result();
         r.termination = Termination::contract_rejected;
         return r;
       },
       0, {kTermination}},
      {"termination outside its table",
       [] {
         LPResult r = full_result();
         // A negative value tests the lower end of the range, which a comparison with the largest
         // valid value alone would let through.
         r.termination = static_cast<Termination>(-1);
         return r;
       },
       0, {kTermination}},
      {"numerical failure is a valid termination",
       [] {
         LPResult r = full_result();
         r.termination = Termination::numerical_failure;
         return r;
       },
       0, {}},
      {"outcome above its table, before invalid support",
       [] {
         LPResult r = full_result();
         r.claim.outcome = static_cast<LPOutcome>(5);
         // Invalid twice over, by a NaN tolerance and an empty method, yet the unknown outcome has
         // to be reported before the support's metadata is looked at.
         r.claim.support = NumericalCheck{kNaN, 0.0, 0.0, ""};
         return r;
       },
       0, {kOutcome}},
      {"negative outcome",
       [] {
         LPResult r = full_result();
         r.claim.outcome = static_cast<LPOutcome>(-1);
         return r;
       },
       0, {kOutcome}},
      {"undetermined is a known outcome",
       [] {
         LPResult r = full_result();
         r.claim.outcome = LPOutcome::undetermined;
         return r;
       },
       0, {}},
      {"numerical support with an empty method, before a bad candidate",
       [] {
         LPResult r = full_result();
         std::get<NumericalCheck>(r.claim.support).method.clear();
         r.candidate = std::vector<double>{kNaN};
         return r;
       },
       0, {kSupportMetadata}},
      {"numerical support with a negative value",
       [] {
         LPResult r = full_result();
         // The smallest slip below zero is refused; there is no rounding allowance around the
         // limit.
         std::get<NumericalCheck>(r.claim.support).value = -1e-300;
         return r;
       },
       0, {kSupportMetadata}},
      {"numerical support with an infinite tolerance",
       [] {
         LPResult r = full_result();
         std::get<NumericalCheck>(r.claim.support).relative_tolerance = kInf;
         return r;
       },
       0, {kSupportMetadata}},
      {"symbolic provenance without a scope",
       [] {
         LPResult r = full_result();
         r.claim.support = SymbolicProvenance{"x = 0 is optimal", ""};
         return r;
       },
       0, {kSupportMetadata}},
      {"unchecked certificate without content",
       [] {
         LPResult r = full_result();
         r.claim.support = UncheckedCertificate{"dual", ""};
         return r;
       },
       0, {kSupportMetadata}},
      {"farkas support of a solved outcome is refused with the claim",
       [] {
         LPResult r = farkas_result();
         // Refused by the claim step with "outcome.support", so the later
         // "lp.infeasibility.outcome" step and the certificate arithmetic are not reached.
         r.claim.outcome = LPOutcome::solved;
         return r;
       },
       0, {kOutcomeSupport}},
      {"certificate that fails stationarity, before a bad candidate",
       [] {
         LPResult r = farkas_result();
         // Stationarity becomes 1·1 − 0.5 = 0.5, which is not zero. The arithmetic is exact, so no
         // tolerance could absorb a difference.
         std::get<FarkasCertificate>(r.claim.support).variable_upper = {0.5};
         r.candidate = std::vector<double>{};
         return r;
       },
       0, {kStationarity}},
      {"all-zero certificate fails the contradiction constant",
       [] {
         LPResult r = farkas_result();
         // With both weights at zero, stationarity holds trivially as 0 − 0 = 0, and only the
         // strict test of the constant, 0 > 0, rejects the certificate.
         std::get<FarkasCertificate>(r.claim.support).row_lower = {0.0};
         std::get<FarkasCertificate>(r.claim.support).variable_upper = {0.0};
         return r;
       },
       0, {kContradiction}},
      {"candidate too short, before a bound for another program",
       [] {
         LPResult r = full_result();
         // An empty vector is a present candidate with no values, which differs from an absent
         // candidate: the program has one variable, so one value is required.
         r.candidate = std::vector<double>{};
         r.lower_bound->program_id = kOther;
         return r;
       },
       0, {kPrimal}},
      {"candidate too long",
       [] {
         LPResult r = full_result();
         r.candidate = std::vector<double>{0.0, 0.0};
         return r;
       },
       0, {kPrimal}},
      {"infinite candidate value",
       [] {
         LPResult r = full_result();
         r.candidate = std::vector<double>{-kInf};
         return r;
       },
       0, {kPrimal}},
      {"lower bound for another program with a NaN value",
       [] {
         LPResult r = full_result();
         r.lower_bound->problem_id = kOther;
         // The NaN would give "lp.bound" by itself. The subject is compared first, so a value
         // claimed for another program is not judged at all.
         r.lower_bound->value = kNaN;
         return r;
       },
       0, {kBoundSubject}},
      {"lower bound supported by a Farkas certificate, before its infinite value",
       [] {
         LPResult r = full_result();
         r.lower_bound->support = valid_certificate();
         // The kind of support is refused before the value is tested for finiteness; otherwise the
         // finding would be "lp.bound".
         r.lower_bound->value = kInf;
         return r;
       },
       0, {kBoundSupport}},
      {"infinite lower bound",
       [] {
         LPResult r = full_result();
         // Minus infinity would be a true but empty lower bound. It is refused all the same, as a
         // present bound must be finite; leaving the optional empty is how to state no bound.
         r.lower_bound->value = -kInf;
         return r;
       },
       0, {kBound}},
      {"lower bound with invalid support, before the upper bound's subject",
       [] {
         LPResult r = full_result();
         r.lower_bound->support = SymbolicProvenance{"", "scope"};
         // The lower bound passes through all of its tests before the upper bound is touched, so
         // this wrong subject stays unreported.
         r.upper_bound->program_id = kOther;
         return r;
       },
       0, {kBound}},
      {"upper bound for another program",
       [] {
         LPResult r = full_result();
         r.upper_bound->program_id = kOther;
         return r;
       },
       0, {kBoundSubject}},
      {"NaN upper bound, before the bound order",
       [] {
         LPResult r = full_result();
         // Comparing −1 > NaN gives false, so the order test alone would accept this pair.
         // Finiteness has to be tested before the two bounds are compared.
         r.upper_bound->value = kNaN;
         return r;
       },
       0, {kBound}},
      {"upper bound with Farkas support",
       [] {
         LPResult r = full_result();
         r.upper_bound->support = valid_certificate();
         return r;
       },
       0, {kBoundSupport}},
      {"lower 1 and upper 0.5, before a bad residual",
       [] {
         LPResult r = full_result();
         r.lower_bound->value = 1.0;
         r.upper_bound->value = 0.5;
         r.primal_residual->context.program_id = kOther;
         return r;
       },
       0, {kBounds}},
      {"lower 1 and upper 1",
       [] {
         LPResult r = full_result();
         // Equal bounds pin the minimum to one value and are allowed; only a lower bound strictly
         // above the upper one is a finding.
         r.lower_bound->value = 1.0;
         r.upper_bound->value = 1.0;
         return r;
       },
       0, {}},
      {"lower 0 and upper -0",
       [] {
         LPResult r = full_result();
         r.lower_bound->value = 0.0;
         // In floating point 0.0 and −0.0 compare equal, so this is not a reversed pair although
         // the signs differ.
         r.upper_bound->value = -0.0;
         return r;
       },
       0, {}},
      {"primal residual for another program, before its bad metadata",
       [] {
         LPResult r = full_result();
         r.primal_residual->context.problem_id = kOther;
         r.primal_residual->context.method_id.clear();
         return r;
       },
       0, {kResidualSubject}},
      {"primal residual with an empty method version",
       [] {
         LPResult r = full_result();
         r.primal_residual->context.method_version.clear();
         return r;
       },
       0, {kResidualContext}},
      {"primal residual with a negative absolute tolerance, before a bad measure",
       [] {
         LPResult r = full_result();
         r.primal_residual->context.absolute_tolerance = -1e-9;
         // The context is examined before the measures because each measure's tolerance is
         // computed from the context's two tolerances.
         r.primal_residual->measures[0].violation = kNaN;
         return r;
       },
       0, {kResidualContext}},
      {"primal residual with a NaN relative tolerance",
       [] {
         LPResult r = full_result();
         // A test for less than zero is false for NaN, so the finiteness requirement is what
         // catches this value.
         r.primal_residual->context.relative_tolerance = kNaN;
         return r;
       },
       0, {kResidualContext}},
      {"primal measure with a negative violation, before the dual report",
       [] {
         LPResult r = full_result();
         r.primal_residual->measures[1].violation = -1.0;
         // The whole primal report is finished before the dual report starts, so this wrong
         // subject must not appear.
         r.dual_residual->context.program_id = kOther;
         return r;
       },
       0, {kPrimalMeasure}},
      {"primal measure with an infinite scale",
       [] {
         LPResult r = full_result();
         r.primal_residual->measures[0].scale = kInf;
         return r;
       },
       0, {kPrimalMeasure}},
      {"primal tolerance 10 × 1e308 overflows",
       [] {
         LPResult r = full_result();
         r.primal_residual->context.relative_tolerance = 10.0;
         // Both inputs are finite, but 10 × 1e308 exceeds the largest double, about 1.8e308, and
         // the tolerance becomes infinite. An infinite tolerance would accept whatever violation
         // was measured.
         r.primal_residual->measures[1].scale = 1e308;
         return r;
       },
       0, {kPrimalMeasure}},
      {"primal tolerance 1e308 + 1 × 1e308 overflows in the sum",
       [] {
         LPResult r = full_result();
         // Here the product 1 × 1e308 is still finite and only the sum, 2e308, overflows. Testing
         // the product alone would miss it.
         r.primal_residual->context.absolute_tolerance = 1e308;
         r.primal_residual->context.relative_tolerance = 1.0;
         r.primal_residual->measures[0].scale = 1e308;
         return r;
       },
       0, {kPrimalMeasure}},
      {"primal tolerance 1 × 1e308 stays finite",
       [] {
         LPResult r = full_result();
         // The counterpart of the two overflow cases: 1e-9 + 1 × 1e308 is finite, so a large scale
         // is acceptable in itself.
         r.primal_residual->context.relative_tolerance = 1.0;
         r.primal_residual->measures[0].scale = 1e308;
         return r;
       },
       0, {}},
      {"dual residual for another program",
       [] {
         LPResult r = full_result();
         r.dual_residual->context.program_id = kOther;
         return r;
       },
       0, {kResidualSubject}},
      {"dual residual with an empty method",
       [] {
         LPResult r = full_result();
         r.dual_residual->context.method_id.clear();
         return r;
       },
       0, {kResidualContext}},
      {"last dual measure with a NaN violation",
       [] {
         LPResult r = full_result();
         r.dual_residual->measures[2]->violation = kNaN;
         return r;
       },
       0, {kDualMeasure}},
      {"dual tolerance overflows",
       [] {
         LPResult r = full_result();
         r.dual_residual->context.relative_tolerance = 10.0;
         r.dual_residual->measures[0]->scale = 1e308;
         return r;
       },
       0, {kDualMeasure}},
      {"dual report with no measures",
       [] {
         LPResult r = full_result();
         // Empties all three entries while the context stays in place. A dual report without any
         // measurement is still consistent.
         r.dual_residual->measures = {};
         return r;
       },
       0, {}},
  };
  const LinearProgram program = infeasible_program();
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_findings(check_lp_result(c.make(), program, c.assurance), c.expected);
  }
}

// A supported infeasible or unbounded outcome conflicts only with a supported bound on the side it denies,
// and only when the claim itself is supported.
TEST(CheckLPResult, ConflictsBetweenSupportedOutcomesAndBounds) {
  const std::vector<ResultCase> cases = {
      {"certified infeasibility with a numerical upper bound",
       [] {
         LPResult r = farkas_result();
         // The certificate proves that no feasible point exists, while a finite upper bound claims
         // the minimum is at most 3. Both are supported, so they cannot stand together.
         r.upper_bound = bound(3.0);
         return r;
       },
       0, {kInfeasibleConflict}},
      {"certified infeasibility with a symbolic upper bound",
       [] {
         LPResult r = farkas_result();
         r.upper_bound = bound(3.0, SymbolicProvenance{"x = 3", "whole program"});
         return r;
       },
       0, {kInfeasibleConflict}},
      {"certificate failing its check reports the certificate, not the conflict",
       [] {
         LPResult r = farkas_result();
         // The same 0.5 weight as in the first table. The certificate check runs before the
         // conflict step, so a conflict is not derived from a proof that fails.
         std::get<FarkasCertificate>(r.claim.support).variable_upper = {0.5};
         r.upper_bound = bound(3.0);
         return r;
       },
       0, {kStationarity}},
      {"certified infeasibility with an unestablished upper bound",
       [] {
         LPResult r = farkas_result();
         // The bound is well formed, so it passes the bound step, but an unestablished support is
         // too weak to contradict the outcome.
         r.upper_bound = bound(3.0, Unestablished{});
         return r;
       },
       0, {}},
      {"certified infeasibility with an unchecked-certificate upper bound",
       [] {
         LPResult r = farkas_result();
         r.upper_bound = bound(3.0, UncheckedCertificate{"dual", "y = 1"});
         return r;
       },
       0, {}},
      {"certified infeasibility with a supported lower bound",
       [] {
         LPResult r = farkas_result();
         // By convention the minimum over an empty set is plus infinity, so a lower bound of 3
         // agrees with infeasibility.
         r.lower_bound = bound(3.0);
         return r;
       },
       0, {}},
      {"numerical infeasibility with a numerical upper bound",
       [] {
         LPResult r = full_result();
         // The conflict comes from the numerical upper bound −0.5 already in the full result. The
         // candidate that is also present draws no finding of its own.
         r.claim.outcome = LPOutcome::infeasible;
         return r;
       },
       0, {kInfeasibleConflict}},
      {"unestablished infeasibility with a numerical upper bound",
       [] {
         LPResult r = full_result();
         r.claim.outcome = LPOutcome::infeasible;
         r.claim.support = Unestablished{};
         return r;
       },
       0, {}},
      {"symbolic unboundedness with a numerical lower bound",
       [] {
         LPResult r = full_result();
         r.claim.outcome = LPOutcome::unbounded;
         r.claim.support = SymbolicProvenance{"ray d with cᵀd < 0", "whole program"};
         // Without the upper bound, the lower bound −1 is the only one left that can cause the
         // conflict: a minimum of at least −1 denies an objective that falls without limit.
         r.upper_bound.reset();
         return r;
       },
       0, {kUnboundedConflict}},
      {"unboundedness on an unchecked certificate with a numerical lower bound",
       [] {
         LPResult r = full_result();
         r.claim.outcome = LPOutcome::unbounded;
         r.claim.support = UncheckedCertificate{"ray", "d = -1"};
         return r;
       },
       0, {}},
      {"numerical unboundedness with an unestablished lower bound and a numerical upper bound",
       [] {
         LPResult r = full_result();
         r.claim.outcome = LPOutcome::unbounded;
         // The remaining supported upper bound is harmless, since an objective that falls without
         // limit certainly goes below −0.5.
         r.lower_bound->support = Unestablished{};
         return r;
       },
       0, {}},
      {"solved outcome with both bounds supported",
       [] { return full_result(); },
       0, {}},
      {"other outcome with both bounds supported",
       [] {
         LPResult r = full_result();
         r.claim.outcome = LPOutcome::other;
         return r;
       },
       0, {}},
  };
  const LinearProgram program = infeasible_program();
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_findings(check_lp_result(c.make(), program, c.assurance), c.expected);
  }
}

struct ClaimCase {
  const char* name;
  OutcomeClaim claim;
  std::int32_t assurance;
  std::vector<ExpectedDiagnostic> expected;
};

// The claim check reports every finding in order, and the assurance request only matters without
// validated evidence.
TEST(CheckOutcomeClaim, ReportsEveryFindingInOrder) {
  FarkasCertificate other_certificate = valid_certificate();
  // Only the problem ID differs. The certificate must match the program on both IDs, so one
  // difference is enough for the subject finding.
  other_certificate.problem_id = kOther;
  // Farkas support and the assurance finding exclude each other, which is why the case with every
  // claim finding lists three and not four. Assurance 2 draws nothing, so the request is compared
  // for equality with the validated level, not as a minimum. The prefix case drops just the final
  // colon, which shows that IDs are compared whole.
  const std::vector<ClaimCase> cases = {
      {"farkas support of an infeasible claim", {kProblem, kProgram, LPOutcome::infeasible, valid_certificate(), {}},
       1, {}},
      {"farkas support of a solved claim", {kProblem, kProgram, LPOutcome::solved, valid_certificate(), {}},
       0, {kOutcomeSupport}},
      {"farkas support of an unknown outcome", {kProblem, kProgram, static_cast<LPOutcome>(7), valid_certificate(), {}},
       0, {kOutcomeSupport}},
      {"certificate for another program", {kProblem, kProgram, LPOutcome::infeasible, other_certificate, {}},
       0, {kOutcomeSupportSubject}},
      {"certificate with an empty program ID is another program's",
       {kProblem, kProgram, LPOutcome::infeasible, FarkasCertificate{kProblem, "", {1.0}, {0.0}, {0.0}, {1.0}}, {}},
       0, {kOutcomeSupportSubject}},
      {"every claim finding at once", {kOther, kProgram, LPOutcome::unbounded, other_certificate, {}},
       1, {kOutcomeSubject, kOutcomeSupport, kOutcomeSupportSubject}},
      {"numerical support under required validated evidence",
       {kProblem, kProgram, LPOutcome::solved, numerical(), {}}, 1, {kOutcomeAssurance}},
      {"numerical support under numerical assurance", {kProblem, kProgram, LPOutcome::solved, numerical(), {}},
       0, {}},
      {"unestablished support under assurance 2 is not asked for evidence",
       {kProblem, kProgram, LPOutcome::other, Unestablished{}, {}}, 2, {}},
      {"claim for another problem and unchecked support under required evidence",
       {kOther, kProgram, LPOutcome::solved, UncheckedCertificate{"dual", "y"}, {}},
       1, {kOutcomeSubject, kOutcomeAssurance}},
      {"claim for a program whose ID is a prefix of the right one",
       {kProblem, "qel.trajectory.membership.v1:states[1]:1:0:1", LPOutcome::solved, numerical(), {}},
       0, {kOutcomeSubject}},
  };
  const LinearProgram program = infeasible_program();
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_findings(check_outcome_claim(c.claim, program, c.assurance), c.expected);
  }
}

struct SupportCase {
  const char* name;
  ClaimSupport support;
  // Validity and support are separate answers. A numerical check with a NaN tolerance is invalid
  // yet still counts as supported, so `check_lp_result` has to reject bad metadata before it looks
  // for conflicts.
  bool valid;
  bool supported;
};

// Which supports are well formed and which of them count as support.
TEST(ClaimSupportRules, ValidityAndSupportedTags) {
  const std::vector<SupportCase> cases = {
      {"unestablished", Unestablished{}, true, false},
      {"numerical at zero, negative zero accepted", NumericalCheck{0.0, -0.0, 0.0, "m"}, true, true},
      {"numerical with NaN absolute tolerance", NumericalCheck{kNaN, 0.0, 0.0, "m"}, false, true},
      {"numerical with infinite value", NumericalCheck{0.0, 0.0, kInf, "m"}, false, true},
      {"numerical with negative relative tolerance", NumericalCheck{0.0, -1e-9, 0.0, "m"}, false, true},
      {"numerical with empty method", NumericalCheck{0.0, 0.0, 0.0, ""}, false, true},
      {"symbolic provenance", SymbolicProvenance{"s", "t"}, true, true},
      {"symbolic provenance without statement", SymbolicProvenance{"", "t"}, false, true},
      {"unchecked certificate", UncheckedCertificate{"k", "c"}, true, false},
      {"unchecked certificate without kind", UncheckedCertificate{"", "c"}, false, false},
      {"farkas certificate", valid_certificate(), true, true},
      {"farkas certificate without problem", FarkasCertificate{"", kProgram, {}, {}, {}, {}}, false, true},
      {"farkas certificate without program", FarkasCertificate{kProblem, "", {}, {}, {}, {}}, false, true},
  };
  for (const SupportCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_support(c.support), c.valid);
    EXPECT_EQ(is_supported(c.support), c.supported);
  }
}

// Converts to a certificate by throwing, which leaves a variant it is emplaced into without alternative.
struct ThrowingConversion {
  operator FarkasCertificate() const { throw std::runtime_error("conversion failed"); }
};

// A support with no alternative is a programming error, not a finding.
TEST(ClaimSupportRules, SupportWithoutAlternativeIsALogicError) {
  LPResult r = full_result();
  // Index 4 is the Farkas alternative. `emplace` destroys the numerical support it held before
  // building the new value, and the conversion then throws, so nothing is left inside.
  EXPECT_THROW(r.claim.support.emplace<4>(ThrowingConversion{}), std::runtime_error);
  // An assertion that stops the test, because the expectations below mean nothing if the variant
  // kept a value.
  ASSERT_TRUE(r.claim.support.valueless_by_exception());
  const LinearProgram program = infeasible_program();
  // Everything else in the result is still consistent, so the exception can only come from the
  // empty support.
  EXPECT_THROW((void)check_lp_result(r, program, 0), std::logic_error);
  EXPECT_THROW((void)check_outcome_claim(r.claim, program, 0), std::logic_error);
  EXPECT_THROW((void)is_valid_support(r.claim.support), std::logic_error);
}

}  // namespace
}  // namespace qel::lp
