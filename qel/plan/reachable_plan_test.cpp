/*
 * Runs the check end to end on a problem with one state coordinate and a horizon of one. `Call`
 * holds inputs that agree with each other, and a test usually changes one of them before it calls
 * `run`. The provider is a fake with a chosen answer, but it is registered and asked through the
 * real registry, so the admission of its answer is exercised too. A static call counter shows
 * whether the provider was reached; tests that read it must reset it first. Cases that end before
 * verification share `expect_single`.
 */
#include "qel/plan/reachable_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <utility>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/problem/one_state_problem.h"
#include "qel/testing/builders.h"
#include "qel/testing/values.h"

namespace qel::plan {
namespace {

using qel::testing::dense;
using qel::testing::HoldsAlternative;
using qel::testing::vec;

// The report program's problem, x1 = 0·x0 + 1·u0 with u0 fixed to 3, x free, objective x1; the initial
// condition and the information pattern vary per test.
problem::ResolvedProblem publish_problem(problem::InitialCondition initial,
                                         problem::InformationPattern information) {
  // The information pattern goes in through the builder, while the initial condition replaces the
  // one the builder made. Both must be set before publication, because the identity and the
  // profile are read from the published problem.
  problem::ProblemDefinition definition = problem::OneStateProblem{.information = information}.definition();
  definition.initial = std::move(initial);
  problem::PublicationRequest request;
  request.policy = optimization::ObjectivePolicy{evidence::Assurance::numerical, 1e-8, 1e-8};
  return qel::testing::unwrap(problem::publish(definition, request));
}

// The rows read x ≤ 4 and −x ≤ −2, which gives 2 ≤ x ≤ 4; the matrix with no rows stands for no
// equalities. Each call makes a new object, and the mismatch test relies on two such handles
// comparing unequal although their bounds agree.
sets::SetHandle interval_2_4() {
  return sets::handle(std::get<sets::NativeSet>(sets::make_h_polyhedron(
      {"reference", 1, {"x"}}, sets::HPolyhedron{dense(2, 1, {1.0, -1.0}), vec({4.0, -2.0}), dense(0, 1, {}), vec({})},
      std::nullopt)));
}

// With the interval above as input, point(3.0) lies inside and can be admitted, while point(5.0)
// lies outside and cannot.
sets::SetHandle point(double x) {
  return sets::handle(std::get<sets::NativeSet>(sets::make_singleton({"inner", 1, {"x"}}, vec({x}))));
}

// A provider whose answer each test chooses.
class ChosenWorkspace final : public SetApproximatorWorkspace {
 public:
  explicit ChosenWorkspace(approximation::ProviderResult answer) : answer_(std::move(answer)) {}
  approximation::ProviderResult approximate(const std::shared_ptr<const approximation::ApproximationRequest>&,
                                            const RunControl&) override {
    // The factory makes the workspace, so a test has no instance to ask; the count is therefore
    // kept on the class.
    ++calls;
    // Returns a copy, so a repeated call would give the same answer.
    return answer_;
  }
  static inline int calls = 0;

