#include "qel/verification/internal/bindings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel/problem/problem_test_support.h"
#include "qel/problem/publication.h"

namespace qel {
// Readable findings in failure messages.
[[maybe_unused]] static void PrintTo(const Diagnostic& d, std::ostream* out) {
  *out << "{" << static_cast<int>(d.severity) << ", \"" << d.field << "\", \"" << d.message << "\"}";
}
[[maybe_unused]] static void PrintTo(CheckStatus status, std::ostream* out) { *out << status_name(status); }
}  // namespace qel

namespace qel::verification {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr const char* kIdentityMessage = "problem identity differs from original resolved data";
constexpr const char* kMalformed = "malformed numerical evidence";
constexpr const char* kNonfiniteBound = "bound must be finite";
constexpr const char* kBackendMessage = "missing program identity or nonfinite bound";
constexpr const char* kRequestMessage =
    "reported family request differs from the independently supplied effective request";
constexpr const char* kStrategyMessage = "reported strategy identity differs from the independently supplied strategy";
constexpr const char* kVersionMessage = "reported strategy version differs from the independently supplied version";
constexpr const char* kLineageMessage =
    "reported ordered transformation lineage differs from the independently supplied lineage";
constexpr const char* kExpectedMissing =
    "an independent expected synthesis binding is required to verify a reported family";
constexpr const char* kCoordinatesMessage = "family identity coordinates differ from original problem";
constexpr const char* kRelationCoordinates = "joint relation coordinates differ from original problem";
constexpr const char* kRepresentationMessage = "relation representation differs from effective request";
constexpr const char* kCompletenessMessage = "completeness is not bound to the published family identity";

Diagnostic mismatch(std::string field, std::string message) {
  return Diagnostic{Severity::mismatch, std::move(field), std::move(message)};
}

evidence::ClaimSupport good_support() { return evidence::NumericalCheck{1e-8, 1e-8, 0.0, "residual"}; }
// Malformed: a negative measured value.
evidence::ClaimSupport bad_support() { return evidence::NumericalCheck{1e-8, 1e-8, -1.0, "residual"}; }

// The request fields the checks read, owned by the test.
struct Claims {
  TrajectoryWitness witness;
  std::optional<TrajectoryOutcomeClaim> outcome;
  std::optional<ReportedFamily> family;
  std::optional<BoundEvidence> bounds_lower;
  std::optional<BoundEvidence> bounds_upper;
  std::vector<BackendBoundPair> backend_bounds;
  std::optional<ExpectedSynthesis> expected_synthesis;

  [[nodiscard]] BindingClaims view() const {
    return BindingClaims{witness, outcome, family, bounds_lower, bounds_upper, backend_bounds, expected_synthesis};
  }
};

// A published one-state problem (coordinates {1, 1, 0, 1}) and a context over it, with families that bind
// to it in every respect; each test spoils what it is about.
class BindingsTest : public ::testing::Test {
 protected:
  BindingsTest()
      : problem_(publish_fixture()),
        identity_(problem_->identity()),
        context_{problem_.get(), run_control_, nullptr,
                 ReportFields{identity_, 1000000, 1000, termination_, residuals_, diagnostics_}} {
    claims_.witness.problem = identity_;
  }

  static problem::ResolvedProblem publish_fixture() {
    problem::PublicationRequest request;
    request.policy = problem::test_support::fixture_policy();
    auto result = problem::publish(problem::test_support::fixture_problem(), request);
    return std::get<problem::ResolvedProblem>(std::move(result));
  }

  [[nodiscard]] CheckStatus run() { return check_bindings(context_, claims_.view()); }

  [[nodiscard]] EffectiveRequest request() const {
    return EffectiveRequest{"qel.family.optimal", identity_, 1, 1e-8, 1e-9, 0, "qel.polyhedron.h", std::nullopt};
  }

  [[nodiscard]] static std::vector<LineageEntry> lineage() {
    return {LineageEntry{"reduce", "1", "source", "reduced", "depth=2"},
            LineageEntry{"lift", "2", "reduced", "family", ""}};
  }

