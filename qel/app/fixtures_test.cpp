/*
 * Builds the real fixtures, runs the reachable-plan check on the named cases, and holds the
 * results against the judge and the observation digest. Tests get a case from `make` and its
 * result from `run`, so the registry, the literal provider and the check are exercised together.
 * The last test then alters copies of passing results one field at a time.
 */
#include "qel/app/fixtures.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>

#include "qel/app/literal_provider.h"
#include "qel/app/observation_token.h"

namespace qel::app {
namespace {

class Fixtures : public testing::Test {
 protected:
  plan::ReachablePlanResult run(const PlanCase& c) const {
    return plan::check_reachable_plan(problem_, c.reference, c.registry,
                                      registry::MethodSelector{"app01.literal-provider", std::nullopt}, c.request,
                                      c.plan, RunControl{std::stop_token{}, std::nullopt, 1e-8, 1e-8});
  }
  PlanCase make(std::string_view name) const {
    return build_case(name, problem_, stage_reference_, inner_point_, empty_vertex_set_);
  }

  // GoogleTest constructs a new fixture object for each test, so these four are rebuilt every
  // time, and a builder that throws fails the test before its body runs.
  problem::ResolvedProblem problem_ = build_problem();
  sets::SetHandle stage_reference_ = build_stage_reference();
  sets::SetHandle inner_point_ = build_inner_point();
  sets::SetHandle empty_vertex_set_ = build_empty_vertex_set();
};

// The published problem's identity is fixed by its canonical content.
TEST_F(Fixtures, ProblemIdentity) {
  EXPECT_EQ(problem_->identity(),
            "qel.problem.v1.sha256:6bd170cc8b5b837b4a159c364aea5341360e2d919b4c2351dc6c8da67fd62f3e");
}

// The shared method ID is the literal provider's and selects the method that every case registers.
TEST_F(Fixtures, LiteralProviderIdSelectsTheCaseMethod) {
  EXPECT_EQ(literal_provider_id(), "app01.literal-provider");
  // Compares addresses, not characters: a function that built a new text on each call would not
  // meet this.
  EXPECT_EQ(literal_provider_id().data(), literal_provider_id().data());
  const PlanCase c = make("valid_plan");
  const registry::Registration<registry::ApproximationPort>* entry = c.registry.find(literal_provider_id());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->method_id, literal_provider_id());
}

// Each case's real result meets its own expectation and no other case's.
TEST_F(Fixtures, EachCaseMeetsOnlyItsOwnExpectation) {
  // The digests follow from `observation_mix`: 4354685564936845354 is 2 × kTokenStep modulo 2^64,
  // the mix for membership code 2, termination code 0 and neither value nor trajectory.
  // 11400714815028100113 is kTokenStep XOR 0x100020004, the mix for membership 1, objective 1,
  // feasibility 2 and four residuals without a value.
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"valid_plan", 16014652633269369873ULL},
      {"invalid_plan", 11400714815028100113ULL},
      {"empty_inner", 4354685564936845354ULL},
  };
  for (const auto& [name, mix] : cases) {
    SCOPED_TRACE(std::string(name));
    const plan::ReachablePlanResult result = run(make(name));
    EXPECT_EQ(observation_mix(result), mix);
    // Nine judgements in all: three on the diagonal must be true and six must be false.
    for (const auto& [other, unused] : cases) {
      EXPECT_EQ(meets_expectation(result, other), other == name) << other;
    }
  }
}

// The judge refuses a result that differs from the expectation in one field only.
TEST_F(Fixtures, JudgeRefusesSingleDifferences) {
  const plan::ReachablePlanResult valid = run(make("valid_plan"));
  const plan::ReachablePlanResult empty = run(make("empty_inner"));
  // Both baselines must pass first; otherwise the refusals below could come from something other
  // than the altered field.
  ASSERT_TRUE(meets_expectation(valid, "valid_plan"));
  ASSERT_TRUE(meets_expectation(empty, "empty_inner"));

  auto cancelled = valid;
  cancelled.termination = Termination::cancelled;
  EXPECT_FALSE(meets_expectation(cancelled, "valid_plan"));

  auto one_diagnostic = valid;
  one_diagnostic.diagnostics.push_back(make_diagnostic(Severity::refuted, "x", "y"));
  EXPECT_FALSE(meets_expectation(one_diagnostic, "valid_plan"));

  auto two_diagnostics = empty;
  // Repeating the diagnostic already there keeps the content right and makes only the count wrong.
  two_diagnostics.diagnostics.push_back(empty.diagnostics.front());
  EXPECT_FALSE(meets_expectation(two_diagnostics, "empty_inner"));

  auto tolerance = valid;
  tolerance.trajectory->residuals[0].tolerance = 3e-8;  // not the binary64 value of 2 × 1e-8 + 1e-8
  EXPECT_FALSE(meets_expectation(tolerance, "valid_plan"));

  auto field = valid;
  // Differs by one trailing space, so a prefix comparison would miss it.
  field.trajectory->residuals[1].field = "controls[0].singleton[0] ";
  EXPECT_FALSE(meets_expectation(field, "valid_plan"));

  auto no_value = valid;
  no_value.achievable_value.reset();
  EXPECT_FALSE(meets_expectation(no_value, "valid_plan"));

  // An out-of-table basis is a refusal, never an exception.
  auto basis = valid;
  std::get<approximation::EnclosedApproximation>(*basis.approximation).basis = static_cast<InclusionBasis>(17);
  EXPECT_FALSE(meets_expectation(basis, "valid_plan"));

  auto none = valid;
  // Removes the whole optional, so the judge has to test for presence before it reads the
  // alternative.
  none.approximation.reset();
  EXPECT_FALSE(meets_expectation(none, "valid_plan"));
}

}  // namespace
}  // namespace qel::app
