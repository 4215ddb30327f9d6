/*
 * Tests the four component resolvers for which finding they report, under which field path, and in
 * which order when several rules are broken at once. Most tests are tables: a small model is built
 * with `model_of`, each case passes one authored component to a resolver, and `expect_finding`
 * compares the outcome with the expected diagnostic or with acceptance. Cases that break two rules
 * together pin down the precedence between them. Other tests inspect the stored records, the exact
 * overflow limit and the zero horizon.
 */
#include "qel/problem/components.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/model/system_model.h"
#include "qel/numeric/matrix.h"
#include "qel/sets/native_set.h"

namespace qel::problem {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// The messages are written out here instead of being shared with the library, so a changed wording
// there has to be matched by a deliberate change here. This first group comes from the point,
// domain, quantifier and set checks that the resolvers call.
const char* const kPointDimension = "Point dimension must match the model port.";
const char* const kPointFinite = "Point coordinates must be finite.";
const char* const kSetDimension = "Set ambient dimension must match the model port.";
const char* const kStageCount = "Set stage count must match the model horizon.";
const char* const kQuantifier = "Declare an existential or universal quantifier explicitly.";
const char* const kEnvelope = "SetHandle envelope does not match its immutable native payload.";
const char* const kForeign = "Payload is not native QEL set data.";
// From here on the messages are produced by the resolvers themselves and their local helpers.
const char* const kWidthOverflow = "Canonical state/control coordinate width overflows size_t.";
const char* const kStateCount = "State constraints must have T+1 entries.";
const char* const kTemporalColumns = "Temporal columns must match canonical full-history state/control width.";
const char* const kTemporalBounds = "Supply one interval per temporal row.";
const char* const kTemporalInterval = "Present interval endpoints must be finite and ordered.";
const char* const kCatalogueDimension = "Catalogue dimension must match its control coordinate block.";
const char* const kCatalogueAction = "Catalogue actions must have finite coordinates and the declared dimension.";
const char* const kDiscreteDimension = "Discrete dimension must not exceed the full control dimension.";
const char* const kExternalPort = "An external port requires an explicit external-input description.";
const char* const kKnownExternalCount = "Known external sequence must have T entries.";
const char* const kSemanticsReference = "Adversarial input requires an explicit deferred semantics reference.";

// `expected` empty: the value is accepted.
template <class T>
void expect_finding(const Result<T>& result, const std::optional<ExpectedDiagnostic>& expected) {
  if (expected) {
    EXPECT_THAT(result, HasDiagnostic(*expected));
  } else {
    // `get_if` gives null when the result holds a value, which is the accepted outcome.
    const auto* failure = std::get_if<Diagnostic>(&result);
    // The streamed operands are evaluated only when the expectation fails, that is when `failure`
    // is not null, so the dereferences are not reached for an accepted value.
    EXPECT_EQ(failure, nullptr) << "unexpected finding " << failure->field << ": " << failure->message;
  }
}

// Covers findings of severity `invalid`. The foreign payload cases expect `unsupported` and
// therefore spell out the whole ExpectedDiagnostic.
constexpr ExpectedDiagnostic invalid(const char* field, const char* message) {
  return ExpectedDiagnostic{Severity::invalid, field, message};
}

// A validated model of the given coordinates. Built as a record so that dimensions far beyond anything
// allocatable (the overflow cases) can be posed; the components read only the dimensions and the horizon.
model::detail::SystemStorage model_of(std::size_t n, std::size_t m, std::size_t p, std::size_t horizon) {
  std::vector<double> times;
  // A horizon of T needs T + 1 time points, so T = 2 gives 0, 1, 2. The loop allocates one entry
  // per point, which is why the huge values in the tests go into the dimensions and the horizon
  // stays small.
  for (std::size_t k = 0; k <= horizon; ++k) times.push_back(static_cast<double>(k));
  return model::detail::SystemStorage{n, m, p, std::move(times), std::vector<model::detail::TransitionMatrices>{}, {}};
}

// Goes through the library's own constructors so that the handle's envelope agrees with its
// payload; tests that need a mismatch alter the handle afterwards. The `std::get` calls throw if a
// constructor reports a failure, which stops the test at the setup.
sets::SetHandle singleton_handle(std::vector<double> point) {
  auto vector = numeric::make_vector(point);
  // The ambient dimension is the length of the point, so {1.0, 2.0} gives a set that fits a model
  // with n = 2.
  const std::size_t n = point.size();
  auto set = sets::make_singleton(sets::SetDefinition{"point", n, {}}, std::get<numeric::Vector>(vector));
  return sets::handle(std::get<sets::NativeSet>(set));
}

// A payload that derives from the library's base type without being one of its native sets, for
// the cases that expect the `unsupported` severity.
struct ForeignPayload final : sets::SetPayload {};

// A CSR matrix with `rows` rows and `cols` columns holding a 1.0 in column r of row r where it fits.
numeric::CsrMatrix diagonal_csr(std::size_t rows, std::size_t cols) {
  // The offsets start with the single 0 that CSR storage needs even without rows, so zero rows
  // still give a valid matrix.
  numeric::CsrMatrix matrix{rows, cols, {0}, {}, {}};
  for (std::size_t r = 0; r < rows; ++r) {
    if (r < cols) {
      matrix.indices.push_back(r);
      matrix.values.push_back(1.0);
    }
    // One offset is added per row, including rows that store nothing. Two rows in three columns
    // give offsets 0, 1, 2, indices 0, 1 and two values.
    matrix.offsets.push_back(matrix.indices.size());
  }
  return matrix;
}

// Each domain is given just a dimension, so a huge dimension costs no memory; the overflow cases
// depend on that.
std::vector<StageDomain> unconstrained(std::size_t count, std::size_t dimension) {
  return std::vector<StageDomain>(count, UnconstrainedDomain{dimension});
}

// With T = 2 exactly three state domains are accepted, each checked under its own index.
TEST(ResolveStates, StageCountAndIndexedDomainFindings) {
  const auto model = model_of(2, 1, 0, 2);
  sets::SetHandle altered = singleton_handle({0.0, 0.0});
  // Changing the identity after construction makes the envelope disagree with the payload it was
  // built from.
  altered.identity = "renamed";
  sets::SetHandle foreign = singleton_handle({0.0, 0.0});
  // Here the payload is replaced and the envelope is left alone, so the finding has to come from
  // the kind of payload.
  foreign.payload = std::make_shared<const ForeignPayload>();
  const StageDomain good = UnconstrainedDomain{2};
  struct Case {
    const char* name;
    std::vector<StageDomain> states;
    std::optional<ExpectedDiagnostic> expected;
  };
  // The failing domains sit at different indices, so a path with a fixed or shifted index would
  // not pass. In the last case domains 1 and 2 are both bad and the lower index must be reported.
  // The case above it with EmptyDomain{5} has two domains instead of three, so the count must be
  // reported although domain 0 is wrong too.
  const std::vector<Case> cases = {
      {"three domains", {good, FixedPoint{{1.0, -0.0}}, SetDomain{singleton_handle({1.0, 2.0})}}, std::nullopt},
      {"two domains", {good, good}, invalid("problem.states.stages", kStateCount)},
      {"four domains", {good, good, good, good}, invalid("problem.states.stages", kStateCount)},
      {"none", {}, invalid("problem.states.stages", kStateCount)},
      {"count wins over a bad domain", {EmptyDomain{5}, good}, invalid("problem.states.stages", kStateCount)},
      {"fixed point of the wrong length", {good, FixedPoint{{1.0}}, good},
       invalid("problem.states[1].dimension", kPointDimension)},
      {"fixed point with NaN", {good, FixedPoint{{kNaN, 1.0}}, good}, invalid("problem.states[1].point", kPointFinite)},
      {"empty domain of another dimension", {good, good, EmptyDomain{3}},
       invalid("problem.states[2].dimension", kSetDimension)},
      {"altered envelope", {SetDomain{altered}, good, good}, invalid("problem.states[0].sets.handle.metadata", kEnvelope)},
      {"foreign payload", {good, good, SetDomain{foreign}},
       ExpectedDiagnostic{Severity::unsupported, "problem.states[2].sets.handle.payload", kForeign}},
      {"first failing domain wins", {good, EmptyDomain{1}, FixedPoint{{kNaN}}},
       invalid("problem.states[1].dimension", kSetDimension)},
  };
  for (const Case& c : cases) {
    // Names the table row in the failure output, which would otherwise point at the shared helper
    // for every case.
    SCOPED_TRACE(c.name);
    expect_finding(resolve_states(c.states, std::nullopt, model), c.expected);
  }
}

// The full-history width is computed with overflow checks before anything else about the states.
TEST(ResolveStates, WidthOverflowIsReportedFirstAndExactlyAtTheLimit) {
  struct Case {
    const char* name;
    std::size_t n, m, horizon;
    bool overflows;
  };
  // 2^63 is half the range of a 64-bit size_t, so doubling it is the smallest overflow by a factor
  // of two. The shift needs size_t to have at least 64 bits.
  constexpr std::size_t kHalf = std::size_t{1} << 63;
  // The first two cases each overflow one product: 2·2^63 = 2^64 in the state block, then 2·2^63
  // in the control block while the state block is just 3. The fourth has two blocks of 2^63 that
  // fit singly and overflow when added. In the last, T = 0 removes the control block, leaving
  // 1·kMax + 0·kMax, which fits exactly.
  constexpr Case kCases[] = {
      {"(T+1)·n overflows", kHalf, 0, 1, true},
      {"T·m overflows", 1, kHalf, 2, true},
      // 2·2^62 + (2^63 − 1) is exactly the largest size_t; one more control coordinate tips the sum over.
      {"sum equal to the largest size_t", kHalf / 2, kHalf - 1, 1, false},
      {"sum one past the largest size_t", kHalf / 2, kHalf, 1, true},
      {"n huge with T = 0 fits", kMax, kMax, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto model = model_of(c.n, c.m, 0, c.horizon);
    // A wrong number of state domains as well: the width finding must win.
    const std::vector<StageDomain> too_few;
    if (c.overflows) {
      expect_finding(resolve_states(too_few, std::nullopt, model), invalid("problem.temporal.coordinates", kWidthOverflow));
    } else {
      // An empty list is always too short, since at least one state domain is required. Getting
      // the count finding here shows that the width check let the case through.
      expect_finding(resolve_states(too_few, std::nullopt, model), invalid("problem.states.stages", kStateCount));
      // With the right number of domains the same model must resolve fully, so the limit itself is
      // accepted and not merely passed over.
      const auto result = resolve_states(unconstrained(c.horizon + 1, c.n), std::nullopt, model);
      ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const detail::ConstraintStorage>>(result));
      const auto& storage = *std::get<std::shared_ptr<const detail::ConstraintStorage>>(result);
      // Plain arithmetic is enough for the expected values because the cases reaching this point
      // do not overflow.
      EXPECT_EQ(storage.state_block_width, (c.horizon + 1) * c.n);
      EXPECT_EQ(storage.full_history_width, (c.horizon + 1) * c.n + c.horizon * c.m);
    }
  }
}

// The stored record holds the coordinates, both widths and the checked temporal data (the domains stay in the
// published definition).
TEST(ResolveStates, StoresCoordinatesWidthsAndTemporalData) {
  // The four coordinates are n = 2, m = 3, p = 1, T = 2. The full width works out to 12 from two
  // equal blocks of 6, so the state block width is checked separately from the total.
  const auto model = model_of(2, 3, 1, 2);
  const std::vector<StageDomain> states = {FixedPoint{{1.0, 2.0}}, UnconstrainedDomain{2},
                                           SetDomain{singleton_handle({3.0, 4.0})}};
  // Width (T+1)·n + T·m = 6 + 6 = 12.
  const TemporalConstraints temporal{diagonal_csr(2, 12), {Interval{0.0, 1.0}, Interval{std::nullopt, 5.0}}};
  const auto result = resolve_states(states, temporal, model);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const detail::ConstraintStorage>>(result));
  const auto& storage = *std::get<std::shared_ptr<const detail::ConstraintStorage>>(result);
  // The order is state, input, external, horizon; n and T are both 2 here, while m and p differ
  // from them and from each other.
  EXPECT_EQ(storage.coordinates, (detail::ProblemCoordinates{2, 3, 1, 2}));
  EXPECT_EQ(storage.state_block_width, 6u);
  EXPECT_EQ(storage.full_history_width, 12u);
  ASSERT_TRUE(storage.temporal.has_value());
  EXPECT_EQ(storage.temporal->matrix.rows(), 2u);
  EXPECT_EQ(storage.temporal->matrix.cols(), 12u);
  // Row 1 stores its 1.0 in column 1; column 0 of that row has no stored entry and must read as
  // zero.
  EXPECT_EQ(storage.temporal->matrix.coefficient(1, 1), 1.0);
  EXPECT_EQ(storage.temporal->matrix.coefficient(1, 0), 0.0);
  ASSERT_NE(storage.temporal->bounds, nullptr);
  // Compares the intervals themselves, not the pointers, because the record holds its own copy.
  EXPECT_EQ(*storage.temporal->bounds, temporal.bounds);

