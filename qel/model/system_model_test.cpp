/*
 * Checks that model validation accepts exactly the well-formed inputs and otherwise reports one
 * specific diagnostic, and that the resulting storage can be read back stage by stage. Most tests
 * start from a small valid model, break one or two things through an edit callback, validate, and
 * compare the outcome with an expected diagnostic or with acceptance. Where two faults are planted
 * together, the expected result pins the order in which the rules run. Later tests read the
 * validated storage directly, covering handle sharing and out-of-range stages, and then exercise
 * schedule point ordering, point times and the exact zero test alone. Each test builds its own
 * model, so nothing carries over from one to another.
 */
#include "qel/model/system_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/testing/values.h"

namespace qel::model {
namespace {

using numeric::AuthoredDenseMatrix;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Used as a stage to probe for wrap-around: kSizeMax + 1 is 0, so a bound written as stage + 1 <=
// T would accept it, while stage < T refuses it.
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// The expected findings are spelled out in full because several share a severity and a path and
// differ only in message: kNoTimes and kTimes, kDynamicsCount and kDynamics, kGrid aside, and the
// four about observation coefficients. Changing a message in the validator means changing it here
// too.
constexpr ExpectedDiagnostic kTimeDomain{
    Severity::unsupported, "model.time_domain",
    "Only supplied discrete-time transitions are supported; no discretization is performed"};
constexpr ExpectedDiagnostic kNoTimes{Severity::invalid, "model.times", "Expected at least one finite state time"};
constexpr ExpectedDiagnostic kTimes{Severity::invalid, "model.times",
                                    "State times must be finite and strictly increasing"};
constexpr ExpectedDiagnostic kDynamicsCount{Severity::invalid, "model.dynamics.coefficients",
                                            "Indexed coefficient count must match its stages or samples"};
constexpr ExpectedDiagnostic kDynamics{Severity::invalid, "model.dynamics.coefficients",
                                       "Expected finite A(n,n), B(n,m), E(n,p), offset(n) with valid storage"};
constexpr ExpectedDiagnostic kObservationCount{Severity::invalid, "model.observation.coefficients",
                                               "Indexed coefficient count must match its stages or samples"};
constexpr ExpectedDiagnostic kObservation{
    Severity::invalid, "model.observation.coefficients",
    "Expected finite C(r,n), Du(r,m), Dw(r,p), F(r,q), offset(r) with valid storage"};
constexpr ExpectedDiagnostic kConstant{Severity::invalid, "model.observation.coefficients",
                                       "Channel output and error dimensions must be constant across samples"};
constexpr ExpectedDiagnostic kGrid{Severity::invalid, "model.observation.schedule",
                                   "State/input stages or event phases are outside this grid"};
constexpr ExpectedDiagnostic kCausality{
    Severity::invalid, "model.observation.causality",
    "Measurement must follow source release and availability must follow measurement"};
constexpr ExpectedDiagnostic kFeedthrough{Severity::invalid, "model.observation.coefficients",
                                          "Feedthrough without a declared input stage must be zero"};
constexpr ExpectedDiagnostic kStage{Severity::invalid, "model.stage", "Expected a transition stage in [0,T)"};

using qel::testing::HoldsValue;
using qel::testing::unwrap;

// For a stage k below T, input_point(k) and state_point(k + 1) fall at the same time, times[k +
// 1], yet they are different points and the input phase comes first. Several cases below depend on
// that difference.
SchedulePoint state_point(std::size_t stage) { return {stage, PointKind::state_phase}; }
SchedulePoint input_point(std::size_t stage) { return {stage, PointKind::input_phase}; }

// The value count matches the declared shape, so a case that uses this with the wrong rows or
// columns breaks a shape rule and not the storage rule. With a zero dimension the value list is
// empty, which is the valid form of such a matrix.
AuthoredDenseMatrix zeros(std::size_t rows, std::size_t cols) {
  return {rows, cols, std::vector<double>(rows * cols, 0.0)};
}

AuthoredDenseMatrix filled(std::size_t rows, std::size_t cols, double value) {
  return {rows, cols, std::vector<double>(rows * cols, value)};
}

// One value fills all four parts, so a test that gives each stage its own value can tell from a
// single coefficient which stage record it received. With p = 0, E becomes n x 0 and holds no
// values.
DynamicsCoefficients dynamics_record(std::size_t n, std::size_t m, std::size_t p, double value = 1.0) {
  return {filled(n, n, value), filled(n, m, value), filled(n, p, value), std::vector<double>(n, value)};
}

// Zero feedthrough, so it fits samples with and without an input stage.
ObservationCoefficients observation_record(std::size_t r, std::size_t n, std::size_t m, std::size_t p,
                                           std::size_t q) {
  return {filled(r, n, 1.0), zeros(r, m), zeros(r, p), filled(r, q, 1.0), std::vector<double>(r, 0.0)};
}

// n = 2, m = 1, p = 1 over times {0, 0.5, 2} (T = 2); one channel with a single record (r = 1, q = 1) and
// one causal sample of x[1].
struct Fixture {
  // The dynamics start as a single record, so single_dynamics() works until a test assigns a list
  // of stage records.
  SystemModel model{2, 1, 1, TimeDomain::discrete, dynamics_record(2, 1, 1), {}};
  std::vector<double> times{0.0, 0.5, 2.0};

  Fixture() {
    // x[1] is measured at the end of transition 0, the earliest point at which it exists, and
    // becomes available at state stage 1. Both points fall at time 0.5. Moving the availability to
    // state_point(0) is therefore enough to break causality, which many cases use.
    model.channels.push_back(
        ObservationChannel{observation_record(1, 2, 1, 1, 1), {{1, input_point(0), state_point(1), std::nullopt}}});
  }

