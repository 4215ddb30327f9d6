/*
 * Drives `approximate_set` end to end with a fake method registered in a real registry, and checks
 * the budget and naming functions directly. `Call` holds a request and answer that would be
 * admitted; a test case changes it, `registry_for` wraps it in a registration, and `run` makes the
 * call and returns the result with a `Probe` of what the method saw. Expected failures are
 * compared as whole values, so severity, field, text and order all count. Many cases carry several
 * defects at once, which pins the order of the checks as well as their outcome.
 */
#include "qel/approximation/approximation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qel/testing/builders.h"
#include "qel/testing/values.h"

namespace qel::approximation {
namespace {

using qel::testing::dense_rows;
using qel::testing::HoldsAlternative;
using registry::MethodSelector;
using registry::MethodSubject;
using registry::RegistryFailure;
using Rows = std::vector<std::vector<double>>;

// The approximation port names itself "approximation"; its registry cannot be built under another name,
// so every rejection's subject names that port.
static_assert(registry::NamedPort<registry::ApproximationPort>);
// Construction takes no name at all: neither a std::string nor a seven-character literal is
// accepted. `subject` below relies on this when it writes the port name as a constant.
static_assert(std::is_default_constructible_v<registry::Registry<registry::ApproximationPort>>);
static_assert(!std::is_constructible_v<registry::Registry<registry::ApproximationPort>, std::string>);
static_assert(!std::is_constructible_v<registry::Registry<registry::ApproximationPort>, const char (&)[8]>);

// Unwraps what a set or vector builder returns. A refused fixture throws instead of yielding a
// half-made value, so a mistake in the test data ends the test with its own message and is not
// mistaken for a refusal by `approximate_set`.
template <class T>
T take(std::variant<T, Diagnostic> made) {
  if (!std::holds_alternative<T>(made)) throw std::logic_error("test fixture rejected");
  return std::get<T>(std::move(made));
}

// A vector whose length is the number of values given; throws through `take` if the library
// refuses them.
numeric::Vector vec(const std::vector<double>& values) { return take(numeric::make_vector(values)); }

// The dimension follows from the number of labels, so the two cannot disagree. It is read before
// `labels` is moved from, and moving that line down would read an emptied vector.
sets::SetDefinition definition(std::string id, std::vector<std::string> labels = {"x"}) {
  const std::size_t n = labels.size();
  return sets::SetDefinition{std::move(id), n, std::move(labels)};
}

// An H-polyhedron on the single coordinate "x": rows of `a` with bounds `b` are inequalities a·x ≤
// b, rows of `e` with `f` are equalities e·x = f. For example, rows {1} and {-1} with bounds 4 and
// -2 say x ≤ 4 and x ≥ 2. Each row must have one entry, matching the 1 given to `dense_rows`.
sets::SetHandle h_set(std::string id, const Rows& a, const std::vector<double>& b, const Rows& e = {},
                      const std::vector<double>& f = {}) {
  return sets::handle(take(sets::make_h_polyhedron(
      definition(std::move(id)), sets::HPolyhedron{dense_rows(1, a), vec(b), dense_rows(1, e), vec(f)})));
}

// A one-coordinate singleton. Passing another label keeps the value and dimension but puts the
// point on different coordinates, which the inclusion check must notice.
sets::SetHandle point(std::string id, double x, std::vector<std::string> labels = {"x"}) {
  return sets::handle(take(sets::make_singleton(definition(std::move(id), std::move(labels)), vec({x}))));
}

// A V-polyhedron on "x" from vertex rows and ray rows. No vertices with one ray is a valid
// fixture: it denotes the empty set, yet still counts one primitive.
sets::SetHandle v_set(std::string id, const Rows& vertices, const Rows& rays) {
  return sets::handle(take(sets::make_v_polyhedron(
      definition(std::move(id)), sets::VPolyhedron{dense_rows(1, vertices), dense_rows(1, rays)})));
}

// A payload the library did not make, behind an envelope that looks like a singleton's.
struct ForeignPayload final : sets::SetPayload {};

// Expected findings are built through the same `make_diagnostic` as the real ones, so comparison
// with == covers the whole diagnostic.
Diagnostic unsupported(std::string field, std::string message) {
  return make_diagnostic(Severity::unsupported, std::move(field), std::move(message));
}

// Used where an answer disagrees with the request, as opposed to something the library cannot
// serve or verify.
Diagnostic mismatch(std::string field, std::string message) {
  return make_diagnostic(Severity::mismatch, std::move(field), std::move(message));
}

// The wording below is repeated literally, so a change of text or severity in the checks has to be
// repeated here too.
const Diagnostic kGeometryReference =
    mismatch("geometry.reference",
             "Evidence does not identify the requested operation, ordered inputs, ideal output and claim scope");
// Reported by the geometry check for a bound without claim support. With support, the bound passes
// that check and is then refused by `kErrorBound`.
const Diagnostic kGeometryErrorBound =
    make_diagnostic(Severity::refuted, "geometry.error_bound",
                    "A finite nonnegative error bound requires claim support; this check does not verify the bound");
const Diagnostic kRelation = mismatch("approximation.relation", "Provider result differs from the requested relation.");
const Diagnostic kErrorBound =
    unsupported("approximation.error_bound", "No independent approximation error-bound verifier is available.");
const Diagnostic kOutput =
    mismatch("approximation.output", "Output identity, payload, dimension or representation differs from the request.");
// One finding covers two causes: too many primitives, and a handle without valid native storage,
// whose size cannot be counted.
const Diagnostic kBudget = unsupported("approximation.budget",
                                       "Native output exceeds the requested primitive budget, or output size is "
                                       "unavailable.");
const Diagnostic kInclusion =
    unsupported("approximation.inclusion", "Requested enclosure has no independently checkable inclusion evidence.");

// What the fake method saw and how many of its workspaces are alive.
struct Probe {
  // The three call counters show how far a request got: selection, workspace creation, then the
  // method itself.
  int capability_calls = 0;
  int factory_calls = 0;
  int approximate_calls = 0;
  // Raised by the `FakeWorkspace` constructor and lowered by its destructor, so 0 after a call
  // means that no workspace was leaked.
  int alive = 0;
  // The request addresses are for comparison only. The bound copy belongs to the call, so they
  // must not be dereferenced after it returns.
  const ApproximationRequest* factory_request = nullptr;
  const ApproximationRequest* provider_request = nullptr;
  // The contents as the provider saw them, copied while the bound request was still alive.
  std::optional<ApproximationRequest> provider_copy;
  const RunControl* provider_control = nullptr;
};

// A provider whose answer the test chooses.
class FakeWorkspace final : public SetApproximatorWorkspace {
 public:
  // The count goes through `probe_` because the parameter `probe` is already moved from, and
  // therefore null, when the body runs.
  FakeWorkspace(std::shared_ptr<Probe> probe, std::function<ProviderResult()> answer)
      : probe_(std::move(probe)), answer_(std::move(answer)) {
    ++probe_->alive;
  }
  // The workspace shares ownership of the probe, so the counter still exists here even if the
  // test's own pointer is gone.
  ~FakeWorkspace() override { --probe_->alive; }

