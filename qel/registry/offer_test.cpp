/*
 * Runs the three offer checks over tables of cases and compares each result with an expected field
 * and message. Each test builds its inputs with `spec`, loops over its table and passes the
 * outcome to `expect_result`, which also understands acceptance. Many rows break several rules at
 * once, so the field that comes back shows which rule ran first. Reordering the checks therefore
 * fails these tests even if each rule still works alone.
 */
#include "qel/registry/offer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qel/core/diagnostic_matchers.h"

namespace qel::registry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every finding of these checks is unsupported, so the tables name only its field and message.
struct Expected {
  // Null stands for acceptance, and `message` is then not read.
  const char* field;
  const char* message;
};

// Either no diagnostic (field null) or exactly one unsupported diagnostic with this field and message.
void expect_result(const std::vector<Diagnostic>& diagnostics, const Expected& expected) {
  if (expected.field == nullptr) {
    EXPECT_THAT(diagnostics, IsEmpty());
  } else {
    // `ElementsAre` with one matcher also fixes the length, so a second diagnostic fails the test
    // even when the first one matches.
    EXPECT_THAT(diagnostics, ElementsAre(HasDiagnostic(Severity::unsupported, expected.field, expected.message)));
  }
}

constexpr Expected kAccepted{nullptr, nullptr};
// The wordings are spelled out again here instead of being shared with the checks, so changing a
// message there means changing it here too.
constexpr const char* kRepresentation = "selected output representation is incompatible";
constexpr const char* kAssurance = "selected output assurance is incompatible";
constexpr const char* kRelation = "selected output relation is incompatible";
constexpr const char* kFamily = "selected output family scope is incompatible";
constexpr const char* kCompleteness = "selected output completeness is not established at the requested level";

// Trailing members that are left out stay absent, and `{}` skips one in the middle: `spec("r", 0,
// {}, 1)` has family 1 but no relation. Passing 0 makes a member present with value 0.
OutputSpec spec(std::string representation, std::int32_t assurance, std::optional<std::int32_t> relation = {},
                std::optional<std::int32_t> family = {}, std::optional<std::int32_t> completeness = {}) {
  // The values are matched to members by position. The last three share one type, so reordering
  // them in `OutputSpec` would still compile but swap their meaning.
  return OutputSpec{std::move(representation), assurance, relation, family, completeness};
}

// Each rule of the compatibility check, its order, and that absent requirements are never compared.
TEST(CheckCompatibility, RulesInOrderAndOptionalRequirements) {
  struct Case {
    const char* name;
    OutputSpec offered;
    OutputSpec required;
    Expected expected;
  };
  // Rows with several mismatches pin the order. In "everything differs" all five members clash,
  // yet only representation is reported; "relation before family" has 2 against 1 and 5 against 4,
  // and relation wins. Other rows show that larger is not better: completeness 3 fails against a
  // required 2.
  const Case cases[] = {
      {"identical", spec("qel.polyhedron.h", 0, 1, 2, 3), spec("qel.polyhedron.h", 0, 1, 2, 3), kAccepted},
      {"offer promises more than required", spec("qel.polyhedron.h", 0, 1, 2, 3), spec("qel.polyhedron.h", 0),
       kAccepted},
      {"offer carries an unrequired relation", spec("qel.singleton", 0, 2), spec("qel.singleton", 0), kAccepted},
      {"representation differs only in case",
       spec("qel.polyhedron.H", 0),
       spec("qel.polyhedron.h", 0),
       {"output.representation", kRepresentation}},
      {"representation is a prefix",
       spec("qel.polyhedron", 0),
       spec("qel.polyhedron.h", 0),
       {"output.representation", kRepresentation}},
      {"everything differs: representation wins",
       spec("a", 1, 1, 1, 1),
       spec("b", 0, 2, 2, 2),
       {"output.representation", kRepresentation}},
      {"assurance differs before the relation", spec("r", 0, 1), spec("r", 2, 2), {"output.assurance", kAssurance}},
      {"no ordering of assurance levels", spec("r", 2), spec("r", 0), {"output.assurance", kAssurance}},
      {"required relation absent from offer", spec("r", 0), spec("r", 0, 1), {"output.relation", kRelation}},
      {"required relation differs", spec("r", 0, 2), spec("r", 0, 1), {"output.relation", kRelation}},
      {"relation before family", spec("r", 0, 2, 5), spec("r", 0, 1, 4), {"output.relation", kRelation}},
      {"required family absent from offer", spec("r", 0, 1), spec("r", 0, 1, 0), {"output.family", kFamily}},
      {"required family differs", spec("r", 0, {}, 1), spec("r", 0, {}, 0), {"output.family", kFamily}},
      {"family before completeness", spec("r", 0, {}, 1, 1), spec("r", 0, {}, 0, 0), {"output.family", kFamily}},
      {"required completeness absent from offer",
       spec("r", 0),
       spec("r", 0, {}, {}, 0),
       {"output.completeness", kCompleteness}},
      {"higher completeness is not equal",
       spec("r", 0, {}, {}, 3),
       spec("r", 0, {}, {}, 2),
       {"output.completeness", kCompleteness}},
  };
  for (const Case& c : cases) {
    // The expectations sit in a shared helper, so without this trace a failure would not tell
    // which row caused it. A failed row does not stop the loop.
    SCOPED_TRACE(c.name);
    expect_result(check_compatibility(c.offered, c.required, "output."), c.expected);
  }
}

