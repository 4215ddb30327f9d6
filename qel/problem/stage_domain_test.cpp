/*
 * Pins down the exact severity, field path and message of each stage domain check, together with
 * the order in which the rules apply. Most tests are tables of named cases run through one helper,
 * which compares the returned finding with an expected one or demands that there is none. Several
 * cases break two rules at once, so that a change in checking order shows up as a different
 * finding. Set domains start from a valid singleton handle, which a test may then alter in one
 * field.
 */
#include "qel/problem/stage_domain.h"

#include <gmock/gmock.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/numeric/matrix.h"
#include "qel/sets/native_set.h"

namespace qel::problem {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// `expected` empty: the check passes without a finding.
void expect_finding(const std::optional<Diagnostic>& found, const std::optional<ExpectedDiagnostic>& expected) {
  if (expected) {
    EXPECT_THAT(found, HasDiagnostic(*expected));
  } else {
    // The streamed text is evaluated just when the assertion fails, which means found holds a
    // value, so dereferencing it here is well defined.
    EXPECT_FALSE(found.has_value()) << "unexpected finding " << found->field << ": " << found->message;
  }
}

// Builds a valid handle for a one-point set whose ambient dimension is the length of the point, so
// {1.0, 2.0} gives dimension 2. If a factory returned a failure instead, std::get would throw and
// the test would fail there.
sets::SetHandle singleton_handle(std::vector<double> point) {
  auto vector = numeric::make_vector(point);
  const std::size_t n = point.size();
  auto set = sets::make_singleton(sets::SetDefinition{"point", n, {}}, std::get<numeric::Vector>(vector));
  return sets::handle(std::get<sets::NativeSet>(set));
}

// Some other subsystem's set data travelling in the same envelope.
struct ForeignPayload final : sets::SetPayload {};

// The texts are written out again rather than shared with the implementation, so a change of
// wording there has to be repeated here on purpose.
const char* const kPointDimension = "Point dimension must match the model port.";
const char* const kPointFinite = "Point coordinates must be finite.";
const char* const kSetDimension = "Set ambient dimension must match the model port.";
const char* const kStageCount = "Set stage count must match the model horizon.";
const char* const kQuantifier = "Declare an existential or universal quantifier explicitly.";
// This text and the next belong to findings that check_domain passes on from the native set check;
// only their field gets a prefix.
const char* const kForeign = "Payload is not native QEL set data.";
const char* const kEnvelope = "SetHandle envelope does not match its immutable native payload.";

// A point is checked for its length before its coordinates, and the first defect names the field.
TEST(CheckPoint, LengthBeforeFinitenessUnderThePrefix) {
  struct Case {
    const char* name;
    std::vector<double> point;
    std::size_t dimension;
    std::optional<ExpectedDiagnostic> expected;
  };
  // The prefix "x.y" already contains a dot, which shows that a path is extended as a whole and
  // not taken apart.
  const std::vector<Case> cases = {
      {"matching finite point", {1.0, -0.0}, 2, std::nullopt},
      {"empty point of dimension zero", {}, 0, std::nullopt},
      {"too short", {1.0}, 2, ExpectedDiagnostic{Severity::invalid, "x.y.dimension", kPointDimension}},
      {"too long", {1.0, 2.0, 3.0}, 2, ExpectedDiagnostic{Severity::invalid, "x.y.dimension", kPointDimension}},
      {"NaN", {1.0, kNaN}, 2, ExpectedDiagnostic{Severity::invalid, "x.y.point", kPointFinite}},
      {"negative infinity", {-kInf, 0.0}, 2, ExpectedDiagnostic{Severity::invalid, "x.y.point", kPointFinite}},
      {"wrong length and NaN reports the length", {kNaN}, 2,
       ExpectedDiagnostic{Severity::invalid, "x.y.dimension", kPointDimension}},
      {"largest finite values pass", {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()},
       2, std::nullopt},
  };
  for (const Case& c : cases) {
    // Expectations fail inside the shared helper, so the trace is what tells which row was
    // running. They do not stop the loop, and later rows still run.
    SCOPED_TRACE(c.name);
    expect_finding(check_point(c.point, c.dimension, "x.y"), c.expected);
  }
}

// Each alternative is checked by its own rule: dimensions for empty and unconstrained domains, the point
// rules for fixed points, and native-set trust before the ambient dimension for set domains.
TEST(CheckDomain, EveryAlternativeAgainstThePortDimension) {
  sets::SetHandle altered = singleton_handle({1.0, 2.0});
  // The dimension stays 2 while the port has 3, so this handle breaks two rules. The expected
  // finding on the metadata shows that the envelope is checked before the dimension.
  altered.representation = "qel.polyhedron.h";
  // An envelope edited to claim the expected dimension must still fail as an envelope, not pass.
  sets::SetHandle resized = singleton_handle({1.0, 2.0});
  resized.ambient_dimension = 3;
  sets::SetHandle foreign = singleton_handle({1.0, 2.0});
  // The other handle fields remain those of a native singleton, so the payload's own type must be
  // what gives it away.
  foreign.payload = std::make_shared<const ForeignPayload>();
  sets::SetHandle missing = singleton_handle({1.0, 2.0});
  // A null payload is expected to produce the same finding as a foreign one, not a crash.
  missing.payload.reset();

  struct Case {
    const char* name;
    StageDomain domain;
    std::optional<ExpectedDiagnostic> expected;
  };
  // Rows are checked against dimension 3. A set domain has two stages of failure: a bad handle is
  // reported under "p.sets.handle", while a good handle of the wrong size is reported as
  // "p.dimension", like an empty or unconstrained domain.
  const std::vector<Case> cases = {
      {"empty domain of the port dimension", EmptyDomain{3}, std::nullopt},
      {"empty domain of another dimension", EmptyDomain{2},
       ExpectedDiagnostic{Severity::invalid, "p.dimension", kSetDimension}},
      {"unconstrained domain of the port dimension", UnconstrainedDomain{3}, std::nullopt},
      {"unconstrained domain of another dimension", UnconstrainedDomain{4},
       ExpectedDiagnostic{Severity::invalid, "p.dimension", kSetDimension}},
      {"fixed point", FixedPoint{{1.0, 2.0, 3.0}}, std::nullopt},
      {"fixed point of the wrong length", FixedPoint{{1.0, 2.0}},
       ExpectedDiagnostic{Severity::invalid, "p.dimension", kPointDimension}},
      {"fixed point with NaN", FixedPoint{{1.0, kNaN, 3.0}},
       ExpectedDiagnostic{Severity::invalid, "p.point", kPointFinite}},
      {"native set of the port dimension", SetDomain{singleton_handle({1.0, 2.0, 3.0})}, std::nullopt},
      {"native set of another dimension", SetDomain{singleton_handle({1.0, 2.0})},
       ExpectedDiagnostic{Severity::invalid, "p.dimension", kSetDimension}},
      {"altered envelope", SetDomain{altered},
       ExpectedDiagnostic{Severity::invalid, "p.sets.handle.metadata", kEnvelope}},
      {"envelope resized to the port dimension", SetDomain{resized},
       ExpectedDiagnostic{Severity::invalid, "p.sets.handle.metadata", kEnvelope}},
      {"foreign payload keeps severity unsupported", SetDomain{foreign},
       ExpectedDiagnostic{Severity::unsupported, "p.sets.handle.payload", kForeign}},
      {"missing payload", SetDomain{missing},
       ExpectedDiagnostic{Severity::unsupported, "p.sets.handle.payload", kForeign}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_finding(check_domain(c.domain, 3, "p"), c.expected);
  }
}

// The sets no public factory builds are trusted like any native set and checked for their dimension only.
TEST(CheckDomain, EmptySetAndWholeSpaceContents) {
  // Neither set is a singleton, so together they show that the check depends on a valid native
  // handle and its dimension, not on what the set contains.
  auto empty = sets::detail::make_empty_set(sets::SetDefinition{"none", 2, {}});
  auto whole = sets::detail::make_whole_space(sets::SetDefinition{"all", 2, {}});
  const StageDomain empty_domain = SetDomain{sets::handle(std::get<sets::NativeSet>(empty))};
  const StageDomain whole_domain = SetDomain{sets::handle(std::get<sets::NativeSet>(whole))};
  expect_finding(check_domain(empty_domain, 2, "p"), std::nullopt);
  expect_finding(check_domain(whole_domain, 2, "p"), std::nullopt);
  // The same handle that passed for dimension 2 fails for dimension 1, so the contents being the
  // whole space does not excuse a mismatch.
  expect_finding(check_domain(whole_domain, 1, "p"),
                 ExpectedDiagnostic{Severity::invalid, "p.dimension", kSetDimension});
}

// The count is checked before any domain, and the first failing domain is reported under its own index.
TEST(CheckStageDomains, CountFirstThenFirstFailingIndex) {
  // These fit or break port dimension 2, which the loop below passes in. The bad point has the
  // right length, so it gets past the length rule and fails on its infinite coordinate.
  const StageDomain good = UnconstrainedDomain{2};
  const StageDomain bad_dimension = EmptyDomain{1};
  const StageDomain bad_point = FixedPoint{{0.0, kInf}};
  struct Case {
    const char* name;
    std::vector<StageDomain> domains;
    std::size_t count;
    std::optional<ExpectedDiagnostic> expected;
  };
  // Ten good domains at indexes 0 to 9 come before the bad one, so the loop must reach index 10
  // and print both digits.
  std::vector<StageDomain> eleven(11, good);
  eleven[10] = bad_point;
  // In the row where the count wins, two domains stand against three stages and the first is bad
  // as well; the finding names "s.t" without an index because no domain has been looked at yet.
  const std::vector<Case> cases = {
      {"all good", {good, good, good}, 3, std::nullopt},
      {"no domains for no stages", {}, 0, std::nullopt},
      {"one too few", {good, good}, 3, ExpectedDiagnostic{Severity::invalid, "s.t", kStageCount}},
      {"one too many", {good, good, good, good}, 3, ExpectedDiagnostic{Severity::invalid, "s.t", kStageCount}},
      {"count wins over a bad domain", {bad_dimension, good}, 3,
       ExpectedDiagnostic{Severity::invalid, "s.t", kStageCount}},
      {"first of two bad domains", {good, bad_dimension, bad_point}, 3,
       ExpectedDiagnostic{Severity::invalid, "s.t[1].dimension", kSetDimension}},
      {"last domain", {good, good, bad_point}, 3, ExpectedDiagnostic{Severity::invalid, "s.t[2].point", kPointFinite}},
      {"two-digit index, unpadded", eleven, 11, ExpectedDiagnostic{Severity::invalid, "s.t[10].point", kPointFinite}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_finding(check_stage_domains(c.domains, c.count, 2, "s.t"), c.expected);
  }
}

// A passed-on set finding sits behind the indexed prefix.
TEST(CheckStageDomains, SetFindingBehindIndexedPrefix) {
  sets::SetHandle foreign = singleton_handle({1.0});
  foreign.payload = std::make_shared<const ForeignPayload>();
  // The first two domains pass for dimension 1, and the foreign handle also has dimension 1, so
  // its payload is the one defect and index 2 the one that can be reported.
  const std::vector<StageDomain> domains = {UnconstrainedDomain{1}, FixedPoint{{2.0}}, SetDomain{foreign}};
  expect_finding(check_stage_domains(domains, 3, 1, "problem.states"),
                 ExpectedDiagnostic{Severity::unsupported, "problem.states[2].sets.handle.payload", kForeign});
}

// Only 1 (existential) and 2 (universal) are declared quantifiers.
TEST(CheckQuantifier, OnlyTheTwoDeclaredValuesPass) {
  // The value is kept as a plain integer so that undeclared ones can be listed. Casting them is
  // well defined because Quantifier has std::int32_t as its fixed underlying type.
  struct Case {
    std::int32_t value;
    bool passes;
  };
  // The rows take both neighbours of the valid range, 0 and 3, then a negative value and the two
  // ends of the 32-bit range.
  constexpr Case kCases[] = {
      {0, false}, {1, true}, {2, true}, {3, false}, {-1, false},
      {std::numeric_limits<std::int32_t>::min(), false}, {std::numeric_limits<std::int32_t>::max(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // Wrapping the diagnostic in std::optional gives both branches of the conditional a common
    // type, to which nullopt converts.
    expect_finding(check_quantifier(static_cast<Quantifier>(c.value), "q"),
                   c.passes ? std::nullopt : std::optional(ExpectedDiagnostic{Severity::invalid, "q", kQuantifier}));
  }
}

// Indexed paths append the plain decimal index in brackets.
TEST(IndexedPath, PlainDecimalInBrackets) {
  EXPECT_EQ(indexed_path("problem.states", 0), "problem.states[0]");
  EXPECT_EQ(indexed_path("a", 1234567), "a[1234567]");
  // The expected number is 2^64 - 1, so this line holds where std::size_t has 64 bits.
  EXPECT_EQ(indexed_path("a", std::numeric_limits<std::size_t>::max()), "a[18446744073709551615]");
}

}  // namespace
}  // namespace qel::problem