 private:
  approximation::ProviderResult answer_;
};

// The output the provider hands back for a request: `inner` with evidence that names the request.
approximation::ApproximationOutput literal_output(const approximation::ApproximationRequest& request,
                                                  sets::SetHandle inner) {
  // The identities are copied from the request, so the evidence refers to the same problem,
  // operation, stage and input. Build the output from the request that will be run: later edits to
  // that request do not reach it.
  evidence::GeometryEvidence evidence;
  evidence.problem = request.problem;
  evidence.operation = request.operation;
  evidence.ideal_output = request.ideal_output;
  evidence.inputs = {request.input.identity};
  return {std::move(inner), approximation::ApproximationRelation::inner, std::move(evidence)};
}

registry::Registry<registry::ApproximationPort> registry_answering(approximation::ProviderResult answer) {
  registry::Registry<registry::ApproximationPort> methods;
  registry::Registration<registry::ApproximationPort> registration;
  // Must equal the method id in the selector of `Call`; the unknown-method case breaks exactly
  // this match.
  registration.method_id = "chosen";
  registration.version = "1";
  registration.capability = [](const approximation::ApproximationRequest& asked,
                               const registry::Requirements&) -> registry::CapabilityAnswer {
    // Offers the representation that was asked for, so the choice of method does not fail on a
    // differing output format.
    return registry::Offer{registry::OutputSpec{asked.output_representation, 0, 1, std::nullopt, std::nullopt}};
  };
  // The answer is owned by the factory, and each workspace gets its own copy, so the registry can
  // outlive the argument it was built from.
  registration.factory = [answer = std::move(answer)](const approximation::ApproximationRequest&) {
    return std::unique_ptr<SetApproximatorWorkspace>(std::make_unique<ChosenWorkspace>(answer));
  };
  // A returned value means that registration failed. This is EXPECT and not ASSERT because a fatal
  // assertion needs a function that returns void.
  EXPECT_FALSE(registry::register_method(methods, registration).has_value());
  return methods;
}

// A default stop token has no stop state, so it can never report a request, and there is no
// deadline either: this control lets a call run to its end.
const RunControl kRun{std::stop_token{}, std::nullopt, 1e-8, 1e-8};

// One call's inputs, built to match each other; each test breaks one of them.
struct Call {
  // Members are initialised in the order of declaration, and later ones read earlier ones: the
  // reference and the request need the problem and the set, and the registry needs the request.
  // Keep this order when adding or moving a member.
  problem::ResolvedProblem problem = publish_problem(problem::KnownInitial{{2.0}},
                                                     problem::InformationPattern::observation_free);
  // One handle serves both the reference and the request. Calling the builder twice would give two
  // different objects, and the reference comparison would fail.
  sets::SetHandle reference_set = interval_2_4();
  // Stage 1 is the last state of the horizon of one, and {0} is the identity map for one
  // coordinate.
  StageReference reference{problem->identity(), 1, reference_set, {0}, "declared"};
  approximation::ApproximationRequest request{problem->identity(),
                                              "stage-check",
                                              "declared",
                                              reference_set,
                                              std::string(sets::kSingletonRepresentation),
                                              approximation::ApproximationRelation::inner,
                                              2,
                                              0};
  registry::Registry<registry::ApproximationPort> methods =
      registry_answering(literal_output(request, point(3.0)));
  registry::MethodSelector selector{"chosen", std::nullopt};
  // The plan satisfies the dynamics: x1 = 0·2 + 1·3 = 3. That state equals the provider's point,
  // and the objective x1 is 3 as well.
  verification::TrajectoryWitness plan{problem->identity(), {{2.0}, {3.0}}, {{3.0}}, 3.0};

