/*
 * Checks publication from outside: each test starts from a definition known to publish, changes
 * something, and looks at the returned finding, the stored parts or the identity text.
 * Table-driven tests build a fresh definition for each case, so one case's change cannot leak into
 * the next. `published` and `identity_of` unwrap successful results and record a test failure
 * otherwise. Identities are compared with pinned texts, with each other, and with a hash
 * recomputed from the captured stream.
 */
#include "qel/problem/publication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/problem/problem_test_support.h"

namespace qel::problem {
namespace {

using namespace test_support;

// Pinned text: a change to the canonical encoding or to the fixture's mathematical content shows
// up as a mismatch in the ReportProblem test.
constexpr const char* kFixtureIdentity =
    "qel.problem.v1.sha256:6bd170cc8b5b837b4a159c364aea5341360e2d919b4c2351dc6c8da67fd62f3e";
// A coefficient that fails the check for finite values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Finite by itself, so it passes the value check, but kMax − (−kMax) overflows to infinity.
constexpr double kMax = std::numeric_limits<double>::max();

// The messages are written out here instead of being shared with the implementation, so an
// accidental change of wording fails a test.
const char* const kCoupled = "this declaration cannot be represented by independent stage factors";
const char* const kUndeclared = "explicit stage-product and uncoupled initial/external intake is required";
const char* const kKeySyntax =
    "binding keys must use nonempty ASCII letters, digits, dot, underscore, slash, colon or hyphen";
const char* const kDuplicateKeys = "duplicate binding keys are ambiguous";
const char* const kAdversarialBinding = "adversarial semantics require a binding to resolved content bytes";

// The request only views the bindings, so the caller must keep them alive until `publish` returns.
// The byte limit keeps its default.
PublicationRequest fixture_request(std::span<const ContentBinding> bindings = {}) {
  return PublicationRequest{UncertaintyStructure::stage_product, fixture_policy(), bindings};
}

// Reports a rejection with its field and message, then returns null. ADD_FAILURE does not end the
// test, so callers must check for null before they dereference the result.
ResolvedProblem published(const PublicationResult& result) {
  if (const auto* failure = std::get_if<Diagnostic>(&result)) {
    ADD_FAILURE() << "rejected: " << failure->field << ": " << failure->message;
    return nullptr;
  }
  if (const auto* failure = std::get_if<evidence::ArithmeticFailure>(&result)) {
    ADD_FAILURE() << "arithmetic failure: " << failure->message;
    return nullptr;
  }
  return std::get<ResolvedProblem>(result);
}

// The definition holds its model as const, so the change is made on a copy that is then wrapped in
// a new pointer. The definition must have a model: `OrderOfFindings` calls this only in cases that
// keep it.
std::shared_ptr<const model::SystemModel> with_time_domain(const ProblemDefinition& definition,
                                                           model::TimeDomain domain) {
  model::SystemModel changed = *definition.model;
  changed.time_domain = domain;
  return std::make_shared<const model::SystemModel>(std::move(changed));
}

// The report program's problem publishes under its pinned identity, and the resolved problem exposes the
// validated parts and a stored definition that keeps the caller's name, the one place the name is kept.
TEST(Publish, ReportProblem) {
  const ProblemDefinition definition = fixture_problem();
  const ResolvedProblem problem = published(publish(definition, fixture_request()));
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(problem->identity(), kFixtureIdentity);
  EXPECT_EQ(problem->identity_text(), kFixtureIdentity);
  // Equal data pointers prove that both accessors lead to one buffer; comparing the text alone
  // would also accept two copies.
  EXPECT_EQ(problem->identity().data(), problem->identity_text().data());  // one identity text, shared
  EXPECT_EQ(problem->name(), "app01-plan-report");
  EXPECT_EQ(problem->name().data(), problem->definition().name.data());
  // Compares the pointers, not the models: equal pointers would mean that the problem still
  // depends on the caller's object.
  EXPECT_NE(problem->definition().model, definition.model);  // a private copy
  EXPECT_EQ(problem->definition().model->state_dimension, 1u);
  EXPECT_EQ(problem->model().dimensions(), (model::Dimensions{1, 1, 0}));
  EXPECT_EQ(problem->model().horizon(), 1u);
  EXPECT_EQ(problem->constraints().coordinates, (detail::ProblemCoordinates{1, 1, 0, 1}));
  // The width 3 matches the two states x0 and x1 plus the single input u0.
  EXPECT_EQ(problem->constraints().full_history_width, 3u);
  EXPECT_EQ(optimization::dimension(problem->objective()), 1u);
  EXPECT_EQ(std::get<ContinuousControls>(problem->definition().controls).stages.size(), 1u);
  EXPECT_FALSE(problem->definition().external.has_value());
  EXPECT_TRUE(std::holds_alternative<KnownInitial>(problem->definition().initial));
  EXPECT_EQ(problem->definition().information, InformationPattern::observation_free);
  EXPECT_EQ(problem->definition().states, definition.states);
  EXPECT_TRUE(problem->bindings().empty());
}

// Two publications of one definition are two storages with one identity.
TEST(Publish, TwiceGivesDistinctStoragesWithEqualIdentities) {
  const ProblemDefinition definition = fixture_problem();
  const ResolvedProblem first = published(publish(definition, fixture_request()));
  const ResolvedProblem second = published(publish(definition, fixture_request()));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Compares addresses: publication does not look up an earlier result for the same definition.
  EXPECT_NE(first.get(), second.get());
  // Each call makes its own copy of the model, so even the two published problems share none.
  EXPECT_NE(first->definition().model, second->definition().model);
  EXPECT_EQ(first->identity(), second->identity());
}

// A definition with several faults gets the diagnostic of the earliest step only.
TEST(Publish, OrderOfFindings) {
  const auto content_k = content("k");
  struct Case {
    const char* name;
    // The bindings are a separate argument because the request holds only a view and cannot own
    // the ones a case creates.
    std::function<void(ProblemDefinition&, PublicationRequest&, std::vector<ContentBinding>&)> change;
    ExpectedDiagnostic expected;
  };
  // Where a case plants two faults, the expected finding is that of the earlier step, so swapping
  // two steps in `publish` makes it fail. Cases with one fault pin a boundary or a message.
  const Case cases[] = {
      {"coupled structure before a missing model",
       [](ProblemDefinition& d, PublicationRequest& r, auto&) {
         // The enumeration has a fixed 32-bit underlying type, so the cast is well defined for a
         // value without an enumerator.
         r.uncertainty_structure = static_cast<UncertaintyStructure>(3);
         // Would give "model is required" if the structure check let the request through.
         d.model = nullptr;
       },
       {Severity::unsupported, "problem.uncertainty.structure", kCoupled}},
      {"structure 2 couples stages",
       [](auto&, PublicationRequest& r, auto&) { r.uncertainty_structure = static_cast<UncertaintyStructure>(2); },
       {Severity::unsupported, "problem.uncertainty.structure", kCoupled}},
      {"structure 5 couples stages",
       [](auto&, PublicationRequest& r, auto&) { r.uncertainty_structure = static_cast<UncertaintyStructure>(5); },
       {Severity::unsupported, "problem.uncertainty.structure", kCoupled}},
      {"structure 0 is undeclared",
       [](auto&, PublicationRequest& r, auto&) { r.uncertainty_structure = static_cast<UncertaintyStructure>(0); },
       {Severity::invalid, "problem.uncertainty.structure", kUndeclared}},
      {"structure 6 is undeclared",
       [](auto&, PublicationRequest& r, auto&) { r.uncertainty_structure = static_cast<UncertaintyStructure>(6); },
       {Severity::invalid, "problem.uncertainty.structure", kUndeclared}},
      {"negative structure is undeclared",
       [](auto&, PublicationRequest& r, auto&) { r.uncertainty_structure = static_cast<UncertaintyStructure>(-1); },
       {Severity::invalid, "problem.uncertainty.structure", kUndeclared}},
      {"missing model before the information pattern",
       [](ProblemDefinition& d, auto&, auto&) {
         d.model = nullptr;
         // Neither 0 nor 1, so it would be the next finding after the missing model.
         d.information = static_cast<InformationPattern>(7);
       },
       {Severity::invalid, "problem.model", "model is required"}},
      {"information pattern before the time domain",
       [](ProblemDefinition& d, auto&, auto&) {
         // The first value past the two known patterns, which tests the upper edge.
         d.information = static_cast<InformationPattern>(2);
         d.model = with_time_domain(d, model::TimeDomain::continuous);
       },
       {Severity::invalid, "problem.information", "unknown information pattern"}},
      {"continuous time before any binding key",
       [](ProblemDefinition& d, auto&, std::vector<ContentBinding>& b) {
         d.model = with_time_domain(d, model::TimeDomain::continuous);
         // The space makes the key invalid, but the time domain is checked before any binding is
         // read.
         b = {ContentBinding{"bad key", content("x"), ""}};
       },
       {Severity::unsupported, "model.time_domain", "continuous-time publication is not implemented"}},
      {"unknown time domain",
       [](ProblemDefinition& d, auto&, auto&) { d.model = with_time_domain(d, static_cast<model::TimeDomain>(9)); },
       {Severity::invalid, "model.time_domain", "unknown time domain"}},
      {"key syntax before duplicates",
       [content_k](auto&, auto&, std::vector<ContentBinding>& b) {
         // The duplicates stand in front of the malformed key, so a check that looked for both
         // faults key by key would report the wrong one.
         b = {ContentBinding{"a", content_k, ""}, ContentBinding{"a", content_k, ""},
              ContentBinding{"b c", content_k, ""}};
       },
       {Severity::invalid, "problem.content.key", kKeySyntax}},
      {"duplicate keys before the model",
       [content_k](ProblemDefinition& d, auto&, std::vector<ContentBinding>& b) {
         // The two "z" keys are not neighbours as given; they are found only because sorting
         // brings them together. Their different descriptions do not tell them apart.
         b = {ContentBinding{"z", content_k, "one"}, ContentBinding{"a", content_k, ""},
              ContentBinding{"z", content_k, "two"}};
         // Decreasing times fail the model validation, the first step after the binding checks.
         d.state_times = {1.0, 0.0};
       },
       {Severity::invalid, "problem.content.key", kDuplicateKeys}},
      {"binding without content before the model",
       [](ProblemDefinition& d, auto&, std::vector<ContentBinding>& b) {
         // The key is well formed and unique, so only the missing content can be reported.
         b = {ContentBinding{"k", nullptr, ""}};
         d.state_times = {1.0, 0.0};
       },
       {Severity::invalid, "problem.content.bytes", "binding content is required"}},
      {"model before controls",
       [](ProblemDefinition& d, auto&, auto&) {
         d.state_times = {1.0, 0.0};
         // Has no stages although T = 1, a fault of the controls step that follows the model.
         d.controls = ContinuousControls{};
       },
       {Severity::invalid, "model.times", "State times must be finite and strictly increasing"}},
      {"controls before the initial condition",
       [](ProblemDefinition& d, auto&, auto&) {
         // The times are left valid here, so the model passes and the count of zero stages against
         // T = 1 is reached.
         d.controls = ContinuousControls{};
         // Two coordinates for a problem with n = 1.
         d.initial = KnownInitial{{2.0, 3.0}};
       },
       {Severity::invalid, "problem.controls.stages", "Set stage count must match the model horizon."}},
      {"initial condition before the external description",
       [](ProblemDefinition& d, auto&, auto&) {
         d.initial = KnownInitial{{2.0, 3.0}};
         // An empty sequence where T = 1 asks for one entry.
         d.external = KnownExternal{};
       },
       {Severity::invalid, "problem.initial.dimension", "Point dimension must match the model port."}},
      {"external description before the states",
       [](ProblemDefinition& d, auto&, auto&) {
         d.external = KnownExternal{};
         // Leaves one state domain where T + 1 = 2 are needed.
         d.states.pop_back();
       },
       {Severity::invalid, "problem.external.stages", "Known external sequence must have T entries."}},
      {"states before the objective",
       [](ProblemDefinition& d, auto&, auto&) {
         d.states.pop_back();
         // The NaN would be refused by the objective step, which is never reached.
         d.objective = optimization::LinearObjective{{kNaN}, 0.0};
       },
       {Severity::invalid, "problem.states.stages", "State constraints must have T+1 entries."}},
      {"objective coefficients before its dimension",
       [](ProblemDefinition& d, auto&, auto&) { d.objective = optimization::LinearObjective{{kNaN, 1.0}, 0.0}; },
       {Severity::invalid, "numeric.values", "Vector values must be finite doubles."}},
      {"the request's policy governs the objective",
       [](auto&, PublicationRequest& r, auto&) { r.policy.absolute_tolerance = -1.0; },
       {Severity::invalid, "objective.policy", "Tolerances must be finite and nonnegative."}},
      {"objective of length n + 1 before the semantics reference",
       [](ProblemDefinition& d, auto&, auto&) {
         // Finite coefficients form a valid objective of dimension 2, so the comparison with n = 1
         // is what fails.
         d.objective = optimization::LinearObjective{{1.0, 1.0}, 0.0};
         // No binding named "adv" exists, which would be the finding of the later reference check.
         d.external = AdversarialExternal{{UnconstrainedDomain{0}}, Quantifier::universal, "adv"};
       },
       {Severity::invalid, "problem.objective.dimension", "terminal objective dimension must match state dimension"}},
      {"adversarial input with no bindings",
       [](ProblemDefinition& d, auto&, auto&) {
         // The fixture has no external input, so a domain of dimension 0 fits it and the missing
         // binding is the only fault.
         d.external = AdversarialExternal{{UnconstrainedDomain{0}}, Quantifier::universal, "adv"};
       },
       {Severity::unsupported, "problem.external.semantics_reference", kAdversarialBinding}},
      {"adversarial input naming another binding",
       [content_k](ProblemDefinition& d, auto&, std::vector<ContentBinding>& b) {
         d.external = AdversarialExternal{{UnconstrainedDomain{0}}, Quantifier::universal, "adv"};
         // Near misses on both sides of "adv": the sorted keys are "ad", "adv2", and the search
         // lands on "adv2". Neither a prefix nor an extension of the reference may count as a
         // match.
         b = {ContentBinding{"adv2", content_k, ""}, ContentBinding{"ad", content_k, ""}};
       },
       {Severity::unsupported, "problem.external.semantics_reference", kAdversarialBinding}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProblemDefinition definition = fixture_problem();
    std::vector<ContentBinding> bindings;
    PublicationRequest request = fixture_request();
    c.change(definition, request, bindings);
    // Set after the change, because assigning to the vector may move its storage and would leave a
    // view taken earlier dangling.
    request.bindings = bindings;
    EXPECT_THAT(publish(definition, request), HasDiagnostic(c.expected));
  }
}

// Adding the binding that an adversarial reference names makes the same definition publishable.
TEST(Publish, AdversarialReferenceResolvedByItsBinding) {
  ProblemDefinition definition = fixture_problem();
  definition.external = AdversarialExternal{{UnconstrainedDomain{0}}, Quantifier::universal, "adv"};
  // The refusal is confirmed first, so the success below can be credited to the added binding
  // alone.
  EXPECT_THAT(publish(definition, fixture_request()),
              HasDiagnostic(Severity::unsupported, "problem.external.semantics_reference", kAdversarialBinding));
  // A named vector, since the request only views it; the key equals the reference exactly.
  const std::vector<ContentBinding> bindings = {ContentBinding{"adv", content("rules"), "semantics"}};
  const ResolvedProblem problem = published(publish(definition, fixture_request(bindings)));
  ASSERT_NE(problem, nullptr);
  ASSERT_TRUE(problem->definition().external.has_value());
  EXPECT_TRUE(std::holds_alternative<AdversarialExternal>(*problem->definition().external));
}

// The objective's arithmetic failure is passed on as it is, not turned into a diagnostic.
TEST(Publish, PassesOnTheObjectivesArithmeticFailure) {
  // The fixture has n = 1 while the objective below is 2 × 2, so the failure also shows that the
  // objective's arithmetic is judged before its dimension is compared with the model's.
  ProblemDefinition definition = fixture_problem();
  // Q(0,1) − Q(1,0) overflows, so symmetry cannot be decided.
  definition.objective = optimization::QuadraticObjective{{2, 2, {kMax, -kMax, kMax, 0.0}}, {0.0, 0.0}, 0.0};
  // −kMax − kMax is about −3.6e308, beyond the range of a double.
  const PublicationResult result = publish(definition, fixture_request());
  const auto* failure = std::get_if<evidence::ArithmeticFailure>(&result);
  // Ends the test when the result is something else, because the next lines dereference the
  // pointer.
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->termination, Termination::numerical_failure);
  EXPECT_EQ(failure->message, "Nonrepresentable objective arithmetic or eigensolver failure.");
}

// Keys are checked byte by byte: only ASCII letters, digits and . _ / : - pass, and nothing else near them.
TEST(Publish, BindingKeySyntax) {
  struct Case {
    const char* name;
    // A std::string, not a C string, so that the key with an embedded zero byte keeps its full
    // length of three.
    std::string key;
    bool accepted;
  };
  // Most rejected characters sit right beside an accepted range: '@' (64) and '[' (91) around A to
  // Z, '`' (96) and '{' (123) around a to z. The accepted '-' (45) to ':' (58) form one unbroken
  // run, bounded by ',' (44) and ';' (59). An off-by-one range limit therefore fails a case.
  const Case cases[] = {
      {"every allowed character", "AZaz09._/:-", true},
      {"single letter", "q", true},
      {"empty", "", false},
      {"space", "a b", false},
      {"byte above 127", "k\xff", false},
      {"UTF-8 letter", "caf\xc3\xa9", false},
      {"byte 128", "\x80", false},
      {"delete", "k\x7f", false},
      {"tab", "k\t", false},
      {"embedded zero byte", std::string("k\0x", 3), false},
      {"before A", "@", false},
      {"after Z", "[", false},
      {"before a", "`", false},
      {"after z", "{", false},
      {"after colon", ";", false},
      {"plus", "a+b", false},
      {"comma", "a,b", false},
      {"backslash", "a\\b", false},
  };
  const auto bytes = content("x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid key placed after the tested one shows that the first bad key in the caller's order is found.
    const std::vector<ContentBinding> bindings = {ContentBinding{c.key, bytes, ""}, ContentBinding{"zz", bytes, ""}};
    const PublicationResult result = publish(fixture_problem(), fixture_request(bindings));
    // An accepted key must carry the whole publication through, not just get past the key check.
    if (c.accepted) {
      EXPECT_NE(published(result), nullptr);
    } else {
      EXPECT_THAT(result, HasDiagnostic(Severity::invalid, "problem.content.key", kKeySyntax));
    }
  }
}

// Bindings are stored in byte-wise ascending key order, a proper prefix first, with content and description
// kept unchanged.
TEST(Publish, StoresBindingsSortedByKey) {
  const auto a = content("a");
  // Each description repeats its key, so the loop below notices if sorting moved keys without the
  // rest of their records.
  const std::vector<ContentBinding> bindings = {
      ContentBinding{"ab", a, "d-ab"}, ContentBinding{"a", a, "d-a"}, ContentBinding{"_", a, "d-_"},
      ContentBinding{"Z", a, "d-Z"},   ContentBinding{"-", a, "d--"}, ContentBinding{"A", a, "d-A"},
  };
  const ResolvedProblem problem = published(publish(fixture_problem(), fixture_request(bindings)));
  ASSERT_NE(problem, nullptr);
  // By byte value: '-' is 45, 'A' 65, 'Z' 90, '_' 95 and 'a' 97, so upper case and '_' come before
  // lower case. "a" precedes "ab" as its prefix.
  const std::vector<std::string> expected = {"-", "A", "Z", "_", "a", "ab"};
  // Fatal on a mismatch, since the loop indexes the stored bindings by the expected count.
  ASSERT_EQ(problem->bindings().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(problem->bindings()[i].key, expected[i]);
    EXPECT_EQ(problem->bindings()[i].description, "d-" + expected[i]);
    EXPECT_EQ(problem->bindings()[i].content, a);
  }
}

// Returns an empty string when publication fails, after `published` has recorded why. Two failures
// would thus compare equal, so tests also check the length of the text.
std::string identity_of(const RichProblem& rich, const optimization::ObjectivePolicy& policy = fixture_policy()) {
  const ResolvedProblem problem = published(
      publish(rich.definition, PublicationRequest{UncertaintyStructure::stage_product, policy, rich.bindings}));
  return problem ? problem->identity() : std::string();
}

// What is not mathematical content (names, set ids and labels, claims, policy, storage format, signs of zero,
// binding order and descriptions) leaves the identity unchanged.
TEST(ProblemIdentity, EqualForEqualContent) {
  const std::string base = identity_of(rich_problem());
  // Stops at once if the base problem did not publish; the comparisons below would mean nothing
  // against an empty string.
  ASSERT_EQ(base.size(), kIdentityTextLength);
  ASSERT_EQ(base.substr(0, kIdentityPrefix.size()), kIdentityPrefix);
  // A true statement about the interval from 2 to 4, which has affine dimension 1, so the claim
  // adds provenance without changing the set.
  sets::AffineDimensionClaim claim{1, evidence::SymbolicProvenance{"an interval", "test"}};
  struct Case {
    const char* name;
    std::function<void(RichProblem&)> change;
    // Cases that leave this out use the same policy as the base identity; only the policy case
    // overrides it.
    optimization::ObjectivePolicy policy = fixture_policy();
  };
  const Case cases[] = {
      {"name", [](RichProblem& r) { r.definition.name = "renamed"; }},
      {"set ids and labels",
       [](RichProblem& r) {
         // The same inequalities under another id and label.
         r.definition.initial = QuantifiedInitial{set_domain(interval_2_4(true, "other-id", {"position"})),
                                                  Quantifier::existential};
         // Still the single point 3, with a new id and a label added.
         r.definition.states[1] = set_domain(unwrap(sets::make_singleton(set_definition("p2", 1, {"y"}), vec({3.0}))));
       }},
      {"affine-dimension claim",
       [claim](RichProblem& r) {
         r.definition.initial =
             QuantifiedInitial{set_domain(interval_2_4(true, "interval", {"x"}, claim)), Quantifier::existential};
       }},
      {"dense instead of CSR set matrix",
       [](RichProblem& r) {
         // Stores the same two coefficients, 1 and −1, densely instead of as CSR.
         r.definition.initial = QuantifiedInitial{set_domain(interval_2_4(false)), Quantifier::existential};
       }},
      {"objective policy", [](RichProblem&) {}, {evidence::Assurance::numerical, 1e-3, 0.0}},
      {"negative zero state time", [](RichProblem& r) { r.definition.state_times[0] = -0.0; }},
      {"positive zero coefficient",
       [](RichProblem& r) {
         // The model is shared as const, so it is copied, edited and put back under a new pointer.
         model::SystemModel system = *r.definition.model;
         // This entry is −0.0 in the rich problem; writing +0.0 changes its bits but not its
         // value.
         std::get<std::vector<model::DynamicsCoefficients>>(system.dynamics)[0].b.values[1] = 0.0;
         r.definition.model = std::make_shared<const model::SystemModel>(std::move(system));
       }},
      {"bindings in ascending order", [](RichProblem& r) { std::swap(r.bindings[0], r.bindings[1]); }},
      {"binding descriptions", [](RichProblem& r) { r.bindings[0].description = "changed"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RichProblem rich = rich_problem();
    c.change(rich);
    // The case's policy goes to the request, so the policy case differs from the base in nothing
    // but the tolerances.
    EXPECT_EQ(identity_of(rich, c.policy), base);
  }
}

// A set matrix is encoded densely: an explicitly stored CSR zero, an absent entry and a dense zero agree.
TEST(ProblemIdentity, SetMatricesAreEncodedDensely) {
  // Builds {x : a·x ≤ 1}; with a = 0 that holds for any x, whichever way the zero is stored.
  const auto zero_row = [](numeric::Matrix a) {
    return set_domain(unwrap(
        sets::make_h_polyhedron(set_definition("h", 1), sets::HPolyhedron{a, vec({1.0}), dense(0, 1, {}), vec({})})));
  };
  // In order: a dense 0.0, a dense −0.0, a CSR row with one stored zero (offsets 0, 1) and a CSR
  // row with no entry (offsets 0, 0).
  const StageDomain forms[] = {zero_row(dense(1, 1, {0.0})), zero_row(dense(1, 1, {-0.0})),
                               zero_row(csr(1, 1, {0, 1}, {0}, {0.0})), zero_row(csr(1, 1, {0, 0}, {}, {}))};
  std::vector<std::string> identities;
  for (const StageDomain& form : forms) {
    RichProblem rich = rich_problem();
    // Replaces the singleton {3} as the domain of the last state.
    rich.definition.states[1] = form;
    identities.push_back(identity_of(rich));
  }
  for (std::size_t i = 1; i < identities.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(identities[i], identities[0]);
  }
  // Shows that this domain does enter the identity; if it were ignored, the equalities above would
  // hold trivially.
  EXPECT_NE(identities[0], identity_of(rich_problem()));
}

// Any change of mathematical content or of a binding's key, length or digest changes the identity.
TEST(ProblemIdentity, DiffersForDifferentContent) {
  const std::string base = identity_of(rich_problem());
  struct Case {
    const char* name;
    std::function<void(RichProblem&)> change;
  };
  // Several cases isolate one ingredient. "abc" to "abd" keeps the length 3, so only the digest
  // differs; key "b" to "c" keeps the sorted order. Dropping the stored zero of the temporal
  // matrix leaves the same row mathematically but does change the identity: unlike set matrices,
  // temporal rows count with the entries they store.
  const Case cases[] = {
      {"next larger double",
       [](RichProblem& r) {
         // The smallest possible step up from 0.5, which an encoding that rounded or printed few
         // digits would lose.
         std::get<optimization::QuadraticObjective>(r.definition.objective).offset = std::nextafter(0.5, 1.0);
       }},
      {"content digest", [](RichProblem& r) { r.bindings[1].content = content("abd"); }},
      {"content length", [](RichProblem& r) { r.bindings[0].content = content("x"); }},
      {"binding key",
       [](RichProblem& r) { r.bindings[0].key = "c"; }},
      {"temporal stored zero dropped",
       [](RichProblem& r) { r.definition.temporal->matrix = numeric::CsrMatrix{1, 4, {0, 1}, {0}, {1.0}}; }},
      {"temporal bound made an equality",
       [](RichProblem& r) { r.definition.temporal->bounds[0].upper = 1.0; }},
      {"external quantifier",
       [](RichProblem& r) { std::get<AdversarialExternal>(*r.definition.external).quantifier = Quantifier::existential; }},
      {"information pattern",
       [](RichProblem& r) { r.definition.information = InformationPattern::observation_free; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RichProblem rich = rich_problem();
    c.change(rich);
    const std::string changed = identity_of(rich);
    // Needed beside the inequality: a change that made publication fail would give an empty
    // string, which also differs from the base.
    EXPECT_EQ(changed.size(), kIdentityTextLength);
    EXPECT_NE(changed, base);
  }
}

// Any one coefficient of a stage cost, its kind and its form (one for every stage or one per stage) change the
// identity; a stage cost's −0.0 does not.
TEST(ProblemIdentity, StageCostsEnterTheIdentity) {
  const auto identity = [](const ProblemDefinition& definition) {
    const ResolvedProblem problem = published(publish(definition, fixture_request()));
    return problem ? problem->identity() : std::string();
  };
  const ProblemDefinition base = stage_cost_problem();
  const std::string base_identity = identity(base);
  // Fatal, so the variations are compared only with the known identity.
  ASSERT_EQ(base_identity, kStageCostIdentity);
  // Works only while the definition holds one quadratic cost for every stage; std::get throws for
  // a cost list or a linear cost.
  const auto quadratic = [](ProblemDefinition& d) -> optimization::QuadraticStageCost& {
    return std::get<optimization::QuadraticStageCost>(std::get<optimization::StageCost>(*d.stage_cost));
  };

  std::vector<std::pair<std::string, ProblemDefinition>> changed;
  // Adds one changed definition per entry of the vector that `member` selects: 4 for Q, 2 for S, 1
  // for R, 2 for q and 1 for r, 10 in total.
  const auto vary = [&](const std::string& name, std::vector<double>& (*member)(optimization::QuadraticStageCost&)) {
    // Only its size is read; a mutable copy is needed because `member` takes a non-const reference
    // and `base` is const.
    ProblemDefinition probe = base;
    for (std::size_t i = 0; i < member(quadratic(probe)).size(); ++i) {
      // A fresh copy per entry, so each definition differs from the base in one number. An
      // off-diagonal entry of Q thus changes without its mirror, by 2^-30, about 9.3e-10, which is
      // below the fixture policy's tolerances of 1e-8.
      ProblemDefinition d = base;
      double& value = member(quadratic(d))[i];
      // The next double; a zero becomes a small normal number (a subnormal would underflow when the block is
      // scaled for its eigenvalues).
      value = value == 0.0 ? 0x1p-30 : std::nextafter(value, 10.0);
      // The reference `value` points into `d`, so the move must come after the write.
      changed.emplace_back(name + "[" + std::to_string(i) + "]", std::move(d));
    }
  };
  vary("Q", [](optimization::QuadraticStageCost& c) -> std::vector<double>& { return c.state_weight.values; });
  vary("S", [](optimization::QuadraticStageCost& c) -> std::vector<double>& { return c.cross_weight.values; });
  vary("R", [](optimization::QuadraticStageCost& c) -> std::vector<double>& { return c.input_weight.values; });
  vary("q", [](optimization::QuadraticStageCost& c) -> std::vector<double>& { return c.q; });
  vary("r", [](optimization::QuadraticStageCost& c) -> std::vector<double>& { return c.r; });
  {
    ProblemDefinition d = base;
    // The constant is a single number, not a vector, so `vary` cannot reach it.
    quadratic(d).c = std::nextafter(3.0, 10.0);
    changed.emplace_back("c", std::move(d));
  }
  {
    ProblemDefinition d = base;
    // Refers into the stage cost that the next statement replaces; the new linear cost is
    // complete, with its own copies of q, r and c, before the assignment happens.
    const auto& cost = quadratic(d);
    d.stage_cost = optimization::StageCost{optimization::LinearStageCost{cost.q, cost.r, cost.c}};
    changed.emplace_back("linear with the same linear terms", std::move(d));
  }
  {
    ProblemDefinition d = base;
    // Two copies for T = 2 describe the same total cost, yet the form in which it was given is
    // part of the identity.
    d.stage_cost = std::vector<optimization::StageCost>(2, std::get<optimization::StageCost>(*base.stage_cost));
    changed.emplace_back("the same cost given per stage", std::move(d));
  }
  {
    ProblemDefinition d = base;
    // The terminal objective stays, so the problem is still publishable.
    d.stage_cost.reset();
    changed.emplace_back("no stage costs", std::move(d));
  }
  // Each new identity is compared with all earlier ones, not only with the base, so two changes
  // that collide with each other are caught too.
  std::vector<std::string> seen{base_identity};
  for (const auto& [name, definition] : changed) {
    SCOPED_TRACE(name);
    const std::string id = identity(definition);
    // A definition that failed to publish gives an empty text, which would otherwise pass as new
    // once.
    ASSERT_EQ(id.size(), kIdentityTextLength);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), id), seen.end()) << "an identity seen before";
    seen.push_back(id);
  }

  ProblemDefinition negative_zero = base;
  // Entries 1 and 2 are the two off-diagonal zeros of Q.
  quadratic(negative_zero).state_weight.values[1] = -0.0;
  quadratic(negative_zero).state_weight.values[2] = -0.0;
  EXPECT_EQ(identity(negative_zero), base_identity);
}

// Stage costs are validated after the objective, under the problem's field paths, and published one per stage.
TEST(Publish, StageCosts) {
  const ResolvedProblem without = published(publish(fixture_problem(), fixture_request()));
  ASSERT_NE(without, nullptr);
  // Null, not an empty list, is how a problem without stage costs is recognised.
  EXPECT_EQ(without->stage_costs(), nullptr);

  const ResolvedProblem with = published(publish(stage_cost_problem(), fixture_request()));
  ASSERT_NE(with, nullptr);
  ASSERT_NE(with->stage_costs(), nullptr);
  // The definition gives a single cost; publication expands it to one per transition, here T = 2.
  EXPECT_EQ(with->stage_costs()->stages.size(), 2u);
  EXPECT_EQ(with->stage_costs()->state_dimension, 2u);
  EXPECT_EQ(with->stage_costs()->input_dimension, 1u);
  // The tolerances come from the request and travel with the validated cost.
  EXPECT_EQ(with->stage_costs()->stages[0]->policy, fixture_policy());

  using Cost = optimization::QuadraticStageCost;
  // Copied by value, because the definition it is read from is a temporary.
  const Cost good = std::get<Cost>(std::get<optimization::StageCost>(*stage_cost_problem().stage_cost));
  struct Case {
    const char* name;
    std::function<void(ProblemDefinition&)> change;
    ExpectedDiagnostic expected;
  };
  // The field path tells how the cost was given: with an index such as [1] for an entry of a list,
  // without one for a single cost shared by the stages.
  const Case cases[] = {
      {"one cost too few", [&](ProblemDefinition& d) { d.stage_cost = std::vector<optimization::StageCost>{good}; },
       {Severity::invalid, "problem.stage_cost", "Stage cost count must match the model horizon."}},
      {"negative R at stage 1",
       [&](ProblemDefinition& d) {
         // Stage 0 keeps the good cost, so the reported index shows which entry was at fault.
         Cost bad = good;
         bad.input_weight = {1, 1, {-1.0}};
         d.stage_cost = std::vector<optimization::StageCost>{good, bad};
       },
       {Severity::invalid, "problem.stage_cost[1].psd",
        "Negative eigenvalue exceeds the PSD tolerance; indefinite quadratic unsupported."}},
      {"S of the input by state shape",
       [&](ProblemDefinition& d) {
         // The model has n = 2 and m = 1, so S must be 2 × 1; this one holds the same values as 1
         // × 2.
         Cost bad = good;
         bad.cross_weight = {1, 2, {0.0, 0.25}};
         d.stage_cost = optimization::StageCost{bad};
       },
       {Severity::invalid, "problem.stage_cost.S", "Stage cost S must be n × m."}},
      {"the terminal objective's dimension first",
       [&](ProblemDefinition& d) {
         // Dimension 1 against n = 2. The single-entry list below is a second fault, which must
         // stay unreported because stage costs are checked later.
         d.objective = optimization::LinearObjective{{1.0}, 0.0};
         d.stage_cost = std::vector<optimization::StageCost>{good};
       },
       {Severity::invalid, "problem.objective.dimension", "terminal objective dimension must match state dimension"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProblemDefinition definition = stage_cost_problem();
    c.change(definition);
    EXPECT_THAT(publish(definition, fixture_request()), HasDiagnostic(c.expected));
  }

  // The block's arithmetic failure passes through as the objective's does.
  ProblemDefinition overflowing = stage_cost_problem();
  Cost huge = good;
  // The off-diagonal entries kMax and −kMax differ by more than a double can hold, although each
  // is finite.
  huge.state_weight = {2, 2, {kMax, kMax, -kMax, kMax}};
  overflowing.stage_cost = optimization::StageCost{huge};
  const auto failed = publish(overflowing, fixture_request());
  // Fatal, because std::get below would throw on any other alternative.
  ASSERT_TRUE(std::holds_alternative<evidence::ArithmeticFailure>(failed));
  EXPECT_EQ(std::get<evidence::ArithmeticFailure>(failed).termination, Termination::numerical_failure);
}

// The published identity is that of the hand-checked stream of the definition with its sorted bindings.
TEST(ProblemIdentity, PublishedIdentityHashesTheSortedStream) {
  const RichProblem rich = rich_problem();
  // The rich problem lists "b" before "adv/semantics"; they are swapped by hand because
  // `capture_stream` expects its bindings already sorted.
  const std::vector<ContentBinding> sorted = {rich.bindings[1], rich.bindings[0]};
  Sha256 hash;
  // `update` reports a limit through its result, so false means that the whole stream was hashed.
  ASSERT_FALSE(hash.update(capture_stream(rich.definition, sorted)));
  // `identity_of` gets the bindings unsorted, so the match also proves that `publish` sorts them
  // before hashing.
  EXPECT_EQ(identity_of(rich), std::string(kIdentityPrefix) + hex_digest(hash.finish()));
}

}  // namespace
}  // namespace qel::problem
