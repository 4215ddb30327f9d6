/*
 * Exercises the literal provider by two routes. Most tests go through `approximate_set`, where the
 * registry selects the method, a workspace hands back the literal, and the library checks that
 * answer against the request. Others take the registry entry and call its capability or factory
 * directly, which shows what the provider says before any check. Requests come from
 * `stage_request`, and a test provokes a refusal by changing one field after the provider has been
 * built, because the evidence is fixed at that moment.
 */
#include "qel/app/literal_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel/app/fixtures.h"
#include "qel/testing/builders.h"
#include "qel/testing/values.h"

namespace qel::app {
namespace {

using approximation::ApproximationOutput;
using approximation::ApproximationRelation;
using approximation::ApproximationRequest;
using approximation::ApproximationResult;

using qel::testing::dense;
using qel::testing::HoldsAlternative;
using qel::testing::unwrap;
using qel::testing::vec;

// The report program's stage reference [2, 4] under another set identity.
sets::SetHandle other_reference() {
  // The two rows read 1·x <= 4 and -1·x <= -2, the second being x >= 2, which gives [2, 4]. The
  // second matrix has no rows and so adds no constraint.
  return sets::handle(unwrap(sets::make_h_polyhedron(
      sets::SetDefinition{"app01-other-reference", 1, {"x"}},
      sets::HPolyhedron{dense(2, 1, {1.0, -1.0}), vec({4.0, -2.0}), dense(0, 1, {}), vec({})})));
}

// The inner numerical request the report program makes for a stage reference and an inner set.
ApproximationRequest stage_request(const sets::SetHandle& reference, const sets::SetHandle& inner) {
  ApproximationRequest request;
  // No problem is resolved in these tests; the provider copies this text into its evidence, and
  // the check needs the two to agree.
  request.problem = "qel.problem.v1.sha256:test-problem";
  request.operation = "app01-stage-check";
  request.ideal_output = "app01-declared-stage1";
  request.input = reference;
  // Taken from the inner set itself, so that the literal answer has the representation asked for
  // unless a test overrides it.
  request.output_representation = inner.representation;
  request.relation = ApproximationRelation::inner;
  request.primitive_budget = 2;
  request.assurance = 0;
  return request;
}

// The empty braces give a stop token without a stop state, so a run under this control is never
// asked to stop.
RunControl report_control() { return RunControl{{}, std::nullopt, 1e-8, 1e-8}; }

// With no version named, selection falls to the single registered version, "1".
const registry::MethodSelector kSelector{"app01.literal-provider", std::nullopt};

// The literal answers of the report program's three cases are admitted, each on its expected basis, with
// the evidence the provider built and the library's own support in place of the unestablished one.
TEST(LiteralProvider, AnswersOfTheReportCasesAreEnclosed) {
  const sets::SetHandle reference = build_stage_reference();
  struct Case {
    const char* name;
    sets::SetHandle inner;
    InclusionBasis basis;
    const char* basis_text;
  };
  // The first two rows have the same inputs because a plan is no input of `approximate_set`; those
  // cases part only in the later trajectory check. The point 3 satisfies 3 <= 4 and -3 <= -2,
  // hence containment by point, while the empty set has no point to test and gets a basis of its
  // own.
  const Case cases[] = {
      {"valid_plan", build_inner_point(), InclusionBasis::h_point_containment, "h_point_containment"},
      {"invalid_plan", build_inner_point(), InclusionBasis::h_point_containment, "h_point_containment"},
      {"empty_inner", build_empty_vertex_set(), InclusionBasis::empty_subset, "empty_subset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ApproximationRequest request = stage_request(reference, c.inner);
    const auto methods = provider(request, c.inner);
    // Held in an optional, the form in which a reachable-plan result carries its approximation and
    // in which the two name functions are called below.
    const std::optional<ApproximationResult> result =
        approximation::approximate_set(methods, kSelector, request, report_control());
    ASSERT_TRUE(result);
    // Has to be fatal, since the `std::get` below would throw on another alternative.
    ASSERT_THAT(*result, HoldsAlternative<approximation::EnclosedApproximation>());
    EXPECT_EQ(approximation::outcome_name(result), "enclosed");
    EXPECT_EQ(approximation::basis_name(result), c.basis_text);
    const auto& enclosed = std::get<approximation::EnclosedApproximation>(*result);
    EXPECT_EQ(enclosed.basis, c.basis);
    EXPECT_EQ(enclosed.output.output, c.inner);
    EXPECT_EQ(enclosed.output.relation, ApproximationRelation::inner);
    const evidence::GeometryEvidence& evidence = enclosed.output.evidence;
    EXPECT_EQ(evidence.problem, request.problem);
    EXPECT_EQ(evidence.operation, "app01-stage-check");
    EXPECT_EQ(evidence.ideal_output, "app01-declared-stage1");
    EXPECT_EQ(evidence.inputs, evidence::TextList{"app01-stage-reference"});
    EXPECT_EQ(evidence.scope, 0);
    EXPECT_TRUE(evidence.notes.empty());
    EXPECT_FALSE(evidence.error_bound);
    // The provider wrote `Unestablished` here; finding another alternative shows that admission
    // replaced the support and left the other evidence fields as built.
    EXPECT_THAT(evidence.support, HoldsAlternative<evidence::SymbolicProvenance>());
  }
}

// The registry holds exactly the one literal method, without a basis-diagnostics factory.
TEST(LiteralProvider, RegistersOneMethod) {
  const sets::SetHandle inner = build_inner_point();
  const auto methods = provider(stage_request(build_stage_reference(), inner), inner);
  EXPECT_EQ(methods.port_name(), "approximation");
  ASSERT_EQ(methods.entries().size(), 1U);
  const auto* entry = methods.find("app01.literal-provider");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->method_id, "app01.literal-provider");
  EXPECT_EQ(entry->version, "1");
  // These three check only whether a callable is set; the provider leaves `basis_factory` empty on
  // purpose of registration, and no callable is invoked here.
  EXPECT_TRUE(entry->capability);
  EXPECT_TRUE(entry->factory);
  EXPECT_FALSE(entry->basis_factory);
}

// Selecting the registered version works; any other version is refused by the registry.
TEST(LiteralProvider, OnlyVersionOneIsAvailable) {
  const sets::SetHandle inner = build_inner_point();
  const ApproximationRequest request = stage_request(build_stage_reference(), inner);
  const auto methods = provider(request, inner);

  // Naming the version explicitly must lead to the same kind of outcome as leaving it out.
  const ApproximationResult one =
      approximation::approximate_set(methods, {"app01.literal-provider", "1"}, request, report_control());
  EXPECT_THAT(one, HoldsAlternative<approximation::EnclosedApproximation>());

  const ApproximationResult two =
      approximation::approximate_set(methods, {"app01.literal-provider", "2"}, request, report_control());
  ASSERT_THAT(two, HoldsAlternative<registry::RegistryFailure>());
  const auto& failure = std::get<registry::RegistryFailure>(two);
  // The subject keeps both sides of the mismatch: the version asked for, "2", and the registered
  // method with its version "1". The outer parentheses keep the commas inside the braces from
  // splitting the macro's arguments.
  EXPECT_EQ(failure.subject,
            (registry::MethodSubject{"approximation", "app01.literal-provider", "2",
                                     std::make_pair(std::string("app01.literal-provider"), std::string("1"))}));
  EXPECT_EQ(failure.diagnostics, std::vector<Diagnostic>{make_diagnostic(Severity::unsupported, "method.version",
                                                                         "requested version is unavailable")});
}

// The offer echoes whatever representation is asked for, ignoring the requirements, so a request for a
// representation the literal set does not have is caught by the output check, not by selection.
TEST(LiteralProvider, OfferRepeatsTheRequestedRepresentation) {
  const sets::SetHandle inner = build_inner_point();
  const ApproximationRequest built_for = stage_request(build_stage_reference(), inner);
  const auto methods = provider(built_for, inner);

  ApproximationRequest asked = built_for;
  // Only the representation changes; problem, operation, ideal output and input still match the
  // evidence, so the refusal below can be traced to this field.
  asked.output_representation = "qel.polyhedron.h";
  registry::Requirements unrelated;
  // Arbitrary values that agree with nothing in the request, so an offer influenced by the
  // requirements would show up in the comparison.
  unrelated.scalar = 7;
  unrelated.output = registry::OutputSpec{"qel.polyhedron.v", 1, 2, 3, 4};
  const registry::CapabilityAnswer answer = methods.find("app01.literal-provider")->capability(asked, unrelated);
  ASSERT_TRUE(std::holds_alternative<registry::Offer>(answer));
  // The representation comes from `asked`, while 0 and 1 are set by the provider, 1 being the
  // integer value of `ApproximationRelation::inner`.
  EXPECT_EQ(std::get<registry::Offer>(answer),
            (registry::Offer{registry::OutputSpec{"qel.polyhedron.h", 0, 1, std::nullopt, std::nullopt}}));

  // Selection succeeds because the offer claims the very representation requested. The mismatch
  // appears only once the returned set is compared with the request.
  const ApproximationResult result = approximation::approximate_set(methods, kSelector, asked, report_control());
  ASSERT_THAT(result, HoldsAlternative<std::vector<Diagnostic>>());
  EXPECT_EQ(std::get<std::vector<Diagnostic>>(result),
            std::vector<Diagnostic>{
                make_diagnostic(Severity::mismatch, "approximation.output",
                                "Output identity, payload, dimension or representation differs from the request.")});
}

// Asked about another input or problem than it was built for, the provider's evidence names the old one and
// the geometry check refuses the answer.
TEST(LiteralProvider, EvidenceNamesOnlyTheRequestItWasBuiltFor) {
  const sets::SetHandle inner = build_inner_point();
  const ApproximationRequest built_for = stage_request(build_stage_reference(), inner);
  const auto methods = provider(built_for, inner);
  const Diagnostic reference_mismatch = make_diagnostic(
      Severity::mismatch, "geometry.reference",
      "Evidence does not identify the requested operation, ordered inputs, ideal output and claim scope");

  // Each variant changes one field. The other input is the same interval [2, 4] and still contains
  // 3, so the geometry would hold and only the identity, "app01-other-reference" against
  // "app01-stage-reference", causes the refusal.
  ApproximationRequest other_input = built_for;
  other_input.input = other_reference();
  ApproximationRequest other_problem = built_for;
  other_problem.problem = "qel.problem.v1.sha256:another-problem";
  for (const ApproximationRequest& asked : {other_input, other_problem}) {
    const ApproximationResult result = approximation::approximate_set(methods, kSelector, asked, report_control());
    ASSERT_THAT(result, HoldsAlternative<std::vector<Diagnostic>>());
    // Comparing the whole vector also requires that this is the only diagnostic.
    EXPECT_EQ(std::get<std::vector<Diagnostic>>(result), std::vector<Diagnostic>{reference_mismatch});
  }
}

// Every workspace answers with the same literal output on every call, whatever it is asked, and a
// requested stop does not stop it.
TEST(LiteralProvider, WorkspacesAlwaysAnswerTheLiteral) {
  const sets::SetHandle inner = build_inner_point();
  const ApproximationRequest built_for = stage_request(build_stage_reference(), inner);
  const auto methods = provider(built_for, inner);
  const auto* entry = methods.find("app01.literal-provider");
  ASSERT_NE(entry, nullptr);

  std::stop_source source;
  // Stop is requested before any call, so each `approximate` below starts with a token that
  // already reports it.
  source.request_stop();
  const RunControl stopped{source.get_token(), std::nullopt, 1e-8, 1e-8};
  // A default request shares none of the fields set in `built_for`, so an answer that depended on
  // the request would differ.
  const auto unrelated = std::make_shared<const ApproximationRequest>();

  std::optional<ApproximationOutput> first;
  for (int workspace = 0; workspace < 2; ++workspace) {
    // The temporary request is gone after this statement. That is harmless because the factory
    // ignores it and the workspace holds a shared pointer to the literal.
    const std::unique_ptr<SetApproximatorWorkspace> made = entry->factory(ApproximationRequest{});
    ASSERT_NE(made, nullptr);
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(::testing::Message() << "workspace " << workspace << ", call " << call);
      const approximation::ProviderResult answer = made->approximate(unrelated, stopped);
      ASSERT_THAT(answer, HoldsAlternative<ApproximationOutput>());
      const auto& output = std::get<ApproximationOutput>(answer);
      EXPECT_EQ(output.output, inner);
      EXPECT_EQ(output.relation, ApproximationRelation::inner);
      // Still `Unestablished`, because calling the workspace directly bypasses `approximate_set`,
      // which is where the support is replaced.
      EXPECT_THAT(output.evidence.support, HoldsAlternative<evidence::Unestablished>());
      // The first of the four answers becomes the reference, so the comparison below is trivial
      // once and then covers a repeated call and a second workspace.
      if (!first) first = output;
      EXPECT_EQ(output, *first);
    }
  }
}

}  // namespace
}  // namespace qel::app
