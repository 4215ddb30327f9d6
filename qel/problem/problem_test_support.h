// Builders shared by the problem tests: unwrapped numeric and set factories, the report program's problem,
// a problem that exercises every branch of the canonical stream, and a writer of expected bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel/model/system_model.h"
#include "qel/numeric/matrix.h"
#include "qel/optimization/objective.h"
#include "qel/problem/components.h"
#include "qel/problem/identity.h"
#include "qel/problem/one_state_problem.h"
#include "qel/problem/problem_definition.h"
#include "qel/problem/publication.h"
#include "qel/sets/native_set.h"
#include "qel/testing/builders.h"
#include "qel/testing/values.h"

namespace qel::problem::test_support {

using qel::testing::dense;
using qel::testing::unwrap;
using qel::testing::vec;

[[nodiscard]] inline numeric::Matrix csr(std::size_t rows, std::size_t cols, std::vector<std::size_t> offsets,
                                         std::vector<std::size_t> indices, std::vector<double> values) {
  return unwrap(numeric::make_csr_matrix(
      numeric::CsrMatrix{rows, cols, std::move(offsets), std::move(indices), std::move(values)}));
}

[[nodiscard]] inline sets::SetDefinition set_definition(std::string id, std::size_t n,
                                                        std::vector<std::string> labels = {}) {
  return sets::SetDefinition{std::move(id), n, std::move(labels)};
}

[[nodiscard]] inline StageDomain set_domain(const sets::NativeSet& set) { return SetDomain{sets::handle(set)}; }

// {x : x ≤ 4, −x ≤ −2}, with the inequality matrix stored as CSR or densely.
[[nodiscard]] inline sets::NativeSet interval_2_4(bool as_csr, std::string id = "interval",
                                                  std::vector<std::string> labels = {"x"},
                                                  std::optional<sets::AffineDimensionClaim> claim = std::nullopt) {
  numeric::Matrix a = as_csr ? csr(2, 1, {0, 1, 2}, {0, 0}, {1.0, -1.0}) : dense(2, 1, {1.0, -1.0});
  return unwrap(sets::make_h_polyhedron(set_definition(std::move(id), 1, std::move(labels)),
                                        sets::HPolyhedron{a, vec({4.0, -2.0}), dense(0, 1, {}), vec({})},
                                        std::move(claim)));
}

[[nodiscard]] inline std::shared_ptr<const ContentBytes> content(std::string_view text) {
  return make_content_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                          text.size()));
}

// The report program's one-state problem: x1 = 0·x0 + 1·u0 + 0, x0 = 2, u0 fixed to 3, x free, objective x1.
[[nodiscard]] inline ProblemDefinition fixture_problem() { return OneStateProblem{}.definition(); }

[[nodiscard]] inline optimization::ObjectivePolicy fixture_policy() {
  return optimization::ObjectivePolicy{evidence::Assurance::numerical, 1e-8, 1e-8};
}

// A problem with n = 1, m = 2, p = 1, T = 1 that reaches every kind of record of the canonical stream:
// staged dynamics, an observation channel with two samples, a quantified initial set, mixed controls, a
// fixed-point and a set state domain, a temporal row with an explicitly stored zero, adversarial external
// input, quadratic objective and two bindings (given in descending key order).
struct RichProblem {
  ProblemDefinition definition;
  std::vector<ContentBinding> bindings;
};

[[nodiscard]] inline RichProblem rich_problem() {
  model::SystemModel system;
  system.state_dimension = 1;
  system.input_dimension = 2;
  system.external_dimension = 1;
  system.dynamics = std::vector<model::DynamicsCoefficients>{
      model::DynamicsCoefficients{{1, 1, {1.0}}, {1, 2, {0.5, -0.0}}, {1, 1, {2.0}}, {0.0}}};
  model::ObservationChannel channel;
  channel.coefficients = model::ObservationCoefficients{{1, 1, {1.0}}, {1, 2, {0.0, 0.0}}, {1, 1, {0.0}},
                                                        {1, 1, {1.0}}, {-0.0}};
  channel.samples = {
      model::ObservationSample{0, {0, model::PointKind::state_phase}, {0, model::PointKind::input_phase}, {}},
      model::ObservationSample{1, {1, model::PointKind::state_phase}, {1, model::PointKind::state_phase}, 0},
  };
  system.channels = {channel};

  RichProblem rich;
  ProblemDefinition& definition = rich.definition;
  definition.name = "rich";
  definition.model = std::make_shared<const model::SystemModel>(std::move(system));
  definition.state_times = {0.0, 0.5};
  definition.initial = QuantifiedInitial{set_domain(interval_2_4(true)), Quantifier::existential};
  definition.controls = MixedControls{{UnconstrainedDomain{1}}, ActionCatalogue{1, {{0.0}, {1.0}}}};
  const sets::NativeSet point = unwrap(sets::make_singleton(set_definition("point", 1), vec({3.0})));
  definition.states = {FixedPoint{{2.0}}, set_domain(point)};
  definition.temporal = TemporalConstraints{numeric::CsrMatrix{1, 4, {0, 2}, {0, 3}, {1.0, 0.0}},
                                            {Interval{1.0, std::nullopt}}};
  definition.external = AdversarialExternal{{UnconstrainedDomain{1}}, Quantifier::universal, "adv/semantics"};
  definition.information = InformationPattern::observation_dependent;
  definition.objective = optimization::QuadraticObjective{{1, 1, {2.0}}, {1.0}, 0.5};
  rich.bindings = {ContentBinding{"b", content(""), "empty content"},
                   ContentBinding{"adv/semantics", content("abc"), "the adversary"}};
  return rich;
}