  // Requires at least one channel, and sample() at least one sample. Both look the element up
  // again on each call, so they stay usable after a push_back that moves the elements; a reference
  // kept from before such a push_back would dangle.
  ObservationChannel& channel() { return model.channels.front(); }
  ObservationSample& sample() { return channel().samples.front(); }
  // Throws std::bad_variant_access once the channel has been switched to per-sample records;
  // single_dynamics() does the same after a switch to stage records.
  ObservationCoefficients& single_observation() { return std::get<ObservationCoefficients>(channel().coefficients); }
  DynamicsCoefficients& single_dynamics() { return std::get<DynamicsCoefficients>(model.dynamics); }

  // Switches the channel to one record per sample, each a copy of the single record.
  std::vector<ObservationCoefficients>& per_sample_observation() {
    // The number of records is taken from the samples present at the time of the call, so tests
    // add their extra samples first unless they want a count mismatch. A second call on the same
    // fixture throws, because the single record it copies from is gone.
    const ObservationCoefficients record = single_observation();
    channel().coefficients = std::vector<ObservationCoefficients>(channel().samples.size(), record);
    return std::get<std::vector<ObservationCoefficients>>(channel().coefficients);
  }

  // The storage keeps its own copy of the times, so a test may change the fixture afterwards and
  // still use an earlier result.
  [[nodiscard]] Result<std::shared_ptr<const detail::SystemStorage>> validate() const {
    return validate_system_model(model, times);
  }
};

struct Case {
  const char* name;
  // Receives a fixture that is valid before the edit, so whatever the edit breaks is the only
  // reason for a finding.
  std::function<void(Fixture&)> edit;
  std::optional<ExpectedDiagnostic> expected;  // empty: accepted
};

void run_cases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so edits do not add up and the order of the table does not matter.
    Fixture fixture;
    c.edit(fixture);
    const auto result = fixture.validate();
    if (c.expected) {
      // An EXPECT rather than an ASSERT, so one failing case does not hide the rest; the trace
      // above names the case that failed.
      EXPECT_THAT(result, HasDiagnostic(*c.expected));
    } else {
      EXPECT_THAT(result, HoldsValue());
    }
  }
}

// A valid model keeps its dimensions, a copy of the times, its coefficients and the times of each sample.
TEST(ValidateSystemModel, AcceptedModelKeepsItsParts) {
  Fixture fixture;
  // Four different values make the storage order visible: read row by row, (0,1) is 2 and (1,0) is
  // 3, and a transposed matrix would swap them.
  fixture.single_dynamics().a.values = {1.0, 2.0, 3.0, 4.0};
  // A second sample that uses an input. u[1] is released at the end of transition 1, which is
  // exactly the measurement point, so the sample sits on the edge of what causality allows.
  fixture.channel().samples.push_back({2, input_point(1), state_point(2), 1});
  const auto result = fixture.validate();
  // The result is kept in a named variable because storage refers into the object it owns;
  // unwrapping a temporary instead could leave the reference dangling.
  const auto& storage = *unwrap(result);
  EXPECT_EQ(storage.dimensions(), (Dimensions{2, 1, 1}));
  EXPECT_EQ(storage.horizon(), 2u);
  EXPECT_EQ(storage.times, fixture.times);
  const auto& a = std::get<detail::TransitionMatrices>(storage.dynamics).a;
  EXPECT_EQ(a.coefficient(0, 1), 2.0);
  EXPECT_EQ(a.coefficient(1, 0), 3.0);
  ASSERT_EQ(storage.channels.size(), 1u);
  const auto& samples = storage.channels[0].samples;
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].state_time, 0.5);
  EXPECT_EQ(samples[0].measurement_time, 0.5);  // end of transition 0
  EXPECT_EQ(samples[0].availability_time, 0.5);
  EXPECT_FALSE(samples[0].input_stage.has_value());
  EXPECT_EQ(samples[1].state_stage, 2u);
  EXPECT_EQ(samples[1].measurement, input_point(1));
  EXPECT_EQ(samples[1].input_stage, std::optional<std::size_t>(1));
  EXPECT_EQ(samples[1].state_time, 2.0);
  // The input phase of stage 1 takes times[1 + 1] = 2.0, the same instant as state stage 2,
  // although the stored point is still input_point(1).
  EXPECT_EQ(samples[1].measurement_time, 2.0);
  EXPECT_EQ(samples[1].availability_time, 2.0);
}