  [[nodiscard]] IdentityEvidence evidence() const { return IdentityEvidence{identity_, good_support()}; }
  [[nodiscard]] BoundEvidence bound(double value) const { return BoundEvidence{value, identity_, good_support()}; }
  [[nodiscard]] static FamilyRelation relation() {
    return FamilyRelation{FamilyCoordinates{1, 1, 0, 1}, "qel.polyhedron.h", sets::SetHandle{}};
  }

  [[nodiscard]] ReportedFamily family(FamilyPayload payload) const {
    return ReportedFamily{identity_, request(), FamilyCoordinates{1, 1, 0, 1}, "enumeration", "3", lineage(),
                          std::move(payload), {1, 0}};
  }

  [[nodiscard]] CompletenessBinding completeness() const {
    return CompletenessBinding{identity_, request(), FamilyCoordinates{1, 1, 0, 1}, "enumeration", "3", lineage()};
  }

  [[nodiscard]] ReportedFamily complete_family() const {
    return family(CompleteFamily{relation(), evidence(), bound(1.0), bound(2.0), completeness(), {"note"}});
  }
  [[nodiscard]] ReportedFamily partial_family() const {
    return family(PartialFamily{relation(), evidence(), bound(1.0), bound(2.0), evidence(), {}});
  }
  [[nodiscard]] ReportedFamily candidate_family() const {
    return family(CandidateFamily{relation(), OuterCandidateSet{evidence()},
                                  WitnessFeasibility{TrajectoryWitness{identity_, {{2.0}, {3.0}}, {{3.0}}, 3.0},
                                                     evidence()},
                                  {}});
  }

  [[nodiscard]] ExpectedSynthesis expected() const {
    return ExpectedSynthesis{request(), "enumeration", "3", lineage()};
  }

  // Reports `f` with the matching expectation.
  void report_family(ReportedFamily f) {
    claims_.family = std::move(f);
    claims_.expected_synthesis = expected();
  }

  problem::ResolvedProblem problem_;
  std::string identity_;
  RunControl run_control_{{}, std::nullopt, 1e-8, 1e-8};
  Termination termination_ = Termination::completed;
  std::vector<ResidualEntry> residuals_;
  std::vector<Diagnostic> diagnostics_;
  VerificationContext context_;
  Claims claims_;
};

// A request with only a witness that names the problem binds, and nothing else is touched.
TEST_F(BindingsTest, WitnessAloneBinds) {
  EXPECT_EQ(run(), CheckStatus::numerical_pass);
  EXPECT_TRUE(diagnostics_.empty());
  EXPECT_TRUE(residuals_.empty());
  EXPECT_EQ(termination_, Termination::completed);
}

// Identities compare byte for byte, including length: a prefix, an extension or a case change is another
// problem.
TEST_F(BindingsTest, WitnessIdentityMustMatchExactly) {
  const std::string& id = identity_;
  std::string upper = id;
  upper.back() = static_cast<char>(upper.back() == 'a' ? 'A' : 'a');
  std::string embedded_nul = id;
  embedded_nul.push_back('\0');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"prefix", id.substr(0, id.size() - 1)}, {"extension", id + "0"}, {"empty", ""},
      {"last digit", upper},                   {"trailing nul", embedded_nul},
  };
  for (const auto& [name, reported] : cases) {
    SCOPED_TRACE(name);
    diagnostics_.clear();
    claims_.witness.problem = reported;
    EXPECT_EQ(run(), CheckStatus::invalid_input);
    EXPECT_EQ(diagnostics_, (std::vector<Diagnostic>{mismatch("witness.problem", kIdentityMessage)}));
  }
}