// A double integrator x(k+1) = [[1, 1], [0, 1]] x(k) + [0.5; 1] u(k), x0 = (1, 0), T = 2, states and
// inputs free, the zero linear terminal objective, and one quadratic stage cost for every stage:
// Q = diag(1, 0.5), S = [0; 0.25], R = [2], q = (1, −1), r = (0.5), c = 3. Its identity is pinned, and an
// independent encoder in the Python tests reproduces it.
[[nodiscard]] inline ProblemDefinition stage_cost_problem() {
  model::SystemModel system;
  system.state_dimension = 2;
  system.input_dimension = 1;
  system.dynamics = model::DynamicsCoefficients{{2, 2, {1.0, 1.0, 0.0, 1.0}}, {2, 1, {0.5, 1.0}}, {2, 0, {}},
                                                {0.0, 0.0}};
  ProblemDefinition definition;
  definition.name = "stage costs";
  definition.model = std::make_shared<const model::SystemModel>(std::move(system));
  definition.state_times = {0.0, 1.0, 2.0};
  definition.initial = KnownInitial{{1.0, 0.0}};
  definition.controls = ContinuousControls{{UnconstrainedDomain{1}, UnconstrainedDomain{1}}};
  definition.states = {UnconstrainedDomain{2}, UnconstrainedDomain{2}, UnconstrainedDomain{2}};
  definition.objective = optimization::LinearObjective{{0.0, 0.0}, 0.0};
  definition.stage_cost = optimization::StageCost{optimization::QuadraticStageCost{
      {2, 2, {1.0, 0.0, 0.0, 0.5}}, {2, 1, {0.0, 0.25}}, {1, 1, {2.0}}, {1.0, -1.0}, {0.5}, 3.0}};
  return definition;
}

inline constexpr const char* kStageCostIdentity =
    "qel.problem.v1.sha256:9d9894dcab733dd571bc28e2f9a31a54774bb1a04b95445f562a416234fe7a76";

// Expected canonical bytes, written value by value. Doubles are given by their bit patterns so that the
// expectation does not reuse the encoder's conversion.
class Bytes {
 public:
  Bytes& byte(std::uint8_t value) {
    data_.push_back(value);
    return *this;
  }
  Bytes& u64(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) data_.push_back(static_cast<std::uint8_t>(value >> shift));
    return *this;
  }
  Bytes& f64(std::uint64_t bits) { return u64(bits); }
  Bytes& ascii(std::string_view text) {
    for (char c : text) data_.push_back(static_cast<std::uint8_t>(c));
    return *this;
  }
  Bytes& text(std::string_view text) { return u64(text.size()).ascii(text); }
  // Bytes given as hexadecimal digits, two per byte.
  Bytes& hex(std::string_view digits) {
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
      data_.push_back(static_cast<std::uint8_t>(std::stoul(std::string(digits.substr(i, 2)), nullptr, 16)));
    }
    return *this;
  }
  Bytes& append(const std::vector<std::uint8_t>& bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  [[nodiscard]] std::size_t size() const { return data_.size(); }
  [[nodiscard]] const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
};

// Bit patterns of the doubles the tests use.
inline constexpr std::uint64_t kZero = 0x0000000000000000;
inline constexpr std::uint64_t kHalf = 0x3FE0000000000000;
inline constexpr std::uint64_t kOne = 0x3FF0000000000000;
inline constexpr std::uint64_t kMinusOne = 0xBFF0000000000000;
inline constexpr std::uint64_t kTwo = 0x4000000000000000;
inline constexpr std::uint64_t kMinusTwo = 0xC000000000000000;
inline constexpr std::uint64_t kThree = 0x4008000000000000;
inline constexpr std::uint64_t kFour = 0x4010000000000000;

// Collects the stream; with a budget it refuses the write that would exceed it.
class CaptureSink final : public ByteSink {
 public:
  explicit CaptureSink(std::optional<std::size_t> budget = std::nullopt) : budget_(budget) {}

  std::optional<IdentityLimit> write(std::span<const std::uint8_t> bytes) override {
    ++writes_;
    if (budget_ && bytes.size() > *budget_ - bytes_.size()) return IdentityLimit::hash_bytes;
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return std::nullopt;
  }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  [[nodiscard]] std::size_t writes() const { return writes_; }

 private:
  std::optional<std::size_t> budget_;
  std::vector<std::uint8_t> bytes_;
  std::size_t writes_ = 0;
};

[[nodiscard]] inline std::vector<std::uint8_t> capture_stream(const ProblemDefinition& definition,
                                                              std::span<const ContentBinding> sorted_bindings) {
  CaptureSink sink;
  CanonicalEncoder encoder(sink);
  encode_problem(encoder, definition, sorted_bindings);
  if (encoder.failed()) throw std::runtime_error("capture hit a limit");
  return sink.bytes();
}

}  // namespace qel::problem::test_support