// Any time domain other than discrete is unsupported (severity 1) and is reported before anything else.
TEST(ValidateSystemModel, TimeDomainOtherThanDiscreteIsUnsupportedFirst) {
  // TimeDomain has a fixed underlying type, so 2, -1 and the largest int32 are legal values that
  // name no enumerator. They must be refused like continuous, which rules out a check that only
  // looks for continuous.
  for (const std::int32_t code : {1, 2, -1, std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(code);
    // The times are empty and the five default records do not fit a 2-state model, so both later
    // rules would fail as well if the time domain did not stop validation first.
    SystemModel model{2, 1, 1, static_cast<TimeDomain>(code), std::vector<DynamicsCoefficients>(5), {}};
    EXPECT_THAT(validate_system_model(model, {}), HasDiagnostic(kTimeDomain));
  }
}

// Times must exist, be finite and strictly increase in IEEE order; they are checked before the dynamics.
TEST(ValidateSystemModel, StateTimes) {
  struct TimesCase {
    const char* name;
    std::vector<double> times;
    std::optional<ExpectedDiagnostic> expected;
  };
  // Finiteness and order need separate checks: {0, 1, inf} is strictly increasing, and a lone -inf
  // has no neighbour to compare with. -0.0 followed by 0.0 is refused because the two compare
  // equal. The lone -inf also gives T = 0, which does not fit the two stage records, yet the times
  // are what is reported.
  const TimesCase cases[] = {
      {"no times", {}, kNoTimes},
      {"repeated time", {0.0, 1.0, 1.0}, kTimes},
      {"decreasing", {0.0, 2.0, 1.0}, kTimes},
      {"negative zero equals zero", {-0.0, 0.0, 1.0}, kTimes},
      {"infinite last", {0.0, 1.0, kInf}, kTimes},
      {"infinite single", {-kInf}, kTimes},
      {"NaN first", {kNaN, 1.0, 2.0}, kTimes},
      {"NaN in the middle", {0.0, kNaN, 2.0}, kTimes},
      {"increasing from negative", {-3.0, -0.0, 1e-300}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stage-indexed dynamics with two records fit only T = 2, and the broken record would fail if reached.
    SystemModel model{1, 0, 0, TimeDomain::discrete,
                      std::vector<DynamicsCoefficients>{dynamics_record(1, 0, 0), dynamics_record(1, 0, 0)},
                      {}};
    const auto result = validate_system_model(model, c.times);
    if (c.expected) {
      EXPECT_THAT(result, HasDiagnostic(*c.expected));
    } else {
      EXPECT_THAT(result, HoldsValue());
    }
  }
}

// When two rules fail, the one earlier in the validator's order is the one reported.
TEST(ValidateSystemModel, FirstFailedRuleWins) {
  const Case cases[] = {
      {"time domain before missing times",
       [](Fixture& f) {
         // Both the domain and the empty time list are wrong; the domain is tested first.
         f.model.time_domain = TimeDomain::continuous;
         f.times.clear();
       },
       kTimeDomain},
      {"times before dynamics",
       [](Fixture& f) {
         f.times = {0.0, 0.0, 1.0};
         f.single_dynamics().a.values[0] = kNaN;
       },
       kTimes},
      {"dynamics count before a broken record",
       [](Fixture& f) {
         // One record is given where T = 2 asks for two, and that record holds NaN. The count has
         // to be settled before any record is looked at.
         auto broken = dynamics_record(2, 1, 1);
         broken.a.values[0] = kNaN;
         f.model.dynamics = std::vector<DynamicsCoefficients>{broken};
       },
       kDynamicsCount},
      {"dynamics before channels",
       [](Fixture& f) {
         // The offset has one entry instead of n = 2, while the sample asks for x[9] on a grid
         // that ends at 2. No channel is examined until the dynamics pass.
         f.single_dynamics().offset.pop_back();
         f.sample().state_stage = 9;
       },
       kDynamics},
      {"first channel before second",
       [](Fixture& f) {
         // The copy is taken before the first channel is damaged, so channel 0 has only a
         // causality fault and channel 1 only a grid fault. Within one channel the grid rule comes
         // first, so getting the causality finding shows that channel 0 is finished before channel
         // 1 begins.
         f.model.channels.push_back(f.channel());
         f.model.channels[1].samples[0].state_stage = 9;
         f.sample().availability = state_point(0);
       },
       kCausality},
      {"observation count before a broken record",
       [](Fixture& f) {
         auto& records = f.per_sample_observation();
         records[0].c.values[0] = kInf;
         // Leaves two records for one sample. Passing the vector an element of itself is allowed
         // by std::vector::push_back, even when it reallocates.
         records.push_back(records[0]);
       },
       kObservationCount},
      {"broken record before changing dimensions",
       [](Fixture& f) {
         f.channel().samples.push_back({2, input_point(1), state_point(2), std::nullopt});
         auto& records = f.per_sample_observation();
         // This record has two outputs where the first has one, and its F also holds NaN. Each
         // record must be sound in itself before its dimensions are compared across samples.
         records[1] = observation_record(2, 2, 1, 1, 1);
         records[1].f.values[1] = kNaN;
       },
       kObservation},
      {"changing dimensions before the schedule",
       [](Fixture& f) {
         f.channel().samples.push_back({2, input_point(1), state_point(2), std::nullopt});
         auto& records = f.per_sample_observation();
         // The error dimension q goes from 1 to 2 while the first sample asks for x[3], beyond T =
         // 2. The dimension comparison covers the channel's records before any sample is
         // scheduled.
         records[1] = observation_record(1, 2, 1, 1, 2);
         f.sample().state_stage = 3;
       },
       kConstant},
      {"grid before causality",
       [](Fixture& f) {
         // Availability at state_point(0) comes before the measurement at input_point(0), and
         // input stage 2 equals T, so it names no transition. The grid rule runs first, so that
         // causality only has to order points that exist.
         f.sample().availability = state_point(0);
         f.sample().input_stage = 2;
       },
       kGrid},
      {"causality before feedthrough",
       [](Fixture& f) {
         // Du is nonzero although the sample declares no input stage, but the bad availability of
         // the same sample is found first.
         f.sample().availability = state_point(0);
         f.single_observation().du.values[0] = 1.0;
       },
       kCausality},
      {"earlier sample's feedthrough before later sample's grid",
       [](Fixture& f) {
         // The first sample fails the last of the sample rules and the second fails the first of
         // them. Feedthrough is reported, so all rules run on one sample before the next is
         // touched; separate passes per rule would give kGrid.
         f.single_observation().dw.values[0] = 1.0;
         f.channel().samples.push_back({3, input_point(1), state_point(2), std::nullopt});
       },
       kFeedthrough},
      {"earlier sample's grid before later sample's causality",
       [](Fixture& f) {
         // input_point(2) would end a transition that does not exist when T = 2. The second sample
         // measures x[2] at state_point(1), before its release at input_point(1), but it is never
         // reached.
         f.sample().measurement = input_point(2);
         f.channel().samples.push_back({2, state_point(1), state_point(2), std::nullopt});
       },
       kGrid},
  };
  run_cases(cases);
}

// Every shape rule of a dynamics record, and every failed build, gives the one dynamics message.
TEST(ValidateSystemModel, DynamicsRecordShapesAndValues) {
  // The fixture has n = 2, m = 1 and p = 1. The replaced matrices are well formed by themselves,
  // so the shape cases fail only against those dimensions, while the cases that pop, clear or push
  // values keep the right shape and fail on the value count.
  const Case cases[] = {
      {"A rows", [](Fixture& f) { f.single_dynamics().a = zeros(3, 2); }, kDynamics},
      {"A cols", [](Fixture& f) { f.single_dynamics().a = zeros(2, 1); }, kDynamics},
      {"B rows", [](Fixture& f) { f.single_dynamics().b = zeros(1, 1); }, kDynamics},
      {"B cols", [](Fixture& f) { f.single_dynamics().b = zeros(2, 2); }, kDynamics},
      {"E rows", [](Fixture& f) { f.single_dynamics().e = zeros(3, 1); }, kDynamics},
      {"E cols", [](Fixture& f) { f.single_dynamics().e = zeros(2, 0); }, kDynamics},
      {"offset too long", [](Fixture& f) { f.single_dynamics().offset.push_back(0.0); }, kDynamics},
      {"NaN in A", [](Fixture& f) { f.single_dynamics().a.values[3] = kNaN; }, kDynamics},
      {"infinity in B", [](Fixture& f) { f.single_dynamics().b.values[1] = -kInf; }, kDynamics},
      {"NaN in E", [](Fixture& f) { f.single_dynamics().e.values[0] = kNaN; }, kDynamics},
      {"infinite offset", [](Fixture& f) { f.single_dynamics().offset[1] = kInf; }, kDynamics},
      {"A declares 2x2 but holds three values", [](Fixture& f) { f.single_dynamics().a.values.pop_back(); },
       kDynamics},
      {"E declares 2x1 but holds no values", [](Fixture& f) { f.single_dynamics().e.values.clear(); }, kDynamics},
      {"B holds extra values", [](Fixture& f) { f.single_dynamics().b.values.push_back(1.0); }, kDynamics},
      {"second stage record broken",
       [](Fixture& f) {
         // The first record is good and only the second holds NaN, so checking just the first
         // stage would let this through.
         auto records = std::vector<DynamicsCoefficients>(2, dynamics_record(2, 1, 1));
         records[1].b.values[0] = kNaN;
         f.model.dynamics = records;
       },
       kDynamics},
      {"stage records accepted", [](Fixture& f) { f.model.dynamics = std::vector(2, dynamics_record(2, 1, 1)); },
       std::nullopt},
  };
  run_cases(cases);
}

// Declared dimensions far beyond the authored values (n * n overflowing, or huge but representable) are
// findings, never reads past the authored values nor allocations sized by the declaration.
TEST(ValidateSystemModel, InconsistentHugeSizesAreFindings) {
  // With a 64-bit size, n = 2^32 makes n * n wrap to 0, exactly the number of values held, so a
  // plain product comparison would match. 2^31 gives 2^62, which is representable but not 0, and
  // kSizeMax squared wraps to 1.
  for (const std::size_t n : {std::size_t{1} << 32, std::size_t{1} << 31, kSizeMax}) {
    SCOPED_TRACE(n);
    SystemModel model{n, 0, 0, TimeDomain::discrete, DynamicsCoefficients{{n, n, {}}, {n, 0, {}}, {n, 0, {}}, {}},
                      {}};
    // T is 0 here, so no stage would ever use the record, yet a single time-invariant record is
    // still validated.
    EXPECT_THAT(validate_system_model(model, std::vector<double>{0.0}), HasDiagnostic(kDynamics));
  }
  // A huge input dimension passes the shape rules with a short offset, so the overflowing or mismatched
  // product rows x m reaches the matrix build.
  for (const std::size_t m : {std::size_t{1} << 63, std::size_t{1} << 62, kSizeMax}) {
    // B is 2 x m: for m = 2^63 the product 2m wraps to 0 and matches the empty value list, for
    // 2^62 it is 2^63 without wrapping, and for kSizeMax it wraps to 2^64 - 2.
    SCOPED_TRACE(m);
    SystemModel model{2, m, 0, TimeDomain::discrete,
                      DynamicsCoefficients{zeros(2, 2), {2, m, {}}, zeros(2, 0), {0.0, 0.0}}, {}};
    EXPECT_THAT(validate_system_model(model, std::vector<double>{0.0, 1.0}), HasDiagnostic(kDynamics));

    // With T = 0 and no stage records the dynamics hold no B, and the observation's Du is reached.
    model.dynamics = std::vector<DynamicsCoefficients>{};
    // C, Dw, F and the offset fit r = 2, n = 2 and p = 0, which leaves Du as the only fault. The
    // channel has no samples, so this also shows that a single record is checked when nothing uses
    // it.
    model.channels.push_back(
        ObservationChannel{ObservationCoefficients{zeros(2, 2), {2, m, {}}, zeros(2, 0), zeros(2, 1), {0.0, 0.0}},
                           {}});
    EXPECT_THAT(validate_system_model(model, std::vector<double>{0.0}), HasDiagnostic(kObservation));
  }
}

// Every shape rule of an observation record; the error dimension q (columns of F) is free.
TEST(ValidateSystemModel, ObservationRecordShapesAndValues) {
  // The rows of C define r, so enlarging C is seen as Du, Dw, F and the offset disagreeing with
  // it. The accepted cases at the end vary q, which no other matrix constrains, and r = 0, where
  // every matrix loses its rows and the offset is empty.
  const Case cases[] = {
      {"C cols", [](Fixture& f) { f.single_observation().c = zeros(1, 3); }, kObservation},
      {"C rows disagree with Du", [](Fixture& f) { f.single_observation().c = zeros(2, 2); }, kObservation},
      {"Du cols", [](Fixture& f) { f.single_observation().du = zeros(1, 2); }, kObservation},
      {"Dw rows", [](Fixture& f) { f.single_observation().dw = zeros(2, 1); }, kObservation},
      {"Dw cols", [](Fixture& f) { f.single_observation().dw = zeros(1, 0); }, kObservation},
      {"F rows", [](Fixture& f) { f.single_observation().f = zeros(0, 1); }, kObservation},
      {"offset length", [](Fixture& f) { f.single_observation().offset.clear(); }, kObservation},
      {"NaN in C", [](Fixture& f) { f.single_observation().c.values[1] = kNaN; }, kObservation},
      {"infinity in F", [](Fixture& f) { f.single_observation().f.values[0] = kInf; }, kObservation},
      {"NaN offset", [](Fixture& f) { f.single_observation().offset[0] = kNaN; }, kObservation},
      {"C holds too few values", [](Fixture& f) { f.single_observation().c.values.pop_back(); }, kObservation},
      {"F holds too many values", [](Fixture& f) { f.single_observation().f.values.push_back(0.0); },
       kObservation},
      {"F with three error columns", [](Fixture& f) { f.single_observation().f = zeros(1, 3); }, std::nullopt},
      {"F with no error columns", [](Fixture& f) { f.single_observation().f = zeros(1, 0); }, std::nullopt},
      {"no outputs", [](Fixture& f) { f.single_observation() = observation_record(0, 2, 1, 1, 4); },
       std::nullopt},
  };
  run_cases(cases);
}

// Stage-indexed lists must hold exactly T records (dynamics) or one per sample (observations).
TEST(ValidateSystemModel, IndexedCoefficientCounts) {
  const Case cases[] = {
      {"dynamics with T - 1 records",
       [](Fixture& f) { f.model.dynamics = std::vector(1, dynamics_record(2, 1, 1)); }, kDynamicsCount},
      {"dynamics with T + 1 records",
       [](Fixture& f) { f.model.dynamics = std::vector(3, dynamics_record(2, 1, 1)); }, kDynamicsCount},
      {"dynamics with no records", [](Fixture& f) { f.model.dynamics = std::vector<DynamicsCoefficients>{}; },
       kDynamicsCount},
      {"T = 0 with no stage records",
       [](Fixture& f) {
         f.times = {1.0};
         f.model.dynamics = std::vector<DynamicsCoefficients>{};
         // With a single time the grid holds only state_point(0), so the fixture's sample of x[1]
         // has to be replaced for the model to be accepted.
         f.sample() = {0, state_point(0), state_point(0), std::nullopt};
       },
       std::nullopt},
      {"T = 0 with one stage record",
       [](Fixture& f) {
         f.times = {1.0};
         // The fixture's sample is now off the grid as well, but the count of one record against T
         // = 0 is found before any channel is read.
         f.model.dynamics = std::vector(1, dynamics_record(2, 1, 1));
       },
       kDynamicsCount},
      {"T = 0 with a time-invariant record",
       [](Fixture& f) {
         f.times = {1.0};
         // Removed because its sample of x[1] does not exist when T = 0. A single record has no
         // count to match, so it remains valid with no stages at all.
         f.model.channels.clear();
       },
       std::nullopt},
      {"observations with one record too many",
       [](Fixture& f) { f.per_sample_observation().push_back(observation_record(1, 2, 1, 1, 1)); },
       kObservationCount},
      {"observations with one record too few",
       [](Fixture& f) {
         // Called before the second sample is added, unlike in the other tests, so that one record
         // is left for two samples.
         f.per_sample_observation();
         f.channel().samples.push_back({2, input_point(1), state_point(2), std::nullopt});
       },
       kObservationCount},
      {"no samples and no records",
       [](Fixture& f) {
         f.channel().samples.clear();
         // Zero records for zero samples is a matching count, so an empty schedule is not a fault
         // in itself.
         f.channel().coefficients = std::vector<ObservationCoefficients>{};
       },
       std::nullopt},
      {"no samples and a single record", [](Fixture& f) { f.channel().samples.clear(); }, std::nullopt},
  };
  run_cases(cases);
}

// Per-sample records must agree on the output dimension r and the error dimension q.
TEST(ValidateSystemModel, OutputAndErrorDimensionsAreConstant) {
  const Case cases[] = {
      {"second sample's C has one more row",
       [](Fixture& f) {
         f.channel().samples.push_back({2, input_point(1), state_point(2), std::nullopt});
         f.per_sample_observation()[1] = observation_record(2, 2, 1, 1, 1);
       },
       kConstant},
      {"third sample's F has one more column",
       [](Fixture& f) {
         f.channel().samples.push_back({2, input_point(1), state_point(2), std::nullopt});
         f.channel().samples.push_back({2, input_point(1), state_point(2), std::nullopt});
         // The first two records agree and only the third has q = 2, so the comparison has to run
         // over the whole list and not just the first pair.
         f.per_sample_observation()[2] = observation_record(1, 2, 1, 1, 2);
       },
       kConstant},
      {"same dimensions, different values",
       [](Fixture& f) {
         f.channel().samples.push_back({2, input_point(1), state_point(2), std::nullopt});
         // Only r and q are held constant; the coefficients themselves may change from sample to
         // sample.
         f.per_sample_observation()[1].c.values = {5.0, -7.0};
       },
       std::nullopt},
  };
  run_cases(cases);
}

// Stages and phases must lie on the grid 0..T of state instants and 0..T-1 of transitions.
TEST(ValidateSystemModel, ScheduleGrid) {
  // PointKind has a fixed underlying type, so these casts are well defined even for codes without
  // an enumerator.
  const auto kind = [](std::int32_t code) { return static_cast<PointKind>(code); };
  const auto with = [](ObservationSample s) { return [s](Fixture& f) { f.sample() = s; }; };
  const std::optional<std::size_t> none;
  // T is 2, so state phases and state stages run over 0..2, while input phases and input stages
  // run over 0..1. input_point(kSizeMax) guards against wrap-around: its time would be looked up
  // at stage + 1, which is 0 and would seem valid. The accepted rows also have to satisfy
  // causality, which is why input stage 1 is measured at input_point(1).
  const Case cases[] = {
      {"state stage T is inside", with({2, state_point(2), state_point(2), none}), std::nullopt},
      {"state stage T + 1", with({3, state_point(2), state_point(2), none}), kGrid},
      {"state stage at the size limit", with({kSizeMax, state_point(2), state_point(2), none}), kGrid},
      {"measurement (T, state_phase) is inside", with({1, state_point(2), state_point(2), none}), std::nullopt},
      {"measurement (T, input_phase)", with({1, input_point(2), state_point(2), none}), kGrid},
      {"measurement (T + 1, state_phase)", with({1, state_point(3), state_point(2), none}), kGrid},
      {"availability (T, input_phase)", with({1, input_point(1), input_point(2), none}), kGrid},
      {"availability at the size limit", with({1, input_point(1), input_point(kSizeMax), none}), kGrid},
      {"unknown measurement kind", with({0, {0, kind(2)}, state_point(2), none}), kGrid},
      {"negative availability kind", with({0, state_point(0), {2, kind(-1)}, none}), kGrid},
      {"input stage T - 1 is inside", with({1, input_point(1), input_point(1), 1}), std::nullopt},
      {"input stage T", with({1, state_point(2), state_point(2), 2}), kGrid},
  };
  run_cases(cases);
}

// Measurement follows the release of the measured state (and of a fed-through input), availability
// follows measurement; equal points are in order.
TEST(ValidateSystemModel, Causality) {
  const auto with = [](ObservationSample s) { return [s](Fixture& f) { f.sample() = s; }; };
  const std::optional<std::size_t> none;
  // x[0] is released at state_point(0), x[k] for k > 0 at input_point(k - 1), and u[k] at
  // input_point(k). Points are compared, not times: input_point(0) and state_point(1) both fall at
  // 0.5, yet a measurement at the second with availability at the first is refused. Reading x[0]
  // together with u[1] at state_point(1) fails on the input alone, since x[0] was released long
  // before.
  const Case cases[] = {
      {"x[2] measured at its release (1, input_phase)", with({2, input_point(1), input_point(1), none}),
       std::nullopt},
      {"x[2] measured at (1, state_phase), before its release", with({2, state_point(1), state_point(2), none}),
       kCausality},
      {"available at (1, state_phase) before measurement (1, input_phase)",
       with({2, input_point(1), state_point(1), none}), kCausality},
      {"available at (0, input_phase) before measurement (1, state_phase)",
       with({0, state_point(1), input_point(0), none}), kCausality},
      {"x[0] released at (0, state_phase)", with({0, state_point(0), state_point(0), none}), std::nullopt},
      {"x[1] measured at (0, state_phase), before its release", with({1, state_point(0), state_point(2), none}),
       kCausality},
      {"x[0] measured late", with({0, input_point(1), state_point(2), none}), std::nullopt},
      {"input of stage 1 not released at (1, state_phase)", with({0, state_point(1), state_point(2), 1}),
       kCausality},
      {"input of stage 1 released at (1, input_phase)", with({0, input_point(1), state_point(2), 1}),
       std::nullopt},
      {"input of stage 0 measured later", with({1, state_point(2), state_point(2), 0}), std::nullopt},
  };
  run_cases(cases);
}

// Without a declared input stage, Du and Dw must be exactly zero (IEEE: negative zero is zero); with one,
// any feedthrough is accepted. Per-sample records are tested sample by sample.
TEST(ValidateSystemModel, Feedthrough) {
  // The test is exact equality with 0.0, with no tolerance: the smallest subnormal is refused,
  // while -0.0 passes because it compares equal to 0.0.
  const Case cases[] = {
      {"Du nonzero without input stage", [](Fixture& f) { f.single_observation().du.values[0] = 0.25; },
       kFeedthrough},
      {"Dw nonzero without input stage", [](Fixture& f) { f.single_observation().dw.values[0] = -1.0; },
       kFeedthrough},
      {"smallest subnormal counts as nonzero",
       [](Fixture& f) { f.single_observation().du.values[0] = std::numeric_limits<double>::denorm_min(); },
       kFeedthrough},
      {"negative zero counts as zero",
       [](Fixture& f) {
         f.single_observation().du.values[0] = -0.0;
         f.single_observation().dw.values[0] = -0.0;
       },
       std::nullopt},
      {"Du nonzero with input stage",
       [](Fixture& f) {
         f.single_observation().du.values[0] = 0.25;
         f.single_observation().dw.values[0] = 3.0;
         // u[0] is released at input_point(0), where the fixture already measures, so causality
         // still holds. The one declared stage permits both a nonzero Du and a nonzero Dw.
         f.sample().input_stage = 0;
       },
       std::nullopt},
      {"single record: later sample without input stage",
       [](Fixture& f) {
         f.single_observation().du.values[0] = 0.25;
         f.sample().input_stage = 0;
         // Both samples share the record with Du = 0.25. The first declares an input stage and the
         // second does not, so the shared record must be tested against each sample and not only
         // the first.
         f.channel().samples.push_back({2, input_point(1), state_point(2), std::nullopt});
       },
       kFeedthrough},
      {"per-sample: nonzero only where an input stage is declared",
       [](Fixture& f) {
         f.sample().input_stage = 0;
         f.channel().samples.push_back({2, input_point(1), state_point(2), std::nullopt});
         // Only record 0 is nonzero, and only sample 0 declares an input stage. Testing every
         // record for every sample would wrongly refuse this model.
         f.per_sample_observation()[0].du.values[0] = 2.0;
       },
       std::nullopt},
      {"per-sample: nonzero where none is declared",
       [](Fixture& f) {
         f.channel().samples.push_back({2, input_point(1), state_point(2), 1});
         // The input stage belongs to sample 1, but the nonzero Dw is in record 0, whose sample
         // declares none. A declaration does not carry over to other samples of the channel.
         f.per_sample_observation()[0].dw.values[0] = 2.0;
       },
       kFeedthrough},
  };
  run_cases(cases);
}

// With no external input (p = 0) E is n x 0 and Dw is r x 0; empty matrices are valid and zero.
TEST(ValidateSystemModel, NoExternalInput) {
  SystemModel model{2, 1, 0, TimeDomain::discrete, dynamics_record(2, 1, 0), {}};
  model.channels.push_back(
      ObservationChannel{observation_record(1, 2, 1, 0, 1), {{1, input_point(0), state_point(1), std::nullopt}}});
  const std::vector<double> times{0.0, 1.0};
  const auto result = validate_system_model(model, times);
  const auto& storage = *unwrap(result);
  EXPECT_EQ(storage.dimensions(), (Dimensions{2, 1, 0}));
  const auto stage = unwrap(storage.transition(0));
  EXPECT_EQ(stage.e.rows(), 2u);
  EXPECT_EQ(stage.e.cols(), 0u);

  // E has one column where p = 0 asks for none. It is refused on shape alone, although all its
  // values are zero.
  model.dynamics = DynamicsCoefficients{zeros(2, 2), zeros(2, 1), zeros(2, 1), {0.0, 0.0}};
  EXPECT_THAT(validate_system_model(model, times), HasDiagnostic(kDynamics));
}

// A, B and E may be spelled as CSR: such a matrix is stored as CSR, checked against its shape and the CSR rules,
// and refused (with the dynamics message) when its dense field says something too.
TEST(ValidateSystemModel, SparseDynamicsMatrices) {
  // The three lists are row offsets, column indices and values. Offsets {0, 1, 2} put one entry in
  // each row; in one_column, {0, 0, 1} leaves row 0 empty and puts 0.5 in row 1, so it stands for
  // the column (0, 0.5).
  const numeric::CsrMatrix identity_2{2, 2, {0, 1, 2}, {0, 1}, {1.0, 1.0}};
  const numeric::CsrMatrix one_column{2, 1, {0, 0, 1}, {0}, {0.5}};
  const Case cases[] = {
      {"CSR A and B", [&](Fixture& f) {
         // The dense fields must be emptied first, because a CSR matrix next to a filled dense
         // field is refused, even if both are valid.
         f.single_dynamics().a = {};
         f.single_dynamics().b = {};
         f.single_dynamics().sparse = {identity_2, one_column, std::nullopt};
       }, std::nullopt},
      {"CSR E without stored entries", [&](Fixture& f) {
         f.single_dynamics().e = {};
         // All offsets are zero, so no row stores anything; this is a valid way to write a 2 x 1
         // zero matrix.
         f.single_dynamics().sparse.e = numeric::CsrMatrix{2, 1, {0, 0, 0}, {}, {}};
       }, std::nullopt},
      {"CSR A beside a dense A", [&](Fixture& f) { f.single_dynamics().sparse.a = identity_2; }, kDynamics},
      {"CSR A of the wrong shape", [&](Fixture& f) {
         f.single_dynamics().a = {};
         // A sound CSR matrix by itself, but 2 x 1 where A must be 2 x 2.
         f.single_dynamics().sparse.a = one_column;
       }, kDynamics},
      {"CSR B with unsorted columns", [&](Fixture& f) {
         f.single_dynamics().b = {};
         // Offsets {0, 2, 2} give row 0 two entries, both in column 0. Column indices must
         // strictly increase within a row, so the repeat is refused and not summed.
         f.single_dynamics().sparse.b = numeric::CsrMatrix{2, 1, {0, 2, 2}, {0, 0}, {1.0, 1.0}};
       }, kDynamics},
      {"CSR A holding NaN", [&](Fixture& f) {
         f.single_dynamics().a = {};
         f.single_dynamics().sparse.a = numeric::CsrMatrix{2, 2, {0, 1, 1}, {1}, {kNaN}};
       }, kDynamics},
  };
  run_cases(cases);

  Fixture fixture;
  // Only A is switched, to show that the storage form is chosen per matrix: B stays dense within
  // the same stage.
  fixture.single_dynamics().a = {};
  fixture.single_dynamics().sparse.a = identity_2;
  const auto validated = fixture.validate();
  const auto stage = unwrap(unwrap(validated)->transition(0));
  EXPECT_TRUE(std::holds_alternative<numeric::CsrMatrix>(stage.a.storage()));
  EXPECT_TRUE(std::holds_alternative<numeric::DenseMatrix>(stage.b.storage()));
  EXPECT_EQ(stage.a.coefficient(1, 1), 1.0);
  // Position (0,1) has no stored entry and must read as zero.
  EXPECT_EQ(stage.a.coefficient(0, 1), 0.0);
}

// transition(k) shares the one time-invariant record for every stage, picks entry k of stage records, and
// refuses k >= T.
TEST(SystemStorage, Transition) {
  Fixture fixture;
  fixture.model.channels.clear();
  const auto invariant = fixture.validate();
  const auto& shared = *unwrap(invariant);
  const auto first = unwrap(shared.transition(0));
  const auto second = unwrap(shared.transition(1));
  // same_storage compares identity and not values, so it proves that both stages share one set of
  // coefficients instead of holding equal copies.
  EXPECT_TRUE(first.a.same_storage(second.a));
  EXPECT_TRUE(first.offset.same_storage(second.offset));
  EXPECT_TRUE(first.b.same_storage(std::get<detail::TransitionMatrices>(shared.dynamics).b));
  // Even though one record serves all stages, k is still checked against T = 2. kSizeMax would
  // slip past a check written as k + 1 <= T, since k + 1 wraps to 0.
  EXPECT_THAT(shared.transition(2), HasDiagnostic(kStage));
  EXPECT_THAT(shared.transition(kSizeMax), HasDiagnostic(kStage));

  // Changing the authored model leaves the storage validated earlier untouched; shared is read
  // again further down and still holds the single record.
  fixture.model.dynamics =
      std::vector<DynamicsCoefficients>{dynamics_record(2, 1, 1, 3.0), dynamics_record(2, 1, 1, -5.0)};
  const auto indexed = fixture.validate();
  const auto& staged = *unwrap(indexed);
  EXPECT_EQ(unwrap(staged.transition(0)).a.coefficient(1, 1), 3.0);
  EXPECT_EQ(unwrap(staged.transition(1)).offset[0], -5.0);
  const auto& transitions = std::get<std::vector<detail::TransitionMatrices>>(staged.dynamics);
  EXPECT_TRUE(unwrap(staged.transition(1)).e.same_storage(transitions[1].e));
  EXPECT_THAT(staged.transition(2), HasDiagnostic(kStage));

  // stage_transition(k) is the stored record itself, and null exactly where transition(k) refuses.
  EXPECT_EQ(shared.stage_transition(0), &std::get<detail::TransitionMatrices>(shared.dynamics));
  EXPECT_EQ(shared.stage_transition(1), shared.stage_transition(0));
  EXPECT_EQ(staged.stage_transition(0), &transitions[0]);
  EXPECT_EQ(staged.stage_transition(1), &transitions[1]);
  for (const std::size_t k : {std::size_t{2}, kSizeMax}) {
    EXPECT_EQ(shared.stage_transition(k), nullptr);
    EXPECT_EQ(staged.stage_transition(k), nullptr);
  }

  // One time gives T = 1 - 1 = 0, so no k satisfies k < T and stage 0 is refused although a record
  // is stored.
  fixture.times = {4.0};
  fixture.model.dynamics = dynamics_record(2, 1, 1);
  const auto single_time = fixture.validate();
  const auto& no_stages = *unwrap(single_time);
  EXPECT_EQ(no_stages.horizon(), 0u);
  EXPECT_THAT(no_stages.transition(0), HasDiagnostic(kStage));
  EXPECT_EQ(no_stages.stage_transition(0), nullptr);
}

// Points order by stage, then state phase before input phase; no point precedes itself.
TEST(SchedulePoints, Precedes) {
  struct PrecedesCase {
    SchedulePoint a;
    SchedulePoint b;
    bool expected;
  };
  // input_point(0) comes before state_point(1) although both mark the same instant, and the
  // reverse is false. The row at kSizeMax has equal stages, so the kind decides; treating an input
  // phase as stage + 1 would wrap to 0 and turn the answer round.
  const PrecedesCase cases[] = {
      {state_point(0), state_point(0), false}, {state_point(0), input_point(0), true},
      {input_point(0), state_point(0), false}, {input_point(0), input_point(0), false},
      {input_point(0), state_point(1), true},  {state_point(1), input_point(0), false},
      {input_point(3), state_point(4), true},  {state_point(kSizeMax), input_point(kSizeMax), true},
  };
  for (const auto& c : cases) {
    // The kind is cast because a scoped enum has no stream output of its own.
    SCOPED_TRACE(::testing::Message() << c.a.stage << "/" << static_cast<int>(c.a.kind) << " vs " << c.b.stage
                                    << "/" << static_cast<int>(c.b.kind));
    EXPECT_EQ(precedes(c.a, c.b), c.expected);
  }
}

// A state phase takes its own stage's time, an input phase the next one; points off the grid have none.
TEST(SchedulePoints, PointTime) {
  const std::vector<double> times{0.0, 0.5, 2.0};
  EXPECT_EQ(point_time(state_point(0), times), 0.0);
  EXPECT_EQ(point_time(input_point(0), times), 0.5);
  EXPECT_EQ(point_time(state_point(2), times), 2.0);
  EXPECT_EQ(point_time(input_point(1), times), 2.0);
  // T is 2, so this point would need times[3], one past the end.
  EXPECT_EQ(point_time(input_point(2), times), std::nullopt);
  EXPECT_EQ(point_time(state_point(3), times), std::nullopt);
  EXPECT_EQ(point_time({0, static_cast<PointKind>(2)}, times), std::nullopt);
  // With no times, computing T as size - 1 would wrap to the largest size and make stage 0 look
  // valid, so the empty case must be handled without that subtraction.
  EXPECT_EQ(point_time(state_point(0), {}), std::nullopt);
}

// is_zero looks at every coefficient exactly, dense or CSR, and ignores the gaps of strided storage.
TEST(IsZero, ExactOverAddressedCoefficients) {
  const auto dense = [](AuthoredDenseMatrix authored) {
    // std::get throws if the build was refused, so a malformed literal in this test shows up as an
    // exception and not as a wrong zero result.
    return std::get<numeric::Matrix>(numeric::make_dense_matrix(authored));
  };
  EXPECT_TRUE(is_zero(dense({0, 3, {}})));
  EXPECT_TRUE(is_zero(dense({2, 2, {0.0, -0.0, 0.0, -0.0}})));
  // 1e-320 is subnormal but not zero, and it sits in the last position, so the scan must reach the
  // end and use no threshold.
  EXPECT_FALSE(is_zero(dense({2, 2, {0.0, 0.0, 0.0, 1e-320}})));

  const auto csr = [](numeric::CsrMatrix authored) {
    return std::get<numeric::Matrix>(numeric::make_csr_matrix(authored));
  };
  EXPECT_TRUE(is_zero(csr({2, 3, {0, 0, 0}, {}, {}})));
  // Stored entries that happen to be zero still count as zero, so the answer depends on the values
  // and not on whether anything is stored.
  EXPECT_TRUE(is_zero(csr({2, 3, {0, 1, 2}, {2, 0}, {-0.0, 0.0}})));
  EXPECT_FALSE(is_zero(csr({2, 3, {0, 1, 2}, {2, 0}, {0.0, -2.0}})));

  // 2 x 2 row-major with row stride 3: position 2 is a gap holding a nonzero number.
  const std::vector<double> gapped{0.0, 0.0, 7.0, 0.0, -0.0};
  // With row stride 3 and column stride 1, the coefficients sit at positions 0, 1, 3 and 4, so
  // five values are enough. A scan over the raw buffer would meet the 7.0 at position 2 and
  // wrongly answer false.
  const auto with_gap = std::get<numeric::Matrix>(numeric::detail::make_dense_view_matrix(
      {gapped.data(), gapped.size(), 2, 2, 3, 1, numeric::DenseLayout::row_major}));
  EXPECT_TRUE(is_zero(with_gap));
}

}  // namespace
}  // namespace qel::model