  ReachablePlanResult run(const RunControl& control = kRun) const {
    return check_reachable_plan(problem, reference, methods, selector, request, plan, control);
  }
};

// For calls that end before verification. ElementsAre also fixes the count, so a second diagnostic
// fails the test. Whether an approximation is present differs between the cases, so each caller
// checks that itself.
void expect_single(const ReachablePlanResult& result, CheckStatus membership, Termination termination,
                   Severity severity, const char* field, const char* message) {
  EXPECT_EQ(result.membership, membership);
  EXPECT_EQ(result.termination, termination);
  EXPECT_THAT(result.diagnostics, ::testing::ElementsAre(HasDiagnostic(severity, field, message)));
  EXPECT_FALSE(result.trajectory.has_value());
  EXPECT_FALSE(result.achievable_value.has_value());
}

// A member state that verifies yields the recomputed objective as the achievable value.
TEST(ReachablePlan, MemberStateVerifies) {
  const Call call;
  const ReachablePlanResult result = call.run();
  EXPECT_EQ(result.membership, CheckStatus::numerical_pass);
  EXPECT_EQ(result.termination, Termination::completed);
  EXPECT_TRUE(result.diagnostics.empty());
  // Fatal, because the following lines dereference the report.
  ASSERT_TRUE(result.trajectory.has_value());
  EXPECT_EQ(result.trajectory->feasibility, CheckStatus::numerical_pass);
  ASSERT_TRUE(result.achievable_value.has_value());
  // Exact comparison is sound here, since 0·2 + 1·3 involves small integers that a double holds
  // without rounding.
  EXPECT_EQ(*result.achievable_value, 3.0);
  // The report verified a copy of the plan under a request with every other field at its default.
  const verification::TrajectoryVerificationRequest& request = result.trajectory->request;
  EXPECT_EQ(request.witness, call.plan);
  EXPECT_EQ(request.assurance, evidence::Assurance::numerical);
  EXPECT_FALSE(request.outcome || request.family || request.bounds_lower || request.bounds_upper ||
               request.expected_synthesis);
  EXPECT_TRUE(request.backend_bounds.empty());
  EXPECT_EQ(request.residual_limit, 1000000u);
  EXPECT_EQ(request.membership_query_limit, 1000u);
}

// A result starts with nothing checked and nothing recorded.
TEST(ReachablePlan, ResultStartsEmpty) {
  // The early returns depend on these starting values: a mismatch sets the membership and leaves
  // the termination at `completed`.
  const ReachablePlanResult result;
  EXPECT_FALSE(result.approximation.has_value());
  EXPECT_EQ(result.membership, CheckStatus::not_checked);
  EXPECT_FALSE(result.trajectory.has_value());
  EXPECT_EQ(result.termination, Termination::completed);
  EXPECT_FALSE(result.achievable_value.has_value());
  EXPECT_TRUE(result.diagnostics.empty());
}

// An infeasible plan keeps its report but has no achievable value.
TEST(ReachablePlan, InfeasiblePlanHasNoAchievableValue) {
  Call call;
  // The control is fixed to 3, and 0·2 + 1·5 = 5 does not reach the stated x1 = 3. Membership
  // reads the states alone, so it still passes and the failure shows up in the trajectory report.
  call.plan.controls = {{5.0}};
  const ReachablePlanResult result = call.run();
  EXPECT_EQ(result.membership, CheckStatus::numerical_pass);
  ASSERT_TRUE(result.trajectory.has_value());
  EXPECT_EQ(result.trajectory->feasibility, CheckStatus::violation);
  EXPECT_FALSE(result.achievable_value.has_value());
}

// Every reference condition, each broken alone, gives the one mismatch finding and no approximation.
TEST(ReachablePlan, ReferenceMismatches) {
  // std::function lets lambdas of different types share one table. The empty-stage case clears
  // both names, since clearing one would already fail the equality test. The two map cases fail
  // for different reasons: {1} has the right length but a wrong entry, and {0, 1} has the wrong
  // length.
  const std::vector<std::pair<const char*, std::function<void(Call&)>>> breaks = {
      {"reference from another problem", [](Call& c) { c.reference.problem_identity += "0"; }},
      {"request from another problem", [](Call& c) { c.request.problem = "other"; }},
      {"empty declared stage", [](Call& c) { c.reference.declared_stage.clear(); c.request.ideal_output.clear(); }},
      {"declared stage differs", [](Call& c) { c.request.ideal_output = "other"; }},
      {"source set is another object", [](Call& c) { c.reference.source_set = interval_2_4(); }},
      {"source set boundedness edited", [](Call& c) { c.reference.source_set.boundedness = 1; }},
      {"stage beyond the horizon", [](Call& c) { c.reference.stage = 2; }},
      {"coordinate map {1}", [](Call& c) { c.reference.coordinate_map = {1}; }},
      {"coordinate map too long", [](Call& c) { c.reference.coordinate_map = {0, 1}; }},
      {"outer relation", [](Call& c) { c.request.relation = approximation::ApproximationRelation::outer; }},
      {"validated assurance", [](Call& c) { c.request.assurance = 1; }},
  };
  for (const auto& [name, mutate] : breaks) {
    SCOPED_TRACE(name);
    // A fresh set of inputs for each case, so that one break cannot hide behind an earlier one.
    Call call;
    mutate(call);
    ChosenWorkspace::calls = 0;
    const ReachablePlanResult result = call.run();
    expect_single(result, CheckStatus::invalid_input, Termination::completed, Severity::mismatch,
                  "reachable_plan.reference",
                  "stage, problem, source set, coordinate map or inner numerical request differs from the resolved "
                  "reference");
    EXPECT_FALSE(result.approximation.has_value());
    // A count of zero shows that the mismatch was found before the provider was asked.
    EXPECT_EQ(ChosenWorkspace::calls, 0);
  }
}

// Observation-dependent decisions or a quantified initial state are outside the supported profile, even
// when the reference matches.
TEST(ReachablePlan, UnsupportedProfile) {
  const problem::InitialCondition quantified =
      problem::QuantifiedInitial{problem::UnconstrainedDomain{1}, problem::Quantifier::existential};
  // The first pair departs from the supported profile in its information pattern alone, the second
  // in its initial condition alone.
  const std::pair<problem::InitialCondition, problem::InformationPattern> profiles[] = {
      {problem::KnownInitial{{2.0}}, problem::InformationPattern::observation_dependent},
      {quantified, problem::InformationPattern::observation_free},
  };
  for (const auto& [initial, information] : profiles) {
    Call call;
    call.problem = publish_problem(initial, information);
    // The new problem replaces the one whose identity the inputs were built with. Without this
    // line the reference comparison would fail first, as invalid input, and the profile test would
    // not be reached.
    call.reference.problem_identity = call.request.problem = call.plan.problem = call.problem->identity();
    const ReachablePlanResult result = call.run();
    expect_single(result, CheckStatus::unsupported, Termination::completed, Severity::unsupported,
                  "reachable_plan.profile",
                  "requires nominal open-loop, known initial state and absent or known external sequence");
    EXPECT_FALSE(result.approximation.has_value());
  }
}

// A stop requested before the call is observed before the approximation: the provider is never asked.
TEST(ReachablePlan, StopBeforeApproximation) {
  const Call call;
  std::stop_source source;
  source.request_stop();
  ChosenWorkspace::calls = 0;
  // The deadline has also passed, by one second, so the test fixes the precedence as well: the
  // requested stop is reported as a cancellation, not as a reached deadline.
  const ReachablePlanResult result =
      call.run(RunControl{source.get_token(), Clock::now() - std::chrono::seconds(1), 1e-8, 1e-8});
  expect_single(result, CheckStatus::not_checked, Termination::cancelled, Severity::unsupported, "reachable_plan",
                "cancellation observed");
  EXPECT_FALSE(result.approximation.has_value());
  EXPECT_EQ(ChosenWorkspace::calls, 0);
}

// A stop that arrives while the provider works is observed after the approximation is admitted and before
// the membership check: the result keeps the enclosed approximation and nothing is verified.
TEST(ReachablePlan, StopDuringApproximationIsObservedBeforeMembership) {
  class StoppingWorkspace final : public SetApproximatorWorkspace {
   public:
    StoppingWorkspace(std::stop_source source, approximation::ApproximationOutput answer)
        : source_(std::move(source)), answer_(std::move(answer)) {}
    approximation::ProviderResult approximate(const std::shared_ptr<const approximation::ApproximationRequest>&,
                                              const RunControl&) override {
      // Copies of a stop source share one stop state, so this request is seen through the token
      // that the test passes to `run`.
      source_.request_stop();
      // A complete answer is still returned. If the provider reported a stop instead, the call
      // would end as a refused approximation and the second observation would not be tested.
      return answer_;
    }

   private:
    std::stop_source source_;
    approximation::ApproximationOutput answer_;
  };
  Call call;
  std::stop_source source;
  registry::Registry<registry::ApproximationPort> methods;
  registry::Registration<registry::ApproximationPort> registration;
  registration.method_id = "chosen";
  registration.version = "1";
  registration.capability = [](const approximation::ApproximationRequest& asked,
                               const registry::Requirements&) -> registry::CapabilityAnswer {
    return registry::Offer{registry::OutputSpec{asked.output_representation, 0, 1, std::nullopt, std::nullopt}};
  };
  // The source is captured by copy and still refers to the shared stop state. The answer is made
  // from the request that `run` will send, so its evidence matches.
  registration.factory = [source, answer = literal_output(call.request, point(3.0))](
                             const approximation::ApproximationRequest&) {
    return std::unique_ptr<SetApproximatorWorkspace>(std::make_unique<StoppingWorkspace>(source, answer));
  };
  ASSERT_FALSE(registry::register_method(methods, registration).has_value());
  // Replaces the registry that `Call` built, under the same method id, so the selector needs no
  // change.
  call.methods = std::move(methods);

  // The token comes from the source that the workspace stops. There is no deadline, so
  // cancellation is the one stop that can occur.
  const ReachablePlanResult result = call.run(RunControl{source.get_token(), std::nullopt, 1e-8, 1e-8});
  expect_single(result, CheckStatus::not_checked, Termination::cancelled, Severity::unsupported, "reachable_plan",
                "cancellation observed");
  ASSERT_TRUE(result.approximation.has_value());
  // Shows that the stop came after admission: the approximation is a full enclosed one, not a
  // refusal.
  EXPECT_THAT(*result.approximation, HoldsAlternative<approximation::EnclosedApproximation>());
}

// A non-enclosed approximation maps to its termination, with membership unsupported.
TEST(ReachablePlan, ApproximationNotAdmitted) {
  struct Case {
    const char* name;
    std::function<void(Call&)> mutate;
    Termination termination;
    ApproximationOutcome outcome;
  };
  using Stop = approximation::ProviderStop;
  // Turns a provider answer into a change of the inputs. The inner lambda captures by value
  // because `r` is gone once this call returns.
  const auto answer = [](approximation::ProviderResult r) {
    return [r](Call& c) { c.methods = registry_answering(r); };
  };
  // Code 9 matches none of the handled stop codes, so the termination stays `completed`. The
  // missing method fails in the registry and never produces a provider stop. The point 5.0 lies
  // outside 2 ≤ x ≤ 4, so the answer arrives but is not admitted as an inner set.
  const Case cases[] = {
      {"cancelled", answer(Stop{Stop::kCancelled, "stop"}), Termination::cancelled, ApproximationOutcome::stopped},
      {"resource limit", answer(Stop{Stop::kResourceLimit, "work"}), Termination::resource_limit,
       ApproximationOutcome::stopped},
      {"other termination", answer(Stop{Stop::kOtherTermination, "late"}), Termination::resource_limit,
       ApproximationOutcome::stopped},
      {"numerical failure", answer(Stop{Stop::kNumericalFailure, "nan"}), Termination::numerical_failure,
       ApproximationOutcome::stopped},
      {"unknown stop code", answer(Stop{9, "?"}), Termination::completed,
       ApproximationOutcome::stopped},
      {"unknown method", [](Call& c) { c.selector.method_id = "missing"; }, Termination::operation_rejected,
       ApproximationOutcome::rejection},
      // An output outside the input has no inclusion evidence.
      {"output outside the input",
       [](Call& c) { c.methods = registry_answering(literal_output(c.request, point(5.0))); },
       Termination::contract_rejected, ApproximationOutcome::unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    c.mutate(call);
    const ReachablePlanResult result = call.run();
    // Membership and message are the same for all the cases; the termination is what tells the
    // caller why the set was refused.
    expect_single(result, CheckStatus::unsupported, c.termination, Severity::unsupported,
                  "reachable_plan.approximation", "requested inner set was not independently admitted");
    ASSERT_TRUE(result.approximation.has_value());
    // Compares the position of the held alternative with the number of the enumerator, so the
    // enumerators must keep the order of the variant's alternatives.
    EXPECT_EQ(result.approximation->index(), static_cast<std::size_t>(c.outcome));
  }
}

// A missing or malformed selected state is found after the approximation, which the result keeps.
TEST(ReachablePlan, MissingOrMalformedState) {
  // The selected stage is 1 and the state has one coordinate. The first list has no entry 1, the
  // second has two numbers there, and the third has an empty vector.
  const std::vector<std::vector<std::vector<double>>> states = {{{2.0}}, {{2.0}, {3.0, 0.0}}, {{2.0}, {}}};
  for (const auto& s : states) {
    Call call;
    call.plan.states = s;
    const ReachablePlanResult result = call.run();
    expect_single(result, CheckStatus::invalid_input, Termination::completed, Severity::invalid,
                  "reachable_plan.state", "missing or malformed selected stage state");
    ASSERT_TRUE(result.approximation.has_value());
    // The states are not part of the request, so a bad one does not keep the set from being
    // admitted.
    EXPECT_THAT(*result.approximation, HoldsAlternative<approximation::EnclosedApproximation>());
  }
}

// A state outside the admitted singleton is a membership violation; verification does not run.
TEST(ReachablePlan, NonMemberStateIsNotVerified) {
  Call call;
  // The value 3.5 lies within the reference interval from 2 to 4 but differs from the admitted
  // point 3.0, so the case shows that membership is decided against the inner set and not the
  // reference set.
  call.plan.states = {{2.0}, {3.5}};
  const ReachablePlanResult result = call.run();
  expect_single(result, CheckStatus::violation, Termination::completed, Severity::refuted,
                "reachable_plan.membership", "selected stage state differs from inner singleton");
}

}  // namespace
}  // namespace qel::plan