  // The same states without temporal constraints must leave the optional empty instead of storing
  // an empty matrix.
  const auto without = resolve_states(states, std::nullopt, model);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const detail::ConstraintStorage>>(without));
  EXPECT_FALSE(std::get<std::shared_ptr<const detail::ConstraintStorage>>(without)->temporal.has_value());
}

// Temporal rules run in order: columns (before any CSR rule), CSR storage, one interval per row, each interval.
TEST(ResolveStates, TemporalRulesInOrder) {
  const auto model = model_of(1, 1, 0, 1);  // width (T+1)·n + T·m = 3
  // Two domains of dimension 1 satisfy every state rule for T = 1 and n = 1, so each case below is
  // decided by the temporal block alone.
  const auto states = unconstrained(2, 1);
  numeric::CsrMatrix broken = diagonal_csr(2, 3);
  broken.offsets.back() = 7;  // offsets no longer end at the number of stored entries
  numeric::CsrMatrix broken_wide = broken;
  // This matrix breaks two rules at once, the column count and the offsets, to show that the
  // column count is compared first.
  broken_wide.cols = 4;
  numeric::CsrMatrix nonfinite = diagonal_csr(2, 3);
  // The structure stays valid and only the stored value of row 0 is spoiled, so the rule about
  // finite values is the one that must answer.
  nonfinite.values[0] = kNaN;
  // One row whose column indices are 2 and then 0: both are in range and distinct, so their order
  // is the only thing wrong.
  numeric::CsrMatrix unsorted{1, 3, {0, 2}, {2, 0}, {1.0, 1.0}};

  // A default interval has both endpoints absent and so constrains nothing, which makes it a
  // filler that cannot fail.
  const Interval any{};
  struct Case {
    const char* name;
    TemporalConstraints temporal;
    std::optional<ExpectedDiagnostic> expected;
  };
  // Later cases combine faults to fix the order. Broken offsets with no intervals must give the
  // CSR finding, and a single reversed interval for two rows must give the count finding. Zero
  // rows with zero intervals is valid, because the rule compares the two counts and sets no
  // minimum.
  const std::vector<Case> cases = {
      {"valid", {diagonal_csr(2, 3), {any, any}}, std::nullopt},
      {"no rows and no intervals", {diagonal_csr(0, 3), {}}, std::nullopt},
      {"one column too many", {diagonal_csr(2, 4), {any, any}}, invalid("problem.temporal.shape", kTemporalColumns)},
      {"one column too few", {diagonal_csr(2, 2), {any, any}}, invalid("problem.temporal.shape", kTemporalColumns)},
      {"column count before the CSR rules", {broken_wide, {}}, invalid("problem.temporal.shape", kTemporalColumns)},
      {"CSR offsets under the temporal path", {broken, {any, any}},
       invalid("problem.temporal.shape", "CSR offsets must start at zero and end at nnz.")},
      {"CSR columns under the temporal path", {unsorted, {any}},
       invalid("problem.temporal.shape", "CSR columns must be in range, sorted and unique within each row.")},
      {"CSR values under the temporal path", {nonfinite, {any, any}},
       invalid("problem.temporal.shape", "CSR values must be finite doubles.")},
      {"CSR rules before the interval count", {broken, {}},
       invalid("problem.temporal.shape", "CSR offsets must start at zero and end at nnz.")},
      {"one interval too few", {diagonal_csr(2, 3), {any}}, invalid("problem.temporal.bounds", kTemporalBounds)},
      {"one interval too many", {diagonal_csr(2, 3), {any, any, any}},
       invalid("problem.temporal.bounds", kTemporalBounds)},
      {"interval count before interval contents", {diagonal_csr(2, 3), {Interval{2.0, 1.0}}},
       invalid("problem.temporal.bounds", kTemporalBounds)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_finding(resolve_states(states, c.temporal, model), c.expected);
  }
}

// Each interval needs finite present endpoints in order; equal endpoints and absent endpoints pass.
TEST(ResolveStates, TemporalIntervalsAtTheirOwnIndex) {
  const auto model = model_of(1, 1, 0, 1);
  const auto states = unconstrained(2, 1);
  const Interval any{};
  struct Case {
    const char* name;
    Interval interval;
    bool passes;
  };
  // The 0.0 and −0.0 pair passes because the two compare equal. The NaN cases need the finiteness
  // test, since a NaN endpoint is never greater than another value. Infinities fail even on the
  // side where they would mean no bound, as absence is the accepted way to say that.
  const std::vector<Case> cases = {
      {"equal endpoints", Interval{1.0, 1.0}, true},
      {"negative and positive zero", Interval{0.0, -0.0}, true},
      {"both absent", Interval{}, true},
      {"lower only", Interval{-3.0, std::nullopt}, true},
      {"upper only", Interval{std::nullopt, 3.0}, true},
      {"reversed", Interval{2.0, 1.0}, false},
      {"NaN lower", Interval{kNaN, std::nullopt}, false},
      {"NaN upper with a lower", Interval{0.0, kNaN}, false},
      {"infinite upper", Interval{std::nullopt, kInf}, false},
      {"infinite lower", Interval{-kInf, 0.0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The interval under test comes last, after two that pass, so the expected path must carry
    // index 2. The model's width of 3 matches the 3 columns.
    const TemporalConstraints temporal{diagonal_csr(3, 3), {any, any, c.interval}};
    // The failing branch is wrapped in an optional so that both branches of the conditional share
    // a type.
    expect_finding(resolve_states(states, temporal, model),
                   c.passes ? std::nullopt : std::optional(invalid("problem.temporal.bounds[2]", kTemporalInterval)));
  }
  // The first failing interval is the one reported.
  const TemporalConstraints two_bad{diagonal_csr(3, 3), {any, Interval{2.0, 1.0}, Interval{kNaN, 0.0}}};
  expect_finding(resolve_states(states, two_bad, model), invalid("problem.temporal.bounds[1]", kTemporalInterval));
}

// The state domains are checked before the temporal block.
TEST(ResolveStates, DomainsBeforeTemporalConstraints) {
  const auto model = model_of(1, 1, 0, 1);
  // Nine columns against a width of 3 would give a shape finding on its own, so the domain finding
  // expected below proves the order.
  const TemporalConstraints wrong_width{diagonal_csr(1, 9), {Interval{}}};
  const std::vector<StageDomain> states = {UnconstrainedDomain{1}, EmptyDomain{2}};
  expect_finding(resolve_states(states, wrong_width, model), invalid("problem.states[1].dimension", kSetDimension));
}

// Continuous controls need T domains of dimension m; finite controls a catalogue of dimension m.
TEST(ResolveControls, ContinuousAndFiniteControls) {
  const auto model = model_of(1, 2, 0, 2);
  // Six valid actions of two coordinates serve as the base. Each variant copies them and spoils
  // one action, so the index in the path identifies that action.
  std::vector<std::vector<double>> actions(6, std::vector<double>{0.0, 1.0});
  std::vector<std::vector<double>> infinite_at_four = actions;
  // The faulty action lies in the middle of the list, so neither the first nor the last index
  // would match by accident.
  infinite_at_four[4] = {kInf, 1.0};
  std::vector<std::vector<double>> short_at_one = actions;
  short_at_one[1] = {0.0};
  std::vector<std::vector<double>> long_at_zero = actions;
  long_at_zero[0] = {0.0, 1.0, 2.0};
  struct Case {
    const char* name;
    ControlSpecification controls;
    std::optional<ExpectedDiagnostic> expected;
  };
  // Continuous controls have T = 2 stages, not T + 1 as the states do, hence the case with three
  // stages is rejected. An empty catalogue of the right dimension is accepted. The catalogue that
  // declares dimension 3 also contains an infinity, and the dimension must be reported before the
  // actions are looked at.
  const std::vector<Case> cases = {
      {"continuous", ContinuousControls{unconstrained(2, 2)}, std::nullopt},
      {"continuous, one stage short", ContinuousControls{unconstrained(1, 2)},
       invalid("problem.controls.stages", kStageCount)},
      {"continuous, T+1 stages", ContinuousControls{unconstrained(3, 2)},
       invalid("problem.controls.stages", kStageCount)},
      {"continuous, wrong domain", ContinuousControls{{UnconstrainedDomain{2}, FixedPoint{{1.0}}}},
       invalid("problem.controls.stages[1].dimension", kPointDimension)},
      {"finite", FiniteControls{ActionCatalogue{2, actions}}, std::nullopt},
      {"finite, empty catalogue", FiniteControls{ActionCatalogue{2, {}}}, std::nullopt},
      {"finite, catalogue dimension differs from m", FiniteControls{ActionCatalogue{1, {{0.0}}}},
       invalid("problem.controls.dimension", kCatalogueDimension)},
      {"finite, dimension before actions", FiniteControls{ActionCatalogue{3, infinite_at_four}},
       invalid("problem.controls.dimension", kCatalogueDimension)},
      {"finite, infinity in action 4", FiniteControls{ActionCatalogue{2, infinite_at_four}},
       invalid("problem.controls.catalogue[4]", kCatalogueAction)},
      {"finite, short action 1", FiniteControls{ActionCatalogue{2, short_at_one}},
       invalid("problem.controls.catalogue[1]", kCatalogueAction)},
      {"finite, long action 0", FiniteControls{ActionCatalogue{2, long_at_zero}},
       invalid("problem.controls.catalogue[0]", kCatalogueAction)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_finding(resolve_controls(c.controls, model), c.expected);
  }
}

// Mixed controls: d ≤ m first, then the catalogue of dimension d, then T domains of dimension m − d.
TEST(ResolveControls, MixedControlsInOrder) {
  const auto model = model_of(1, 3, 0, 2);
  struct Case {
    const char* name;
    MixedControls controls;
    std::optional<ExpectedDiagnostic> expected;
  };
  // With m = 3, a catalogue of dimension d leaves 3 − d coordinates to the stage domains: 2 for d
  // = 1, none for d = 3 and all three for d = 0, where the one action has no coordinates. The
  // cases with d = 4 and d = kMax must be refused before 3 − d is formed, as it would wrap. The
  // last case gives domains of dimension 3 where 2 is expected.
  const std::vector<Case> cases = {
      {"d = 1 of 3", {unconstrained(2, 2), ActionCatalogue{1, {{0.0}, {1.0}}}}, std::nullopt},
      {"d = m leaves zero-dimensional domains", {{FixedPoint{}, UnconstrainedDomain{0}}, ActionCatalogue{3, {{0.0, 1.0, 2.0}}}},
       std::nullopt},
      {"d = 0 leaves full domains", {unconstrained(2, 3), ActionCatalogue{0, {{}}}}, std::nullopt},
      {"d = m + 1", {unconstrained(2, 0), ActionCatalogue{4, {}}},
       invalid("problem.controls.dimension", kDiscreteDimension)},
      {"d > m wins over a bad action and bad stages", {{}, ActionCatalogue{kMax, {{kNaN}}}},
       invalid("problem.controls.dimension", kDiscreteDimension)},
      {"catalogue before stages", {{}, ActionCatalogue{1, {{0.0}, {kNaN}}}},
       invalid("problem.controls.catalogue[1]", kCatalogueAction)},
      {"stage count", {unconstrained(3, 2), ActionCatalogue{1, {{0.0}}}},
       invalid("problem.controls.stages", kStageCount)},
      {"stages have the continuous dimension m − d", {unconstrained(2, 3), ActionCatalogue{1, {{0.0}}}},
       invalid("problem.controls.stages[0].dimension", kSetDimension)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table holds plain MixedControls, so the variant that the resolver takes is built here.
    expect_finding(resolve_controls(ControlSpecification{c.controls}, model), c.expected);
  }
}

// The control record keeps T, m and an unchanged copy of the authored controls.
TEST(ResolveControls, StoresHorizonDimensionAndCopy) {
  const auto model = model_of(1, 2, 0, 3);
  // For m = 2 and d = 1 the three stage domains have dimension 1, which makes the specification
  // valid for T = 3.
  const ControlSpecification controls = MixedControls{unconstrained(3, 1), ActionCatalogue{1, {{-0.0}, {2.5}}}};
  const auto result = resolve_controls(controls, model);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const detail::ControlStorage>>(result));
  const auto& storage = *std::get<std::shared_ptr<const detail::ControlStorage>>(result);
  EXPECT_EQ(storage.horizon, 3u);
  EXPECT_EQ(storage.input_dimension, 2u);
  EXPECT_EQ(storage.controls, controls);
}

// Known initial states are points of dimension n; quantified ones check the quantifier before the domain.
TEST(ResolveInitial, KnownAndQuantifiedInOrder) {
  const auto model = model_of(2, 1, 0, 1);
  sets::SetHandle foreign = singleton_handle({0.0, 0.0});
  foreign.payload = std::make_shared<const ForeignPayload>();
  struct Case {
    const char* name;
    InitialCondition initial;
    std::optional<ExpectedDiagnostic> expected;
  };
  // `Quantifier{}` stands for a quantifier left undeclared, and the cast value 3 for one outside
  // the accepted pair; both give the same finding. The case with the cast also has a domain of
  // dimension 7 where n is 2, so it shows that the quantifier is checked first. The next case
  // repeats that domain with a proper quantifier and must then report the dimension.
  const std::vector<Case> cases = {
      {"known", KnownInitial{{1.0, 2.0}}, std::nullopt},
      {"known, wrong length", KnownInitial{{1.0}}, invalid("problem.initial.dimension", kPointDimension)},
      {"known, infinite", KnownInitial{{1.0, -kInf}}, invalid("problem.initial.point", kPointFinite)},
      {"existential", QuantifiedInitial{UnconstrainedDomain{2}, Quantifier::existential}, std::nullopt},
      {"universal over a set", QuantifiedInitial{SetDomain{singleton_handle({1.0, 1.0})}, Quantifier::universal},
       std::nullopt},
      {"undeclared quantifier", QuantifiedInitial{UnconstrainedDomain{2}, Quantifier{}},
       invalid("problem.initial.quantifier", kQuantifier)},
      {"quantifier before domain", QuantifiedInitial{EmptyDomain{7}, static_cast<Quantifier>(3)},
       invalid("problem.initial.quantifier", kQuantifier)},
      {"domain of another dimension", QuantifiedInitial{EmptyDomain{7}, Quantifier::universal},
       invalid("problem.initial.dimension", kSetDimension)},
      {"foreign set", QuantifiedInitial{SetDomain{foreign}, Quantifier::existential},
       ExpectedDiagnostic{Severity::unsupported, "problem.initial.sets.handle.payload", kForeign}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = resolve_initial(c.initial, model);
    expect_finding(result, c.expected);
    // The record is read only for accepted cases, because `std::get` would throw on a result that
    // holds a diagnostic.
    if (!c.expected) {
      EXPECT_EQ(std::get<std::shared_ptr<const detail::InitialStorage>>(result)->condition, c.initial);
    }
  }
}

// An absent description is valid only without an external port.
TEST(ResolveExternal, AbsentDescriptionNeedsNoPort) {
  const auto without_port = resolve_external(std::nullopt, model_of(1, 1, 0, 2));
  expect_finding(without_port, std::nullopt);
  // The reference stays valid because `without_port` is a named result that keeps the shared
  // record alive to the end of the test.
  const auto& storage = *std::get<std::shared_ptr<const detail::ExternalStorage>>(without_port);
  EXPECT_EQ(storage.horizon, 2u);
  EXPECT_EQ(storage.external_dimension, 0u);
  EXPECT_FALSE(storage.description.has_value());

  // The same call with p = 1 must fail: once the model has an external port, silence is not taken
  // as a default.
  expect_finding(resolve_external(std::nullopt, model_of(1, 1, 1, 2)), invalid("problem.external.port", kExternalPort));
}

// Each description kind runs its rules in order under its own field paths.
TEST(ResolveExternal, DescriptionsInOrder) {
  const auto model = model_of(1, 1, 2, 2);
  const std::vector<StageDomain> stages = unconstrained(2, 2);
  struct Case {
    const char* name;
    ExternalDescription external;
    std::optional<ExpectedDiagnostic> expected;
  };
  // Several cases break more than one rule. One known value with a NaN coordinate is reported for
  // its count, since T is 2. Of two bad known values the first is reported, for its NaN, ahead of
  // the short second. The first failing adversarial case has an undeclared quantifier, no stages
  // and an empty reference, and the quantifier wins; the next one repairs that and reports the
  // stages; the last leaves just the reference to fail.
  const std::vector<Case> cases = {
      {"known", KnownExternal{{{0.0, 1.0}, {2.0, 3.0}}}, std::nullopt},
      {"known, T+1 values", KnownExternal{{{0.0, 1.0}, {2.0, 3.0}, {4.0, 5.0}}},
       invalid("problem.external.stages", kKnownExternalCount)},
      {"known, count before values", KnownExternal{{{kNaN}}}, invalid("problem.external.stages", kKnownExternalCount)},
      {"known, short value", KnownExternal{{{0.0, 1.0}, {2.0}}},
       invalid("problem.external.stages[1].dimension", kPointDimension)},
      {"known, NaN value", KnownExternal{{{0.0, kNaN}, {2.0}}}, invalid("problem.external.stages[0].point", kPointFinite)},
      {"uncertain", UncertainExternal{stages, Quantifier::universal}, std::nullopt},
      {"uncertain, undeclared quantifier before stages", UncertainExternal{{}, Quantifier{}},
       invalid("problem.external.quantifier", kQuantifier)},
      {"uncertain, stage count", UncertainExternal{unconstrained(3, 2), Quantifier::existential},
       invalid("problem.external.stages", kStageCount)},
      {"uncertain, stage dimension", UncertainExternal{{UnconstrainedDomain{2}, EmptyDomain{1}}, Quantifier::existential},
       invalid("problem.external.stages[1].dimension", kSetDimension)},
      {"adversarial", AdversarialExternal{stages, Quantifier::universal, "adversary/v1"}, std::nullopt},
      {"adversarial, quantifier first", AdversarialExternal{{}, static_cast<Quantifier>(0), ""},
       invalid("problem.external.quantifier", kQuantifier)},
      {"adversarial, stages before reference", AdversarialExternal{unconstrained(1, 2), Quantifier::universal, ""},
       invalid("problem.external.stages", kStageCount)},
      {"adversarial, empty reference", AdversarialExternal{stages, Quantifier::existential, ""},
       invalid("problem.external.semantics_reference", kSemanticsReference)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = resolve_external(c.external, model);
    expect_finding(result, c.expected);
    if (!c.expected) {
      const auto& storage = *std::get<std::shared_ptr<const detail::ExternalStorage>>(result);
      EXPECT_EQ(storage.horizon, 2u);
      EXPECT_EQ(storage.external_dimension, 2u);
      // The record stores an optional description, so the authored one is wrapped before the
      // comparison.
      EXPECT_EQ(storage.description, std::optional<ExternalDescription>(c.external));
    }
  }
}

// With T = 0 there are no transition stages: every per-stage sequence must be empty.
TEST(ResolveComponents, ZeroHorizonHasNoTransitionStages) {
  const auto model = model_of(1, 1, 1, 0);
  // No stages are needed for T = 0, so an empty list is complete; the single stage below is one
  // too many.
  expect_finding(resolve_controls(ContinuousControls{}, model), std::nullopt);
  expect_finding(resolve_controls(ContinuousControls{unconstrained(1, 1)}, model),
                 invalid("problem.controls.stages", kStageCount));
  // With p = 1 a description is still required, even for T = 0, and a known sequence without
  // values satisfies it.
  expect_finding(resolve_external(ExternalDescription{KnownExternal{}}, model), std::nullopt);
  expect_finding(resolve_external(ExternalDescription{KnownExternal{{{0.0}}}}, model),
                 invalid("problem.external.stages", kKnownExternalCount));
  // States keep one domain, as T + 1 = 1. The full width is 1·1 + 0·1 = 1, so a matrix with one
  // column is the right shape, and the interval from 0 to 0 is allowed.
  expect_finding(resolve_states(unconstrained(1, 1), TemporalConstraints{diagonal_csr(1, 1), {Interval{0.0, 0.0}}}, model),
                 std::nullopt);
}

}  // namespace
}  // namespace qel::problem