// A numerical support needs finite, nonnegative numbers (−0.0 included) and a method; other tags are not
// examined, however odd their content.
TEST_F(BindingsTest, NumericalSupportRules) {
  struct Case {
    const char* name;
    evidence::ClaimSupport support;
    bool passes;
  };
  const Case cases[] = {
      {"all zero, value -0", evidence::NumericalCheck{0.0, 0.0, -0.0, "m"}, true},
      {"negative zero tolerances", evidence::NumericalCheck{-0.0, -0.0, 0.0, "m"}, true},
      {"largest finite", evidence::NumericalCheck{1.7976931348623157e308, 1.7976931348623157e308, 1.0, "m"}, true},
      {"value -1e-300", evidence::NumericalCheck{1e-8, 1e-8, -1e-300, "m"}, false},
      {"value NaN", evidence::NumericalCheck{1e-8, 1e-8, kNaN, "m"}, false},
      {"value infinite", evidence::NumericalCheck{1e-8, 1e-8, kInf, "m"}, false},
      {"empty method", evidence::NumericalCheck{1e-8, 1e-8, 0.0, ""}, false},
      {"negative absolute tolerance", evidence::NumericalCheck{-1e-8, 1e-8, 0.0, "m"}, false},
      {"NaN relative tolerance", evidence::NumericalCheck{1e-8, kNaN, 0.0, "m"}, false},
      {"infinite absolute tolerance", evidence::NumericalCheck{kInf, 0.0, 0.0, "m"}, false},
      {"unestablished", evidence::Unestablished{}, true},
      {"symbolic provenance, empty", evidence::SymbolicProvenance{}, true},
      {"unchecked certificate, empty", evidence::UncheckedCertificate{}, true},
      {"validated evidence naming nothing", evidence::FarkasCertificate{"", "", {kNaN}, {}, {}, {}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics_.clear();
    claims_.outcome = TrajectoryOutcomeClaim{identity_, 0, c.support, {}};
    if (c.passes) {
      EXPECT_EQ(run(), CheckStatus::numerical_pass);
      EXPECT_TRUE(diagnostics_.empty());
    } else {
      EXPECT_EQ(run(), CheckStatus::invalid_input);
      EXPECT_EQ(diagnostics_, (std::vector<Diagnostic>{mismatch("outcome.support", kMalformed)}));
    }
  }
}

// The outcome's subject is checked before its support, and both findings are reported.
TEST_F(BindingsTest, OutcomeSubjectThenSupport) {
  claims_.outcome = TrajectoryOutcomeClaim{"qel.problem.v1.sha256:other", 3, bad_support(), {"remark"}};
  EXPECT_EQ(run(), CheckStatus::invalid_input);
  EXPECT_EQ(diagnostics_, (std::vector<Diagnostic>{mismatch("outcome.subject", kIdentityMessage),
                                                   mismatch("outcome.support", kMalformed)}));
}

// A family of every kind that binds in every respect passes, with no finding.
TEST_F(BindingsTest, BoundFamilyOfEachKindPasses) {
  const std::pair<const char*, ReportedFamily> cases[] = {
      {"complete", complete_family()}, {"partial", partial_family()}, {"candidate", candidate_family()}};
  for (const auto& [name, f] : cases) {
    SCOPED_TRACE(name);
    diagnostics_.clear();
    report_family(f);
    EXPECT_EQ(run(), CheckStatus::numerical_pass);
    EXPECT_TRUE(diagnostics_.empty());
  }
}

// Spoils every common family field and the relation: the family's own identity, its expected synthesis and
// its relation, in that order, for any kind.
void spoil_common(ReportedFamily& f, FamilyRelation& relation) {
  f.problem = "qel.problem.v1.sha256:other";
  f.request.objective = "objective of another problem";
  f.coordinates.horizon = 2;
  f.strategy = "sampling";
  f.strategy_version = "4";
  f.lineage.pop_back();
  relation.coordinates.state_dimension = 7;
  relation.representation = "qel.polyhedron.v";
}

std::vector<Diagnostic> common_findings() {
  return {
      mismatch("family.problem", kIdentityMessage),
      mismatch("family.request.objective", kIdentityMessage),
      mismatch("family.coordinates", kCoordinatesMessage),
      mismatch("family.expected_synthesis.request", kRequestMessage),
      mismatch("family.expected_synthesis.strategy", kStrategyMessage),
      mismatch("family.expected_synthesis.strategy_version", kVersionMessage),
      mismatch("family.expected_synthesis.lineage", kLineageMessage),
      mismatch("family.relation.coordinates", kRelationCoordinates),
      mismatch("family.relation.representation", kRepresentationMessage),
  };
}

void append(std::vector<Diagnostic>& to, std::vector<Diagnostic> more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Spoils the optimum and the family bounds of an optimal (complete or partial) family.
template <class OptimalFamily>
void spoil_optimum_and_bounds(OptimalFamily& payload) {
  payload.optimum.problem = "";
  payload.optimum.support = bad_support();
  payload.bounds_lower->problem = "elsewhere";
  payload.bounds_lower->support = bad_support();
  payload.bounds_lower->value = -kInf;
  payload.bounds_upper->value = kNaN;
}

std::vector<Diagnostic> optimum_and_bounds_findings() {
  return {
      mismatch("family.optimum", kIdentityMessage),     mismatch("family.optimum", kMalformed),
      mismatch("family.bounds.lower", kIdentityMessage), mismatch("family.bounds.lower", kMalformed),
      mismatch("family.bounds.lower", kNonfiniteBound),  mismatch("family.bounds.upper", kNonfiniteBound),
  };
}

// Every comparison of a complete family fails and each is reported once, in order; the completeness binding
// still names the family as it was, so it no longer binds.
TEST_F(BindingsTest, CompleteFamilyFindingsInOrder) {
  ReportedFamily f = complete_family();
  auto& payload = std::get<CompleteFamily>(f.payload);
  spoil_common(f, payload.relation);
  spoil_optimum_and_bounds(payload);
  report_family(std::move(f));

  std::vector<Diagnostic> want = common_findings();
  append(want, optimum_and_bounds_findings());
  want.push_back(mismatch("family.completeness.binding", kCompletenessMessage));
  EXPECT_EQ(run(), CheckStatus::invalid_input);
  EXPECT_EQ(diagnostics_, want);
}

// Every comparison of a partial family fails and is reported in order, the optimal subset last.
TEST_F(BindingsTest, PartialFamilyFindingsInOrder) {
  ReportedFamily f = partial_family();
  auto& payload = std::get<PartialFamily>(f.payload);
  spoil_common(f, payload.relation);
  spoil_optimum_and_bounds(payload);
  payload.optimal_subset = IdentityEvidence{"x", evidence::NumericalCheck{0.0, 0.0, 0.0, ""}};
  report_family(std::move(f));

  std::vector<Diagnostic> want = common_findings();
  append(want, optimum_and_bounds_findings());
  append(want, {mismatch("family.partial.optimal_subset", kIdentityMessage),
                mismatch("family.partial.optimal_subset", kMalformed)});
  EXPECT_EQ(run(), CheckStatus::invalid_input);
  EXPECT_EQ(diagnostics_, want);
}

// Every comparison of a candidate family fails and is reported in order: candidate set, then the witness's
// problem before its evidence's identity and support.
TEST_F(BindingsTest, CandidateFamilyFindingsInOrder) {
  ReportedFamily f = candidate_family();
  auto& payload = std::get<CandidateFamily>(f.payload);
  spoil_common(f, payload.relation);
  payload.candidate_set = OuterCandidateSet{IdentityEvidence{"outer", bad_support()}};
  auto& feasibility = std::get<WitnessFeasibility>(payload.feasibility);
  feasibility.witness.problem = "witness of another problem";
  feasibility.evidence = IdentityEvidence{"evidence of another problem", bad_support()};
  report_family(std::move(f));

  std::vector<Diagnostic> want = common_findings();
  append(want, {mismatch("family.candidate.outer", kIdentityMessage), mismatch("family.candidate.outer", kMalformed),
                mismatch("family.candidate.feasibility.witness", kIdentityMessage),
                mismatch("family.candidate.feasibility.witness", kIdentityMessage),
                mismatch("family.candidate.feasibility.witness", kMalformed)});
  EXPECT_EQ(run(), CheckStatus::invalid_input);
  EXPECT_EQ(diagnostics_, want);
}

// Each tag of candidate set and feasibility evidence is checked under its own path; the empty tags and the
// witness's unevaluated numbers give nothing.
TEST_F(BindingsTest, CandidateEvidenceByTag) {
  const IdentityEvidence wrong{"another", good_support()};
  struct Case {
    const char* name;
    CandidateSetEvidence candidate_set;
    CandidateFeasibility feasibility;
    std::vector<Diagnostic> want;
  };
  const std::vector<Case> cases = {
      {"inner", InnerCandidateSet{wrong}, NoFeasibilityEvidence{},
       {mismatch("family.candidate.inner", kIdentityMessage)}},
      {"no set, relation", NoCandidateSet{}, RelationFeasibility{wrong},
       {mismatch("family.candidate.feasibility.relation", kIdentityMessage)}},
      {"no set, no feasibility", NoCandidateSet{}, NoFeasibilityEvidence{}, {}},
      {"witness with nonfinite numbers", NoCandidateSet{},
       WitnessFeasibility{TrajectoryWitness{identity_, {{kNaN}}, {}, kInf}, evidence()}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics_.clear();
    ReportedFamily f = candidate_family();
    auto& payload = std::get<CandidateFamily>(f.payload);
    payload.candidate_set = c.candidate_set;
    payload.feasibility = c.feasibility;
    report_family(std::move(f));
    EXPECT_EQ(run(), c.want.empty() ? CheckStatus::numerical_pass : CheckStatus::invalid_input);
    EXPECT_EQ(diagnostics_, c.want);
  }
}

// Without an independent expectation a family cannot bind, but its kind checks still run after the finding.
TEST_F(BindingsTest, FamilyWithoutExpectedSynthesis) {
  ReportedFamily f = partial_family();
  std::get<PartialFamily>(f.payload).optimal_subset.problem = "another";
  claims_.family = std::move(f);
  EXPECT_EQ(run(), CheckStatus::invalid_input);
  EXPECT_EQ(diagnostics_, (std::vector<Diagnostic>{mismatch("family.expected_synthesis", kExpectedMissing),
                                                   mismatch("family.partial.optimal_subset", kIdentityMessage)}));
}

// Every one of the eight request fields takes part in the comparison with the expected request, numbers by
// IEEE comparison (−0.0 equals 0.0; NaN equals nothing, not even NaN) and the optional code by presence and
// value.
TEST_F(BindingsTest, EffectiveRequestEquality) {
  using Change = void (*)(EffectiveRequest&);
  struct Case {
    const char* name;
    Change reported;  // applied to the family's request
    Change expected;  // applied to the independently supplied one
    bool equal;
  };
  const Case cases[] = {
      {"target", [](EffectiveRequest& r) { r.target += "x"; }, nullptr, false},
      {"family kind", [](EffectiveRequest& r) { r.family_kind = 2; }, nullptr, false},
      {"absolute tolerance", [](EffectiveRequest& r) { r.absolute_tolerance = 1e-7; }, nullptr, false},
      {"relative tolerance", [](EffectiveRequest& r) { r.relative_tolerance = 1e-8; }, nullptr, false},
      {"assurance", [](EffectiveRequest& r) { r.assurance = 1; }, nullptr, false},
      {"candidate limit present on one side", [](EffectiveRequest& r) { r.candidate_limit = 0; }, nullptr, false},
      {"candidate limits differ", [](EffectiveRequest& r) { r.candidate_limit = 3; },
       [](EffectiveRequest& r) { r.candidate_limit = 4; }, false},
      {"candidate limits equal", [](EffectiveRequest& r) { r.candidate_limit = 3; },
       [](EffectiveRequest& r) { r.candidate_limit = 3; }, true},
      {"NaN on both sides", [](EffectiveRequest& r) { r.absolute_tolerance = kNaN; },
       [](EffectiveRequest& r) { r.absolute_tolerance = kNaN; }, false},
      {"+0.0 against -0.0", [](EffectiveRequest& r) { r.relative_tolerance = 0.0; },
       [](EffectiveRequest& r) { r.relative_tolerance = -0.0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics_.clear();
    ReportedFamily f = candidate_family();
    ExpectedSynthesis e = expected();
    if (c.reported != nullptr) c.reported(f.request);
    if (c.expected != nullptr) c.expected(e.request);
    claims_.family = std::move(f);
    claims_.expected_synthesis = std::move(e);
    if (c.equal) {
      EXPECT_EQ(run(), CheckStatus::numerical_pass);
      EXPECT_TRUE(diagnostics_.empty());
    } else {
      EXPECT_EQ(run(), CheckStatus::invalid_input);
      EXPECT_EQ(diagnostics_,
                (std::vector<Diagnostic>{mismatch("family.expected_synthesis.request", kRequestMessage)}));
    }
  }
}

// The objective text and the relation representation of the request also enter the expected-synthesis
// comparison, besides their own checks.
TEST_F(BindingsTest, RequestTextsCountTwice) {
  ReportedFamily f = candidate_family();
  f.request.relation_representation = "qel.polyhedron.v";
  claims_.family = std::move(f);
  claims_.expected_synthesis = expected();
  EXPECT_EQ(run(), CheckStatus::invalid_input);
  EXPECT_EQ(diagnostics_, (std::vector<Diagnostic>{mismatch("family.expected_synthesis.request", kRequestMessage),
                                                   mismatch("family.relation.representation", kRepresentationMessage)}));
}

// Lineages are equal only with the same length and the same five texts in every entry, in order.
TEST_F(BindingsTest, LineageEquality) {
  struct Case {
    const char* name;
    void (*change)(std::vector<LineageEntry>&);
  };
  const Case cases[] = {
      {"entry dropped", [](std::vector<LineageEntry>& l) { l.pop_back(); }},
      {"entry added", [](std::vector<LineageEntry>& l) { l.push_back(l.back()); }},
      {"order swapped", [](std::vector<LineageEntry>& l) { std::swap(l[0], l[1]); }},
      {"operation", [](std::vector<LineageEntry>& l) { l[1].operation = "lower"; }},
      {"version", [](std::vector<LineageEntry>& l) { l[1].version = ""; }},
      {"source", [](std::vector<LineageEntry>& l) { l[1].source = "other"; }},
      {"result", [](std::vector<LineageEntry>& l) { l[0].result = "other"; }},
      {"parameters", [](std::vector<LineageEntry>& l) { l[1].parameters = " "; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics_.clear();
    ReportedFamily f = candidate_family();
    c.change(f.lineage);
    report_family(std::move(f));
    EXPECT_EQ(run(), CheckStatus::invalid_input);
    EXPECT_EQ(diagnostics_, (std::vector<Diagnostic>{mismatch("family.expected_synthesis.lineage", kLineageMessage)}));
  }
}

// Each of the four coordinate values is compared, for the family and for its joint relation.
TEST_F(BindingsTest, CoordinateEquality) {
  using Change = void (*)(FamilyCoordinates&);
  const std::pair<const char*, Change> cases[] = {
      {"n", [](FamilyCoordinates& c) { c.state_dimension = 0; }},
      {"m", [](FamilyCoordinates& c) { c.input_dimension = 2; }},
      {"p", [](FamilyCoordinates& c) { c.external_dimension = 1; }},
      {"T", [](FamilyCoordinates& c) { c.horizon = 0; }},
      {"T that agrees in its low 32 bits", [](FamilyCoordinates& c) { c.horizon = (std::uint64_t{1} << 32) + 1; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    diagnostics_.clear();
    ReportedFamily f = partial_family();
    change(f.coordinates);
    // A partial family has no completeness binding, so only the two coordinate checks can fail.
    change(std::get<PartialFamily>(f.payload).relation.coordinates);
    report_family(std::move(f));
    EXPECT_EQ(run(), CheckStatus::invalid_input);
    EXPECT_EQ(diagnostics_, (std::vector<Diagnostic>{mismatch("family.coordinates", kCoordinatesMessage),
                                                     mismatch("family.relation.coordinates", kRelationCoordinates)}));
  }
}

// The completeness binding must repeat all six parts of the family's identity.
TEST_F(BindingsTest, CompletenessBindingEquality) {
  using Change = void (*)(CompletenessBinding&);
  const std::pair<const char*, Change> cases[] = {
      {"problem", [](CompletenessBinding& b) { b.problem += "0"; }},
      {"request", [](CompletenessBinding& b) { b.request.candidate_limit = 5; }},
      {"coordinates", [](CompletenessBinding& b) { b.coordinates.external_dimension = 3; }},
      {"strategy", [](CompletenessBinding& b) { b.strategy = ""; }},
      {"strategy version", [](CompletenessBinding& b) { b.strategy_version = "3.0"; }},
      {"lineage", [](CompletenessBinding& b) { b.lineage.clear(); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    diagnostics_.clear();
    ReportedFamily f = complete_family();
    change(std::get<CompleteFamily>(f.payload).completeness);
    report_family(std::move(f));
    EXPECT_EQ(run(), CheckStatus::invalid_input);
    EXPECT_EQ(diagnostics_,
              (std::vector<Diagnostic>{mismatch("family.completeness.binding", kCompletenessMessage)}));
  }
}

// A family whose request holds NaN can never bind: not to the expectation, and not to its own completeness
// binding, even where every copy holds the same NaN; −0.0 binds to +0.0.
TEST_F(BindingsTest, CompletenessBindingNaNAndNegativeZero) {
  ReportedFamily f = complete_family();
  f.request.relative_tolerance = kNaN;
  std::get<CompleteFamily>(f.payload).completeness.request.relative_tolerance = kNaN;
  ExpectedSynthesis e = expected();
  e.request.relative_tolerance = kNaN;
  claims_.family = f;
  claims_.expected_synthesis = e;
  EXPECT_EQ(run(), CheckStatus::invalid_input);
  EXPECT_EQ(diagnostics_, (std::vector<Diagnostic>{mismatch("family.expected_synthesis.request", kRequestMessage),
                                                   mismatch("family.completeness.binding", kCompletenessMessage)}));

  diagnostics_.clear();
  f.request.relative_tolerance = -0.0;
  std::get<CompleteFamily>(f.payload).completeness.request.relative_tolerance = 0.0;
  e.request.relative_tolerance = 0.0;
  claims_.family = f;
  claims_.expected_synthesis = e;
  EXPECT_EQ(run(), CheckStatus::numerical_pass);
  EXPECT_TRUE(diagnostics_.empty());
}

// A request's bounds: absent gives nothing; present ones are checked for identity, support and a finite
// value, lower before upper.
TEST_F(BindingsTest, RequestBounds) {
  claims_.bounds_lower = std::nullopt;
  claims_.bounds_upper = bound(-0.0);
  EXPECT_EQ(run(), CheckStatus::numerical_pass);
  EXPECT_TRUE(diagnostics_.empty());

  claims_.bounds_lower = bound(kInf);
  EXPECT_EQ(run(), CheckStatus::invalid_input);
  EXPECT_EQ(diagnostics_, (std::vector<Diagnostic>{mismatch("bounds.lower", kNonfiniteBound)}));

  diagnostics_.clear();
  claims_.bounds_lower = BoundEvidence{kNaN, "other", bad_support()};
  claims_.bounds_upper = BoundEvidence{1.0, "other", good_support()};
  EXPECT_EQ(run(), CheckStatus::invalid_input);
  EXPECT_EQ(diagnostics_, (std::vector<Diagnostic>{
                              mismatch("bounds.lower", kIdentityMessage), mismatch("bounds.lower", kMalformed),
                              mismatch("bounds.lower", kNonfiniteBound), mismatch("bounds.upper", kIdentityMessage)}));
}

// Backend bounds are checked pair by pair, lower before upper, each under its indexed path; an empty
// program identity or a nonfinite value gives one finding after the identity and support checks.
TEST_F(BindingsTest, BackendBounds) {
  const lp::BoundClaim good{1.0, identity_, "program", good_support(), {"not read"}};
  lp::BoundClaim no_program = good;
  no_program.program_id.clear();
  claims_.backend_bounds = {BackendBoundPair{good, no_program}};
  EXPECT_EQ(run(), CheckStatus::invalid_input);
  EXPECT_EQ(diagnostics_, (std::vector<Diagnostic>{mismatch("backend_bounds[0].upper", kBackendMessage)}));

  diagnostics_.clear();
  lp::BoundClaim everything_wrong{kNaN, "other", "", bad_support(), {}};
  lp::BoundClaim infinite = good;
  infinite.value = -kInf;
  claims_.backend_bounds = {BackendBoundPair{std::nullopt, std::nullopt}, BackendBoundPair{good, good},
                            BackendBoundPair{everything_wrong, std::nullopt},
                            BackendBoundPair{std::nullopt, infinite}};
  EXPECT_EQ(run(), CheckStatus::invalid_input);
  EXPECT_EQ(diagnostics_, (std::vector<Diagnostic>{mismatch("backend_bounds[2].lower", kIdentityMessage),
                                                   mismatch("backend_bounds[2].lower", kMalformed),
                                                   mismatch("backend_bounds[2].lower", kBackendMessage),
                                                   mismatch("backend_bounds[3].upper", kBackendMessage)}));
}

// When every part of a request fails, the findings come in the fixed order of the parts, and they are
// appended after diagnostics already in the report.
TEST_F(BindingsTest, OrderAcrossTheRequest) {
  diagnostics_.push_back(Diagnostic{Severity::invalid, "earlier", "kept"});
  claims_.witness.problem = "w";
  claims_.outcome = TrajectoryOutcomeClaim{"o", 0, bad_support(), {}};
  ReportedFamily f = candidate_family();
  f.problem = "f";
  claims_.family = std::move(f);  // no expected synthesis
  claims_.bounds_lower = bound(kNaN);
  claims_.bounds_upper = bound(kInf);
  lp::BoundClaim no_program{1.0, identity_, "", good_support(), {}};
  claims_.backend_bounds = {BackendBoundPair{no_program, no_program}};

  EXPECT_EQ(run(), CheckStatus::invalid_input);
  EXPECT_EQ(diagnostics_, (std::vector<Diagnostic>{
                              Diagnostic{Severity::invalid, "earlier", "kept"},
                              mismatch("witness.problem", kIdentityMessage),
                              mismatch("outcome.subject", kIdentityMessage),
                              mismatch("outcome.support", kMalformed),
                              mismatch("family.problem", kIdentityMessage),
                              mismatch("family.expected_synthesis", kExpectedMissing),
                              mismatch("bounds.lower", kNonfiniteBound),
                              mismatch("bounds.upper", kNonfiniteBound),
                              mismatch("backend_bounds[0].lower", kBackendMessage),
                              mismatch("backend_bounds[0].upper", kBackendMessage),
                          }));
  EXPECT_TRUE(residuals_.empty());
  EXPECT_EQ(termination_, Termination::completed);
}

// The flag belongs to one call: a passing call after a failing one passes again.
TEST_F(BindingsTest, FlagIsPerCall) {
  claims_.witness.problem = "another";
  EXPECT_EQ(run(), CheckStatus::invalid_input);
  claims_.witness.problem = identity_;
  diagnostics_.clear();
  EXPECT_EQ(run(), CheckStatus::numerical_pass);
  EXPECT_TRUE(diagnostics_.empty());
}

// Converting to the method text throws partway through an emplace, leaving the support valueless.
struct ThrowsOnConversion {
  operator std::string() const { throw std::runtime_error("conversion"); }
};

// Misuse is a programming error, never undefined behaviour: a support without an alternative, or a family
// checked without the problem it must be compared with.
TEST_F(BindingsTest, ProgrammingErrors) {
  evidence::ClaimSupport support = good_support();
  EXPECT_THROW(support.emplace<evidence::NumericalCheck>(0.0, 0.0, 0.0, ThrowsOnConversion{}), std::runtime_error);
  ASSERT_TRUE(support.valueless_by_exception());
  claims_.outcome = TrajectoryOutcomeClaim{identity_, 0, support, {}};
  EXPECT_THROW((void)run(), std::logic_error);

  claims_.outcome.reset();
  report_family(candidate_family());
  context_.problem = nullptr;
  EXPECT_THROW((void)run(), std::logic_error);
}

}  // namespace
}  // namespace qel::verification
