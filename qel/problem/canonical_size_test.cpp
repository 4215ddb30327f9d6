#include "qel/problem/canonical_size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/problem/problem_test_support.h"
#include "qel/problem/publication.h"

namespace qel::problem {
namespace {

using namespace test_support;

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
const char* const kWorkLimit = "canonical byte count exceeds the work limit";

std::vector<ContentBinding> sorted(const RichProblem& rich) {
  std::vector<ContentBinding> bindings = rich.bindings;
  std::sort(bindings.begin(), bindings.end(),
            [](const ContentBinding& a, const ContentBinding& b) { return a.key < b.key; });
  return bindings;
}

// The count is the length of the stream the encoder writes, for every kind of record of the stream.
TEST(CanonicalByteCount, EqualsTheEncodedLength) {
  struct Case {
    const char* name;
    std::function<void(RichProblem&)> change;
  };
  const auto model_change = [](RichProblem& r, const std::function<void(model::SystemModel&)>& change) {
    model::SystemModel system = *r.definition.model;
    change(system);
    r.definition.model = std::make_shared<const model::SystemModel>(std::move(system));
  };
  const sets::NativeSet vertices = unwrap(sets::make_v_polyhedron(
      set_definition("v", 1), sets::VPolyhedron{dense(2, 1, {0.0, 1.0}), csr(1, 1, {0, 0}, {}, {})}));
  const Case cases[] = {
      {"every record kind", [](RichProblem&) {}},
      {"shared dynamics and per-sample observations",
       [&](RichProblem& r) {
         model_change(r, [](model::SystemModel& s) {
           s.dynamics = std::get<std::vector<model::DynamicsCoefficients>>(s.dynamics).front();
           const auto shared = std::get<model::ObservationCoefficients>(s.channels[0].coefficients);
           s.channels[0].coefficients = std::vector<model::ObservationCoefficients>{shared, shared};
         });
       }},
      {"known initial state, finite controls, known external input",
       [](RichProblem& r) {
         r.definition.initial = KnownInitial{{1.0}};
         r.definition.controls = FiniteControls{ActionCatalogue{2, {{0.0, 1.0}, {1.0, 0.0}, {2.0, 2.0}}}};
         r.definition.external = KnownExternal{{{0.5}}};
       }},
      {"continuous controls over a vertex set, uncertain external input, no temporal rows",
       [&](RichProblem& r) {
         r.definition.controls = ContinuousControls{{EmptyDomain{2}}};
         r.definition.states[0] = set_domain(vertices);
         r.definition.external = UncertainExternal{{FixedPoint{{1.0}}}, Quantifier::universal};
         r.definition.temporal.reset();
       }},
      {"linear objective, no bindings, no channels",
       [&](RichProblem& r) {
         r.definition.objective = optimization::LinearObjective{{1.0}, 2.0};
         r.definition.external.reset();
         r.bindings.clear();
         model_change(r, [](model::SystemModel& s) { s.channels.clear(); });
       }},
      {"residual objective, temporal rows with both and no endpoints",
       [](RichProblem& r) {
         r.definition.objective = optimization::ResidualObjective{{2, 1, {1.0, 2.0}}, {0.0, 1.0}};
         r.definition.temporal = TemporalConstraints{numeric::CsrMatrix{2, 4, {0, 1, 3}, {1, 0, 2}, {1.0, 2.0, 3.0}},
                                                     {Interval{0.0, 1.0}, Interval{}}};
       }},
      {"one quadratic stage cost for every stage",
       [](RichProblem& r) {
         r.definition.stage_cost = optimization::StageCost{
             optimization::QuadraticStageCost{{1, 1, {1.0}}, {1, 2, {0.0, 0.5}}, {2, 2, {1, 0, 0, 1}}, {1.0}, {0, 0}, 2}};
       }},
      {"stage costs per stage, linear and quadratic",
       [](RichProblem& r) {
         r.definition.stage_cost = std::vector<optimization::StageCost>{
             optimization::LinearStageCost{{1.0}, {0, 1}, 0},
             optimization::QuadraticStageCost{{1, 1, {1.0}}, {1, 2, {0.0, 0.0}}, {2, 2, {1, 0, 0, 1}}, {}, {0, 0}, 0}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RichProblem rich = rich_problem();
    c.change(rich);
    const std::vector<ContentBinding> bindings = sorted(rich);
    EXPECT_EQ(canonical_byte_count(rich.definition, bindings), capture_stream(rich.definition, bindings).size());
  }
}

// A problem without states whose one control stage ranges over a set with one constraint row of `width`
// columns, stored as CSR with a single value: its canonical stream grows with the width, its memory does not.
ProblemDefinition wide_control_set(std::uint64_t width) {
  model::SystemModel system;
  system.input_dimension = width;
  system.dynamics = model::DynamicsCoefficients{{0, 0, {}}, {0, width, {}}, {0, 0, {}}, {}};
  ProblemDefinition definition;
  definition.name = "wide";
  definition.model = std::make_shared<const model::SystemModel>(std::move(system));
  definition.state_times = {0.0, 1.0};
  definition.initial = KnownInitial{{}};
  const sets::NativeSet row = unwrap(sets::make_h_polyhedron(
      set_definition("row", width),
      sets::HPolyhedron{csr(1, width, {0, 1}, {width - 1}, {1.0}), vec({1.0}), csr(0, width, {0}, {}, {}), vec({})}));
  definition.controls = ContinuousControls{{set_domain(row)}};
  definition.states = {UnconstrainedDomain{0}, UnconstrainedDomain{0}};
  definition.objective = optimization::LinearObjective{{}, 0.0};
  return definition;
}

TEST(CanonicalByteCount, CountsWideSparseMatricesDenselyAndSaturates) {
  const ProblemDefinition narrow = wide_control_set(1000);
  EXPECT_EQ(canonical_byte_count(narrow, {}), capture_stream(narrow, {}).size());
  // One more column adds one eight-byte value to the set's row.
  EXPECT_EQ(canonical_byte_count(wide_control_set(1001), {}), canonical_byte_count(narrow, {}) + 8);
  // 2^62 columns of eight bytes do not fit in 64 bits.
  EXPECT_EQ(canonical_byte_count(wide_control_set(std::uint64_t{1} << 62), {}), kSaturated);
}

PublicationResult publish_with_limit(const ProblemDefinition& definition, std::uint64_t limit) {
  PublicationRequest request{UncertaintyStructure::stage_product, fixture_policy(), {}};
  request.canonical_byte_limit = limit;
  return publish(definition, request);
}

// Both sides of the work limit: a stream of exactly the limit publishes, one byte more is refused before it
// is hashed; the identity of what publishes does not depend on the limit.
TEST(PublishWorkLimit, RefusesStreamsLongerThanTheLimit) {
  const ProblemDefinition definition = wide_control_set(1000);
  const std::uint64_t length = canonical_byte_count(definition, {});
  const PublicationResult at_limit = publish_with_limit(definition, length);
  ASSERT_TRUE(std::holds_alternative<ResolvedProblem>(at_limit));
  const PublicationResult by_default = publish(definition, {UncertaintyStructure::stage_product, fixture_policy(), {}});
  ASSERT_TRUE(std::holds_alternative<ResolvedProblem>(by_default));
  EXPECT_EQ(std::get<ResolvedProblem>(at_limit)->identity(), std::get<ResolvedProblem>(by_default)->identity());

  EXPECT_THAT(publish_with_limit(definition, length - 1),
              HasDiagnostic(Severity::unsupported, "problem.identity.length", kWorkLimit));
  EXPECT_THAT(publish_with_limit(definition, 0),
              HasDiagnostic(Severity::unsupported, "problem.identity.length", kWorkLimit));
}

// The default limit refuses widths whose dense expansion would take seconds to years to hash, and does so
// without expanding them; widths past the encoding's own limits are refused with those limits, under any
// work limit, since they come first.
TEST(PublishWorkLimit, DefaultRefusesHostileWidthsBeforeHashing) {
  const PublicationRequest request{UncertaintyStructure::stage_product, fixture_policy(), {}};
  EXPECT_EQ(request.canonical_byte_limit, kDefaultCanonicalByteLimit);
  const char* const kMatrixWidth = "canonical matrix width overflow";
  const char* const kStreamBytes = "canonical problem exceeds SHA-256 byte count";
  struct Case {
    std::uint64_t width;
    Severity severity;
    const char* message;
  };
  const Case cases[] = {
      {std::uint64_t{1} << 29, Severity::unsupported, kWorkLimit},
      {std::uint64_t{1} << 57, Severity::unsupported, kWorkLimit},
      {kMaxBodyWidth, Severity::invalid, kStreamBytes},  // 8 × (2^58 − 1) bytes after the stream's head
      {kMaxBodyWidth + 1, Severity::invalid, kMatrixWidth},
      {std::uint64_t{1} << 62, Severity::invalid, kMatrixWidth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_THAT(publish(wide_control_set(c.width), request),
                HasDiagnostic(c.severity, "problem.identity.length", c.message));
    if (c.severity == Severity::invalid) {
      EXPECT_THAT(publish_with_limit(wide_control_set(c.width), kSaturated),
                  HasDiagnostic(Severity::invalid, "problem.identity.length", c.message));
      EXPECT_THAT(publish_with_limit(wide_control_set(c.width), 0),
                  HasDiagnostic(Severity::invalid, "problem.identity.length", c.message));
    }
  }
}

// The limit found from sizes is the one the encoder meets (the encoder stops before the body it refuses, so
// it can be asked too), and a stream that passes the byte bound only with a later body is found as well.
TEST(CanonicalSize, FindsTheLimitTheEncoderMeets) {
  const ProblemDefinition definition = wide_control_set(1000);
  EXPECT_EQ(canonical_size(definition, {}).limit, std::nullopt);
  EXPECT_EQ(canonical_size(definition, {}).bytes, canonical_byte_count(definition, {}));
  for (const auto& [width, limit] : {std::pair{kMaxBodyWidth + 1, IdentityLimit::matrix_width},
                                     std::pair{kMaxBodyWidth, IdentityLimit::stream_bytes}}) {
    SCOPED_TRACE(width);
    const ProblemDefinition wide = wide_control_set(width);
    EXPECT_EQ(canonical_size(wide, {}).limit, limit);
    const auto encoded = problem_identity(wide, {});
    ASSERT_TRUE(std::holds_alternative<IdentityLimit>(encoded));
    EXPECT_EQ(std::get<IdentityLimit>(encoded), limit);
  }
  // Half the byte bound in the control set, the other half in a second stage: only the second passes it.
  const std::uint64_t half = (kMaxBodyWidth + 1) / 2;
  ProblemDefinition two_stages = wide_control_set(half);
  EXPECT_EQ(canonical_size(two_stages, {}).limit, std::nullopt);
  auto& stages = std::get<ContinuousControls>(two_stages.controls).stages;
  stages.push_back(stages.front());
  EXPECT_EQ(canonical_size(two_stages, {}).limit, IdentityLimit::stream_bytes);
}

}  // namespace
}  // namespace qel::problem