  // Records everything before asking for the answer, so the probe is filled in even when `answer_`
  // throws.
  ProviderResult approximate(const std::shared_ptr<const ApproximationRequest>& request,
                             const RunControl& control) override {
    ++probe_->approximate_calls;
    probe_->provider_request = request.get();
    probe_->provider_copy = *request;
    probe_->provider_control = &control;
    return answer_();
  }

 private:
  std::shared_ptr<Probe> probe_;
  std::function<ProviderResult()> answer_;
};

// One call of `approximate_set`: a request, the fake method's offer and answer, and the selector. Starts
// as a call that is admitted with basis h_point_containment: the stage set [2, 4] answered by the point 3.
struct Call {
  // The rows say x ≤ 4 and -x ≤ -2, which is [2, 4]. The member order matters: `request` copies
  // this handle and `output` reads `request`, and members are initialized in the order they are
  // declared.
  sets::SetHandle reference = h_set("reference", {{1.0}, {-1.0}}, {4.0, -2.0});
  // The budget of 2 leaves room above the one primitive of a singleton, and assurance 0 asks for
  // no validated evidence. Tests that answer with more rows must raise the budget themselves.
  ApproximationRequest request{
      "problem-1", "stage-check", "declared-stage", reference, "qel.singleton", ApproximationRelation::inner, 2, 0};
  // The offer the capability makes; by default it promises exactly what is required.
  std::function<registry::CapabilityAnswer(const registry::Requirements&)> offer =
      [](const registry::Requirements& required) -> registry::CapabilityAnswer {
    // Echoing the requirement keeps the offer compatible when a test changes the relation or
    // representation of the request.
    return registry::Offer{required.output};
  };
  // Lies inside [2, 4], and its evidence is made from the request above. A test that later changes
  // the request's texts or input must change this evidence as well, or the geometry check refuses
  // the answer.
  ApproximationOutput output{point("inside", 3.0), ApproximationRelation::inner, evidence_for(request)};
  // Replaces the output answer when set.
  std::optional<ProviderResult> answer;
  // No version is named, so the registered version "1" can be selected without the subject of a
  // rejection showing one.
  MethodSelector selector{"fake", std::nullopt};

  // Builds evidence that names exactly this request, with its one input. Scope, support and error
  // bound keep their defaults, so no bound is claimed. The note has no part in admission; it is
  // there to be found unchanged in the admitted output.
  static evidence::GeometryEvidence evidence_for(const ApproximationRequest& request) {
    evidence::GeometryEvidence evidence;
    evidence.problem = request.problem;
    evidence.operation = request.operation;
    evidence.ideal_output = request.ideal_output;
    evidence.inputs = {request.input.identity};
    evidence.notes = {"carried"};
    return evidence;
  }