// The prefix is placed in front of every member name, so transition findings read "transition.<member>".
TEST(CheckCompatibility, PrefixNamesTheComparison) {
  struct Case {
    OutputSpec offered;
    OutputSpec required;
    Expected expected;
  };
  // Each row breaks exactly one rule, so its field can come only from that member. In the last
  // three rows the offer lacks the member that is required.
  const Case cases[] = {
      {spec("a", 0), spec("b", 0), {"transition.representation", kRepresentation}},
      {spec("a", 0), spec("a", 1), {"transition.assurance", kAssurance}},
      {spec("a", 0), spec("a", 0, 1), {"transition.relation", kRelation}},
      {spec("a", 0), spec("a", 0, {}, 1), {"transition.family", kFamily}},
      {spec("a", 0), spec("a", 0, {}, {}, 1), {"transition.completeness", kCompleteness}},
  };
  for (const Case& c : cases) {
    // The field is unique per row and doubles as the label. An accepted row would have a null
    // field and so would need a name of its own.
    SCOPED_TRACE(c.expected.field);
    expect_result(check_compatibility(c.offered, c.required, "transition."), c.expected);
  }
}

// The offer check refuses on the requirements and the registration before it looks at the offer, in order.
TEST(CheckOffer, RulesInOrder) {
  // Relation is the only optional member required, so family and completeness play no part when an
  // offer is compared with this.
  const OutputSpec wanted = spec("qel.polyhedron.h", 0, 1);
  const Offer matching{wanted};
  // Differs from `wanted` in representation, assurance and relation. If the comparison ran too
  // early, the rows using this offer would report "output.representation" instead of the earlier
  // rule they expect.
  const Offer mismatching{spec("qel.singleton", 1, 2, 2, 2)};
  struct Case {
    const char* name;
    Offer offer;
    // The braces in the table fill scalar, output and basis diagnostics in that order, so `{0,
    // wanted, true}` asks for basis diagnostics.
    Requirements requirements;
    bool has_basis_factory;
    Expected expected;
  };
  // The ordering rows take away one fault at a time from the same mismatching offer. Scalar -1
  // hides assurance 1 and the missing factory; with scalar 0, assurance is reported; with `wanted`
  // as the output, basis is; with basis diagnostics off, the comparison is finally reached and
  // representation fails.
  const Case cases[] = {
      {"matching offer", matching, {0, wanted, false}, false, kAccepted},
      {"scalar 1 with a matching offer",
       matching,
       {1, wanted, false},
       true,
       {"scalar", "only binary64 buffers are supported"}},
      {"scalar before assurance and basis",
       mismatching,
       {-1, spec("qel.polyhedron.h", 1), true},
       false,
       {"scalar", "only binary64 buffers are supported"}},
      {"assurance 1 even when the offer promises it",
       Offer{spec("qel.polyhedron.h", 1, 1)},
       {0, spec("qel.polyhedron.h", 1, 1), false},
       true,
       {"output.assurance", "revision 1.1 has no validated evidence interface"}},
      {"assurance before basis",
       mismatching,
       {0, spec("qel.polyhedron.h", 1), true},
       false,
       {"output.assurance", "revision 1.1 has no validated evidence interface"}},
      {"basis required without a factory",
       matching,
       {0, wanted, true},
       false,
       {"basis", "selected method has no basis diagnostics factory"}},
      {"basis before the offer",
       mismatching,
       {0, wanted, true},
       false,
       {"basis", "selected method has no basis diagnostics factory"}},
      {"basis required with a factory", matching, {0, wanted, true}, true, kAccepted},
      {"factory present but basis not required", matching, {0, wanted, false}, true, kAccepted},
      {"offer compared under output.",
       mismatching,
       {0, wanted, false},
       true,
       {"output.representation", kRepresentation}},
      {"offer without the required relation",
       Offer{spec("qel.polyhedron.h", 0)},
       {0, wanted, false},
       false,
       {"output.relation", kRelation}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(check_offer(c.offer, c.requirements, c.has_basis_factory), c.expected);
  }
}

// A producer must be an earlier step; earlier offers are compared under "transition."; the first failing
// transition is the one reported.
TEST(CheckTransitions, ProducerOrderAndComparison) {
  // Positions in this vector are the producer indices used below: 0 offers a relation, 1 does not.
  const std::vector<Offer> earlier{Offer{spec("qel.polyhedron.h", 0, 1)}, Offer{spec("qel.singleton", 0)}};
  const Expected producer{"transition.producer", "producer must precede its consumer"};
  struct Case {
    const char* name;
    std::size_t step;  // number of earlier offers visible to this step
    std::vector<Transition> transitions;
    Expected expected;
  };
  // In "first failing transition wins", producer 0 passes because its relation is not required,
  // producer 1 fails on representation, and the invalid producer 5 is never reached. In the last
  // row both transitions would fail, and the one listed first decides the result.
  const Case cases[] = {
      {"no transitions at step 0", 0, {}, kAccepted},
      {"first step has no producer", 0, {{0, spec("qel.polyhedron.h", 0)}}, producer},
      {"producer is the current step", 1, {{1, spec("qel.singleton", 0)}}, producer},
      {"producer after the current step", 1, {{7, spec("qel.singleton", 0)}}, producer},
      {"compatible producers", 2, {{0, spec("qel.polyhedron.h", 0, 1)}, {1, spec("qel.singleton", 0)}}, kAccepted},
      {"unrequired relation is ignored", 1, {{0, spec("qel.polyhedron.h", 0)}}, kAccepted},
      {"incompatible relation", 1, {{0, spec("qel.polyhedron.h", 0, 2)}}, {"transition.relation", kRelation}},
      {"first failing transition wins",
       2,
       {{0, spec("qel.polyhedron.h", 0)}, {1, spec("qel.polyhedron.h", 0)}, {5, spec("x", 0)}},
       {"transition.representation", kRepresentation}},
      {"producer order checked in sequence", 1, {{1, spec("x", 0)}, {0, spec("x", 0)}}, producer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first `step` offers are passed on, so `step` must not exceed the two in `earlier`.
    // At step 1 the offer at index 1 exists but is hidden, and naming it as producer has to be
    // refused.
    expect_result(check_transitions(c.transitions, std::span<const Offer>(earlier).first(c.step)), c.expected);
  }
}

}  // namespace
}  // namespace qel::registry