  // Points the request and the output's evidence at a new input set.
  void use_input(sets::SetHandle input) {
    request.input = std::move(input);
    output.evidence.inputs = {request.input.identity};
  }
};

// The probe is shared, so it can be read after the registry and workspace of the call have gone.
struct Outcome {
  ApproximationResult result;
  std::shared_ptr<Probe> probe;
};

// Builds a registry with the one method "fake", version "1". The offer and answer are copied into
// the callbacks, so changing `call` afterwards has no effect on a registry already built.
registry::Registry<registry::ApproximationPort> registry_for(const Call& call, const std::shared_ptr<Probe>& probe) {
  registry::Registry<registry::ApproximationPort> methods;
  registry::Registration<registry::ApproximationPort> registration;
  registration.method_id = "fake";
  registration.version = "1";
  // Counts before calling the offer, so a capability that refuses is still counted as asked.
  registration.capability = [probe, offer = call.offer](const ApproximationRequest&,
                                                        const registry::Requirements& required) {
    ++probe->capability_calls;
    return offer(required);
  };
  // `answer` wins when set, which is how a test makes the method stop or report diagnostics;
  // otherwise the answer is `output`.
  ProviderResult answer = call.answer ? *call.answer : ProviderResult{call.output};
  registration.factory = [probe,
                          answer](const ApproximationRequest& request) -> std::unique_ptr<SetApproximatorWorkspace> {
    // The factory may run more than once for one registry. Each workspace gets its own copy of the
    // answer, so moving the output out of one call leaves the next unaffected.
    ++probe->factory_calls;
    probe->factory_request = &request;
    return std::make_unique<FakeWorkspace>(probe, [answer] { return answer; });
  };
  // `register_method` returns something that tests true on refusal; a fixture the registry does
  // not accept must not look like a tested outcome.
  if (registry::register_method(methods, registration)) throw std::logic_error("fake method refused");
  return methods;
}

// Makes one call with the default inclusion work limit. `control` is passed on by reference, so a
// test can compare its address with the one the provider received.
Outcome run(const Call& call, const RunControl& control = RunControl{}) {
  auto probe = std::make_shared<Probe>();
  const registry::Registry<registry::ApproximationPort> methods = registry_for(call, probe);
  ApproximationResult result = approximate_set(methods, call.selector, call.request, control);
  return Outcome{std::move(result), probe};
}

// The method and version are those the caller asked for. `selected` adds the registration that was
// found before the refusal, which may differ: asking for "fake" version "2" gives that request
// with "fake" "1" as the selected method.
MethodSubject subject(std::string method_id, std::optional<std::string> version, bool selected = false) {
  MethodSubject named{"approximation", std::move(method_id), std::move(version), std::nullopt};
  if (selected) named.selected.emplace("fake", "1");
  return named;
}

// Written out instead of taken from the header's constants, so a change of the published statement
// or scope shows up as a failing test.
const evidence::SymbolicProvenance kInclusionSupport{
    "QEL native structural set-inclusion check",
    "Same immutable set, empty subset, universal superset, exact H constraint retention, or exact binary64 H point "
    "containment over the same ambient coordinates."};

// Requests refused before any method runs name the selector in the subject, and later checks do not run.
TEST(ApproximateSet, RefusesIncompleteRequestsBeforeSelection) {
  // `change` edits a fresh `Call`, so no case sees the edits of another.
  struct Case {
    const char* name;
    std::function<void(Call&)> change;
    Diagnostic expected;
  };
  // Checked before completeness: the first case below breaks both rules and must report only this
  // one.
  const Diagnostic direction =
      unsupported("approximation.direction", "Equivalent conversion belongs to ConversionPort.");
  // One finding serves every missing part; it does not say which one was empty.
  const Diagnostic incomplete =
      unsupported("approximation.request", "A complete reference, input and output representation are required.");
  const Case cases[] = {
      {"equivalent relation on an otherwise empty request",
       [](Call& c) {
         // Clears every text and the input, so only the order of the two early checks can explain
         // the expected direction finding.
         c.request = ApproximationRequest{};
         c.request.relation = ApproximationRelation::equivalent;
       },
       direction},
      {"equivalent relation on a complete request",
       [](Call& c) { c.request.relation = ApproximationRelation::equivalent; }, direction},
      {"empty problem", [](Call& c) { c.request.problem.clear(); }, incomplete},
      {"empty operation", [](Call& c) { c.request.operation.clear(); }, incomplete},
      {"empty ideal output", [](Call& c) { c.request.ideal_output.clear(); }, incomplete},
      {"input without identity", [](Call& c) { c.request.input.identity.clear(); }, incomplete},
      {"input with identity but no payload", [](Call& c) { c.request.input.payload.reset(); }, incomplete},
      {"empty output representation", [](Call& c) { c.request.output_representation.clear(); }, incomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    // A named version makes it visible that the subject repeats the whole selector, not just the
    // method ID.
    call.selector = MethodSelector{"fake", "1"};
    c.change(call);
    const Outcome outcome = run(call);
    ASSERT_THAT(outcome.result, HoldsAlternative<RegistryFailure>());
    // No selected method is expected: the request was refused before the registry looked anything
    // up.
    EXPECT_EQ(std::get<RegistryFailure>(outcome.result), (RegistryFailure{subject("fake", "1"), {c.expected}}));
    // With a valid selector, zero capability calls show that selection did not start, not merely
    // that it failed.
    EXPECT_EQ(outcome.probe->capability_calls, 0);
    EXPECT_EQ(outcome.probe->factory_calls, 0);
  }
}

// A refused selection is a rejection carrying the registry's own failure, and no workspace is created.
TEST(ApproximateSet, PassesSelectionFailuresOn) {
  // `expected` includes the subject, so each case also fixes whether a registration had been found
  // when selection failed.
  struct Case {
    const char* name;
    std::function<void(Call&)> change;
    RegistryFailure expected;
  };
  const Case cases[] = {
      {"unknown method",
       [](Call& c) {
         // Nothing is registered under this ID, so the subject has no selected method, unlike in
         // the cases that follow.
         c.selector = MethodSelector{"other", std::nullopt};
       },
       RegistryFailure{subject("other", std::nullopt), {unsupported("method", "unknown method ID")}}},
      {"unavailable version",
       [](Call& c) {
         // The ID matches but the version does not, so the subject still names the registered
         // method as selected.
         c.selector = MethodSelector{"fake", "2"};
       },
       RegistryFailure{subject("fake", "2", true),
                       {unsupported("method.version", "requested version is unavailable")}}},
      {"validated assurance, even when offered", [](Call& c) { c.request.assurance = 1; },
       RegistryFailure{subject("fake", std::nullopt, true),
                       {unsupported("output.assurance", "revision 1.1 has no validated evidence interface")}}},
      {"capability refusing without diagnostics",
       [](Call& c) {
         // An empty list still counts as a refusal; the registry puts its own finding in place of
         // the missing reason, so the failure is not left without an explanation.
         c.offer = [](const registry::Requirements&) { return registry::CapabilityAnswer{std::vector<Diagnostic>{}}; };
       },
       RegistryFailure{subject("fake", std::nullopt, true),
                       {unsupported("capability", "capability callback rejected without diagnostics")}}},
      {"capability refusing with its own reason",
       [](Call& c) {
         // When the capability does give a reason, it is kept as it is, including its severity.
         c.offer = [](const registry::Requirements&) {
           return registry::CapabilityAnswer{std::vector<Diagnostic>{mismatch("provider.input", "own reason")}};
         };
       },
       RegistryFailure{subject("fake", std::nullopt, true), {mismatch("provider.input", "own reason")}}},
      {"offer of another representation",
       [](Call& c) {
         // The request asks for "qel.singleton". The offer is compared before a workspace is made,
         // so the mismatch costs no provider run.
         c.offer = [](const registry::Requirements& r) {
           registry::Offer offer{r.output};
           offer.output.representation = "qel.polyhedron.h";
           return registry::CapabilityAnswer{offer};
         };
       },
       RegistryFailure{subject("fake", std::nullopt, true),
                       {unsupported("output.representation", "selected output representation is incompatible")}}},
      {"offer without a relation",
       [](Call& c) {
         // An offer that leaves the relation open does not satisfy a request that states one.
         c.offer = [](const registry::Requirements& r) {
           registry::Offer offer{r.output};
           offer.output.relation.reset();
           return registry::CapabilityAnswer{offer};
         };
       },
       RegistryFailure{subject("fake", std::nullopt, true),
                       {unsupported("output.relation", "selected output relation is incompatible")}}},
      {"offer of the outer relation",
       [](Call& c) {
         // The request asks for `inner`; an offer of the opposite direction gets the same finding
         // as a missing relation.
         c.offer = [](const registry::Requirements& r) {
           registry::Offer offer{r.output};
           offer.output.relation = static_cast<std::int32_t>(ApproximationRelation::outer);
           return registry::CapabilityAnswer{offer};
         };
       },
       RegistryFailure{subject("fake", std::nullopt, true),
                       {unsupported("output.relation", "selected output relation is incompatible")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    c.change(call);
    const Outcome outcome = run(call);
    ASSERT_THAT(outcome.result, HoldsAlternative<RegistryFailure>());
    EXPECT_EQ(std::get<RegistryFailure>(outcome.result), c.expected);
    // Capability calls are not checked here, because some of these refusals come from that
    // callback itself.
    EXPECT_EQ(outcome.probe->factory_calls, 0);
  }
}

// The capability is shown exactly the requirements built from the request.
TEST(ApproximateSet, RequiresWhatTheRequestAsks) {
  // Both relations change together; otherwise the output would be refused for differing from the
  // request.
  Call call;
  call.request.relation = ApproximationRelation::heuristic;
  call.output.relation = ApproximationRelation::heuristic;
  std::optional<registry::Requirements> shown;
  // `shown` is captured by reference and outlives the call, so it can be read after `run` returns.
  call.offer = [&shown](const registry::Requirements& required) -> registry::CapabilityAnswer {
    shown = required;
    return registry::Offer{required.output};
  };
  const Outcome outcome = run(call);
  EXPECT_THAT(outcome.result, HoldsAlternative<HeuristicApproximation>());
  ASSERT_TRUE(shown);
  // The request's relation travels as an integer, and 3 is the value of `heuristic`. Scalar 0, no
  // family, no completeness and no basis diagnostics are fixed by `approximate_set` and do not
  // depend on the request.
  EXPECT_EQ(*shown, (registry::Requirements{0, registry::OutputSpec{"qel.singleton", 0, 3, std::nullopt, std::nullopt},
                                            false}));
}

// A provider's stop and diagnostics come back unchanged, without any check of their content.
TEST(ApproximateSet, PassesProviderStopsAndDiagnosticsOn) {
  {
    Call call;
    // The code and message must both survive; the call does not translate a stop into a
    // diagnostic.
    const ProviderStop stop{ProviderStop::kResourceLimit, "work limit reached"};
    call.answer = ProviderResult{stop};
    const Outcome outcome = run(call);
    ASSERT_THAT(outcome.result, HoldsAlternative<ProviderStop>());
    EXPECT_EQ(std::get<ProviderStop>(outcome.result), stop);
  }
  {
    // Two findings of different severity show that order and content are kept and that nothing is
    // merged or added.
    const std::vector<Diagnostic> reasons = {mismatch("provider.a", "first"),
                                             make_diagnostic(Severity::invalid, "b", "second")};
    Call call;
    call.answer = ProviderResult{reasons};
    const Outcome outcome = run(call);
    ASSERT_THAT(outcome.result, HoldsAlternative<std::vector<Diagnostic>>());
    EXPECT_EQ(std::get<std::vector<Diagnostic>>(outcome.result), reasons);
  }
}

// Each defect of an output is reported by its own check, and the earlier check wins over every later
// defect that the same output also has.
TEST(ApproximateSet, RefusesOutputsInTheOrderOfTheChecks) {
  // `expected` is a list because the geometry check can return several findings together, while
  // the other checks return exactly one.
  struct Case {
    const char* name;
    std::function<void(Call&)> change;
    std::vector<Diagnostic> expected;
  };
  // Breaks every check from the error bound on: a bound, a foreign envelope over budget, no inclusion.
  const auto break_from_error_bound = [](Call& c) {
    // The support is what lets the bound through the geometry check, so that the later error-bound
    // check is the one to refuse it.
    c.output.evidence.support = evidence::NumericalCheck{1e-8, 1e-8, 0.0, "fake"};
    c.output.evidence.error_bound = evidence::ErrorBound{"hausdorff", 0.5, "fake"};
    // The point 5 lies outside [2, 4]. It must be assigned before the identity is cleared, since
    // assigning a new handle would bring an identity back.
    c.output.output = point("outside", 5.0);
    c.output.output.identity.clear();
    c.request.primitive_budget = 0;
  };
  // The cases follow the order of the checks. Those with several defects expect only the earliest
  // check to speak. In the case just above the upper bound, 4.000000000000001 is the next double
  // after 4, so its refusal shows that point containment is exact, without a tolerance.
  const Case cases[] = {
      {"another relation, everything else broken too",
       [&](Call& c) {
         // The request still asks for `inner`, so the claimed `outer` ends the checks before the
         // evidence is looked at.
         break_from_error_bound(c);
         c.output.evidence.problem = "another problem";
         c.output.relation = ApproximationRelation::outer;
       },
       {kRelation}},
      {"evidence for another problem with an unsupported bound",
       [&](Call& c) {
         break_from_error_bound(c);
         c.output.evidence.problem = "another problem";
         // Set after the helper, replacing the support it installed. The bound now has none, so
         // the geometry check reports both the wrong reference and the unsupported bound, in that
         // order.
         c.output.evidence.support = evidence::Unestablished{};
       },
       {kGeometryReference, kGeometryErrorBound}},
      {"evidence of another scope", [](Call& c) { c.output.evidence.scope = 1; }, {kGeometryReference}},
      {"evidence naming another operation",
       [](Call& c) { c.output.evidence.operation = "other"; },
       {kGeometryReference}},
      {"evidence naming another ideal output",
       [](Call& c) { c.output.evidence.ideal_output = "other"; },
       {kGeometryReference}},
      {"evidence naming a second input",
       [](Call& c) { c.output.evidence.inputs.push_back("reference"); },
       {kGeometryReference}},
      {"evidence naming no input", [](Call& c) { c.output.evidence.inputs.clear(); }, {kGeometryReference}},
      {"a supported error bound", break_from_error_bound, {kErrorBound}},
      {"a zero error bound",
       [](Call& c) {
         // What counts is that a bound is present, not how large it is: a claim of 0.0 would also
         // need a verifier.
         c.output.evidence.support = evidence::NumericalCheck{1e-8, 1e-8, 0.0, "fake"};
         c.output.evidence.error_bound = evidence::ErrorBound{"hausdorff", 0.0, "fake"};
       },
       {kErrorBound}},
      {"output without identity, over budget",
       [](Call& c) {
         // The envelope is checked before the budget, so the missing identity is reported and the
         // budget of 0 is not.
         c.output.output.identity.clear();
         c.request.primitive_budget = 0;
       },
       {kOutput}},
      {"output without payload, over budget",
       [](Call& c) {
         // A null payload stops at the envelope check and does not reach the native storage
         // lookup.
         c.output.output.payload.reset();
         c.request.primitive_budget = 0;
       },
       {kOutput}},
      {"output of another dimension", [](Call& c) { c.output.output.ambient_dimension = 2; }, {kOutput}},
      {"output of another representation than requested",
       [](Call& c) {
         // The same interval as the input, so it would fit the budget and be included; only its
         // representation differs from the requested "qel.singleton".
         c.output.output = h_set("inner-h", {{1.0}, {-1.0}}, {4.0, -2.0});
       },
       {kOutput}},
      {"singleton over a budget of 0, outside the input",
       [](Call& c) {
         // One primitive against a budget of 0 fails before inclusion is tried, though 5 is also
         // outside the input.
         c.output.output = point("outside", 5.0);
         c.request.primitive_budget = 0;
       },
       {kBudget}},
      {"foreign payload behind a matching envelope",
       [](Call& c) { c.output.output.payload = std::make_shared<const ForeignPayload>(); },
       {kBudget}},
      {"envelope disagreeing with its native descriptor",
       [](Call& c) { c.output.output.boundedness = sets::kBoundednessUnknown; },
       {kBudget}},
      {"point outside the input", [](Call& c) { c.output.output = point("outside", 5.0); }, {kInclusion}},
      {"point on other coordinate labels",
       [](Call& c) { c.output.output = point("inside-y", 3.0, {"y"}); },
       {kInclusion}},
      {"point just above the upper bound",
       [](Call& c) { c.output.output = point("above", 4.000000000000001); },
       {kInclusion}},
      {"empty vertex set asked as the outer relation",
       [](Call& c) {
         // The empty set is a subset of the input but does not contain it, so it supports `inner`
         // and not `outer`. The representation is changed too, and the one ray fits the budget of
         // 2, so the call gets as far as the inclusion check.
         c.request.relation = ApproximationRelation::outer;
         c.request.output_representation = "qel.polyhedron.v";
         c.output.relation = ApproximationRelation::outer;
         c.output.output = v_set("empty-v", {}, {{1.0}});
       },
       {kInclusion}},
      {"a relation outside the table, offered and answered alike",
       [](Call& c) {
         // Request, offer and output agree on 7, so the equality checks pass. Only `heuristic`
         // skips the inclusion check; an unknown relation is sent there and finds no basis.
         c.request.relation = static_cast<ApproximationRelation>(7);
         c.output.relation = static_cast<ApproximationRelation>(7);
       },
       {kInclusion}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    c.change(call);
    const Outcome outcome = run(call);
    ASSERT_THAT(outcome.result, HoldsAlternative<std::vector<Diagnostic>>());
    EXPECT_EQ(std::get<std::vector<Diagnostic>>(outcome.result), c.expected);
    // The method ran once even though its output was refused, which sets these cases apart from
    // refusals made before selection.
    EXPECT_EQ(outcome.probe->approximate_calls, 1);
    EXPECT_EQ(outcome.probe->alive, 0);
  }
}

// An enclosure is admitted on each structural basis, and only the evidence support of the output changes:
// it now names the library's own check.
TEST(ApproximateSet, AdmitsEnclosuresOnTheirBasis) {
  // `basis` states which structural proof must be found, not merely that the output was admitted.
  struct Case {
    const char* name;
    std::function<void(Call&)> change;
    InclusionBasis basis;
  };
  const Case cases[] = {
      {"point inside the input", [](Call&) {}, InclusionBasis::h_point_containment},
      {"point on the boundary", [](Call& c) { c.output.output = point("boundary", 4.0); },
       InclusionBasis::h_point_containment},
      {"the input handle itself",
       [](Call& c) {
         // The output is the request's own handle, so no rows need comparing. Its two inequality
         // rows just fit the default budget of 2.
         c.request.output_representation = "qel.polyhedron.h";
         c.output.output = c.request.input;
       },
       InclusionBasis::identical_set},
      {"an H set keeping every input row",
       [](Call& c) {
         // Keeps both input rows, in swapped order, and adds x = 3. That makes 2 + 1 = 3
         // primitives, hence the raised budget, and shows that retained rows are matched by value
         // and not by position.
         c.request.output_representation = "qel.polyhedron.h";
         c.output.output = h_set("tighter", {{-1.0}, {1.0}}, {-2.0, 4.0}, {{1.0}}, {3.0});
         c.request.primitive_budget = 3;
       },
       InclusionBasis::h_constraint_containment},
      {"an empty vertex set",
       [](Call& c) {
         // Without vertices the ray has nothing to start from, so the set is empty and lies inside
         // any input. It still costs one primitive.
         c.request.output_representation = "qel.polyhedron.v";
         c.output.output = v_set("empty-v", {}, {{1.0}});
       },
       InclusionBasis::empty_subset},
      {"the whole space around the input",
       [](Call& c) {
         // The whole space contains any set on the same coordinates and has no primitives, so it
         // passes even with a budget of 0.
         c.request.relation = ApproximationRelation::outer;
         c.request.output_representation = "qel.whole_space";
         c.request.primitive_budget = 0;
         c.output.relation = ApproximationRelation::outer;
         c.output.output = sets::handle(take(sets::detail::make_whole_space(definition("everything"))));
       },
       InclusionBasis::universal_superset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    c.change(call);
    const Outcome outcome = run(call);
    ASSERT_THAT(outcome.result, HoldsAlternative<EnclosedApproximation>());
    const auto& enclosed = std::get<EnclosedApproximation>(outcome.result);
    EXPECT_EQ(enclosed.basis, c.basis);
    // `run` leaves `call` as it was, so this is exactly what the provider answered. Only the
    // support is replaced; the notes, inputs and set must match unchanged.
    ApproximationOutput expected = call.output;
    expected.evidence.support = kInclusionSupport;
    EXPECT_EQ(enclosed.output, expected);
  }
}

// Retained constraints are compared only within the call's work limit; beyond it the call ends with its own
// finding before any row is compared.
TEST(ApproximateSet, ComparesRetainedConstraintsWithinTheWorkLimit) {
  // The output keeps both input rows, so the verdict depends on the limit alone.
  Call call;
  call.request.output_representation = "qel.polyhedron.h";
  call.output.output = h_set("tighter", {{-1.0}, {1.0}}, {-2.0, 4.0}, {{1.0}}, {3.0});
  call.request.primitive_budget = 3;
  // (1 column + 1) × (2 × 2 inequality pairs; the input has no equality rows).
  constexpr std::uint64_t kWork = 2 * 4;
  // `run` has no parameter for the work limit, so the registry is built here and serves both
  // calls.
  auto probe = std::make_shared<Probe>();
  const registry::Registry<registry::ApproximationPort> methods = registry_for(call, probe);

  // The limit is inclusive: a comparison costing exactly 8 is allowed.
  const ApproximationResult within = approximate_set(methods, call.selector, call.request, RunControl{}, kWork);
  ASSERT_TRUE(std::holds_alternative<EnclosedApproximation>(within));
  EXPECT_EQ(std::get<EnclosedApproximation>(within).basis, InclusionBasis::h_constraint_containment);

  // One less than the cost is refused, although the same output was admitted a moment ago. The
  // finding differs from `kInclusion`, so a caller can tell an exhausted limit from missing
  // evidence.
  const ApproximationResult beyond = approximate_set(methods, call.selector, call.request, RunControl{}, kWork - 1);
  ASSERT_TRUE(std::holds_alternative<std::vector<Diagnostic>>(beyond));
  EXPECT_EQ(std::get<std::vector<Diagnostic>>(beyond),
            std::vector<Diagnostic>{unsupported("approximation.inclusion", "inclusion check work limit reached")});
}

// A heuristic request needs no inclusion, but its output still passes every earlier check.
TEST(ApproximateSet, HeuristicRequestsSkipOnlyTheInclusionCheck) {
  // The point 5 is outside [2, 4] and would be refused for `inner`; here it must be admitted.
  Call call;
  call.request.relation = ApproximationRelation::heuristic;
  call.output.relation = ApproximationRelation::heuristic;
  call.output.output = point("outside", 5.0);
  call.output.evidence.support = evidence::NumericalCheck{1e-8, 1e-8, 0.25, "fake"};
  const Outcome admitted = run(call);
  ASSERT_THAT(admitted.result, HoldsAlternative<HeuristicApproximation>());
  // The provider's own support stays in place, since no inclusion check was made that could
  // replace it.
  EXPECT_EQ(std::get<HeuristicApproximation>(admitted.result).output, call.output);

  // The same answer with a budget of 0 is refused, because 1 primitive exceeds it; the heuristic
  // relation does not relax this check.
  call.request.primitive_budget = 0;
  const Outcome over_budget = run(call);
  ASSERT_THAT(over_budget.result, HoldsAlternative<std::vector<Diagnostic>>());
  EXPECT_EQ(std::get<std::vector<Diagnostic>>(over_budget.result), std::vector<Diagnostic>{kBudget});
}

// The method works on one shared copy of the request, with the caller's run control, in a workspace that
// is gone when the call returns.
TEST(ApproximateSet, RunsTheMethodOnceOnTheBoundCopy) {
  Call call;
  std::stop_source source;
  RunControl control{source.get_token(), std::nullopt, 1e-8, 1e-8};
  // The stop is requested before the call, yet the result is enclosed: `approximate_set` hands the
  // token to the provider without consulting it, and the fake ignores it.
  source.request_stop();
  const Outcome outcome = run(call, control);
  ASSERT_THAT(outcome.result, HoldsAlternative<EnclosedApproximation>());
  const Probe& probe = *outcome.probe;
  EXPECT_EQ(probe.capability_calls, 1);
  EXPECT_EQ(probe.factory_calls, 1);
  EXPECT_EQ(probe.approximate_calls, 1);
  EXPECT_EQ(probe.alive, 0);
  // Different addresses show that the method does not work on the caller's object, while the
  // contents compared below are equal.
  EXPECT_NE(probe.provider_request, &call.request);
  // Factory and provider see the same object, so a workspace may rely on the request it was
  // created for.
  EXPECT_EQ(probe.provider_request, probe.factory_request);
  ASSERT_TRUE(probe.provider_copy);
  EXPECT_EQ(*probe.provider_copy, call.request);
  // The control is not copied on the way, so the provider watches the caller's own stop token.
  EXPECT_EQ(probe.provider_control, &control);
}

// What a provider or a misbehaving factory throws leaves the call, and the workspace is destroyed.
TEST(ApproximateSet, LetsMethodExceptionsThroughWithoutLeaks) {
  // The registry is filled by hand because `Call` can only describe methods that return an answer.
  auto probe = std::make_shared<Probe>();
  Call call;
  registry::Registry<registry::ApproximationPort> methods;
  // Selection and workspace creation succeed for this method; the exception is raised only when
  // the provider is asked for its answer.
  registry::Registration<registry::ApproximationPort> throwing{
      "throwing",
      "1",
      [](const ApproximationRequest&, const registry::Requirements& r) -> registry::CapabilityAnswer {
        return registry::Offer{r.output};
      },
      [probe](const ApproximationRequest&) -> std::unique_ptr<SetApproximatorWorkspace> {
        return std::make_unique<FakeWorkspace>(probe,
                                               []() -> ProviderResult { throw std::runtime_error("provider failed"); });
      },
      {}};
  // Copies the working capability, so the two registrations differ only in ID and factory, and the
  // null workspace is the only cause of the second failure.
  registry::Registration<registry::ApproximationPort> null_factory = throwing;
  null_factory.method_id = "null";
  null_factory.factory = [](const ApproximationRequest&) -> std::unique_ptr<SetApproximatorWorkspace> {
    return nullptr;
  };
  ASSERT_FALSE(registry::register_method(methods, throwing));
  ASSERT_FALSE(registry::register_method(methods, null_factory));

  // A plain try block instead of EXPECT_THROW, so that the message can be checked as well as the
  // type.
  try {
    (void)approximate_set(methods, MethodSelector{"throwing", std::nullopt}, call.request, RunControl{});
    ADD_FAILURE() << "the provider's exception was swallowed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "provider failed");
  }
  // The workspace existed when the provider threw, so 0 shows that unwinding destroyed it.
  EXPECT_EQ(probe->alive, 0);

  try {
    (void)approximate_set(methods, MethodSelector{"null", std::nullopt}, call.request, RunControl{});
    ADD_FAILURE() << "a null workspace was accepted";
  } catch (const std::logic_error& error) {
    // A null workspace is caught when the workspace is made, before the result could be
    // dereferenced. It is an exception and not a rejection, because the factory broke its
    // contract.
    EXPECT_STREQ(error.what(), "registered factory returned a null workspace");
  }
}

// The budget counts the native primitives of each content tag and never lets a count wrap around.
TEST(MeetsPrimitiveBudget, CountsNativePrimitives) {
  // With this budget any wrapped or saturated count would show, and a set whose size is
  // unavailable must still be refused.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Everything but the payload still describes a valid singleton, so a check of the envelope alone
  // would wrongly count 1 primitive.
  sets::SetHandle foreign = point("foreign", 1.0);
  foreign.payload = std::make_shared<const ForeignPayload>();
  struct Case {
    const char* name;
    sets::SetHandle set;
    std::size_t budget;
    bool met;
  };
  // Both sides of the limit are covered. For 1 + 2 rows and a budget of 2, the first count fits,
  // leaving 1, and 2 does not fit in 1. Empty inputs matter as well: no rows pass a budget of 0,
  // while a default handle without a payload fails even the largest budget.
  const Case cases[] = {
      {"2 inequality rows within 2", h_set("h2", {{1.0}, {-1.0}}, {1.0, 1.0}), 2, true},
      {"3 inequality rows over 2", h_set("h3", {{1.0}, {-1.0}, {2.0}}, {1.0, 1.0, 1.0}), 2, false},
      {"2 equality rows within 2", h_set("e2", {}, {}, {{1.0}, {2.0}}, {1.0, 2.0}), 2, true},
      {"1 + 2 rows over 2", h_set("h1e2", {{1.0}}, {1.0}, {{1.0}, {2.0}}, {1.0, 2.0}), 2, false},
      {"1 + 1 rows over 1", h_set("h1e1", {{1.0}}, {1.0}, {{1.0}}, {1.0}), 1, false},
      {"rows within the largest budget", h_set("h1e1", {{1.0}}, {1.0}, {{1.0}}, {1.0}), kMax, true},
      {"no rows within 0", h_set("h0", {}, {}), 0, true},
      {"1 vertex + 1 ray over 1", v_set("v", {{0.0}}, {{1.0}}), 1, false},
      {"1 vertex + 1 ray within 2", v_set("v", {{0.0}}, {{1.0}}), 2, true},
      {"no vertices + 1 ray within 1", v_set("v", {}, {{1.0}}), 1, true},
      {"no vertices + 1 ray over 0", v_set("v", {}, {{1.0}}), 0, false},
      {"singleton over 0", point("p", 1.0), 0, false},
      {"singleton within 1", point("p", 1.0), 1, true},
      {"empty set within 0", sets::handle(take(sets::detail::make_empty_set(definition("empty")))), 0, true},
      {"whole space within 0", sets::handle(take(sets::detail::make_whole_space(definition("all")))), 0, true},
      {"foreign payload", foreign, kMax, false},
      {"no payload", sets::SetHandle{}, kMax, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meets_primitive_budget(c.set, c.budget), c.met);
  }
}

// The printed names cover every alternative, print "none" where there is no enclosure, and refuse values
// outside their tables.
TEST(ApproximationNames, NameEveryOutcomeAndBasis) {
  // The evidence is left at its defaults, because the naming functions look only at the
  // alternative held and at the basis.
  const ApproximationOutput output{point("p", 3.0), ApproximationRelation::inner, {}};
  struct Case {
    const char* name;
    std::optional<ApproximationResult> result;
    const char* outcome;
    const char* basis;
  };
  // Only the enclosed cases have a basis name; the others must print "none" even though they hold
  // a result.
  const Case cases[] = {
      {"absent", std::nullopt, "none", "none"},
      {"enclosed", EnclosedApproximation{output, InclusionBasis::h_point_containment}, "enclosed",
       "h_point_containment"},
      {"enclosed empty", EnclosedApproximation{output, InclusionBasis::empty_subset}, "enclosed", "empty_subset"},
      {"heuristic", HeuristicApproximation{output}, "heuristic", "none"},
      {"rejection", RegistryFailure{subject("fake", std::nullopt), {unsupported("method", "unknown method ID")}},
       "rejection", "none"},
      {"stopped", ProviderStop{ProviderStop::kCancelled, "stop"}, "stopped", "none"},
      {"unsupported", std::vector<Diagnostic>{kInclusion}, "unsupported", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_name(c.result), c.outcome);
    EXPECT_EQ(basis_name(c.result), c.basis);
  }

  // The value 5 lies just outside the basis table. The outcome name does not depend on it, so only
  // `basis_name` refuses.
  std::optional<ApproximationResult> bad_basis = EnclosedApproximation{output, static_cast<InclusionBasis>(5)};
  EXPECT_EQ(outcome_name(bad_basis), "enclosed");
  try {
    (void)basis_name(bad_basis);
    ADD_FAILURE() << "a basis outside its table was named";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "unknown basis");
  }

  // An exception while a new alternative is built leaves the result without a value.
  std::optional<ApproximationResult> valueless = HeuristicApproximation{output};
  // Its conversion throws while the variant builds the new alternative. By then the old one has
  // been destroyed, so the variant ends up holding nothing.
  struct FailingBuild {
    operator EnclosedApproximation() const { throw std::runtime_error("build failed"); }
  };
  EXPECT_THROW(valueless->emplace<EnclosedApproximation>(FailingBuild{}), std::runtime_error);
  // Without this the checks below could pass or fail for a result that still holds its old
  // alternative.
  ASSERT_TRUE(valueless->valueless_by_exception());
  // The optional is engaged, so the answer is not "none": the index of an empty variant becomes
  // -1, which the outcome table refuses.
  try {
    (void)outcome_name(valueless);
    ADD_FAILURE() << "a result without a value was named";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "unknown approximation outcome");
  }
  // `basis_name` asks only whether an enclosure is held. An empty variant holds none, so this
  // function answers where `outcome_name` throws.
  EXPECT_EQ(basis_name(valueless), "none");
}

}  // namespace
}  // namespace qel::approximation
