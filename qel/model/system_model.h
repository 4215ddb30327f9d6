// The linear discrete-time system model: authored records, their validation against a time grid, and the
// validated immutable storage that later operations read stage by stage.
//
// Transition stage k (0 <= k < T) maps x[k+1] = A_k x[k] + B_k u[k] + E_k w[k] + offset_k; an observation
// sample yields y = C x + Du u + Dw w + F v + offset. The library never discretises: only supplied
// discrete-time transitions are accepted.
//
// validate_system_model checks in a fixed order and returns either a shared immutable SystemStorage or
// exactly one Diagnostic for the first failed rule. It never throws for bad input (memory exhaustion
// propagates), never changes the authored model, and never reads outside the authored sequences, whatever
// sizes they declare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/numeric/matrix.h"

namespace qel::model {

enum class TimeDomain : std::int32_t {
  discrete = 0,    // transitions are supplied stage by stage
  continuous = 1,  // a differential equation; never accepted, since nothing is discretised
};

// The phase of a schedule point. Points order by stage, and at equal stage the state phase comes first.
enum class PointKind : std::int32_t {
  state_phase = 0,  // the instant of state stage `stage`, 0 <= stage <= T
  input_phase = 1,  // the end of transition `stage`, 0 <= stage < T
};

struct SchedulePoint {
  std::size_t stage = 0;
  PointKind kind = PointKind::state_phase;

  friend bool operator==(const SchedulePoint&, const SchedulePoint&) = default;
};

// Compressed sparse row spellings of a transition stage's A, B and E. A present one is that matrix, stored
// and verified as CSR (only its stored entries are multiplied); the dense field of the same name must then be
// left empty (0 x 0, no values).
struct SparseDynamics {
  std::optional<numeric::CsrMatrix> a;
  std::optional<numeric::CsrMatrix> b;
  std::optional<numeric::CsrMatrix> e;
};

// Coefficients of one transition stage: A (n x n), B (n x m), E (n x p), offset (n), each matrix dense or,
// through `sparse`, compressed sparse rows.
struct DynamicsCoefficients {
  numeric::AuthoredDenseMatrix a;
  numeric::AuthoredDenseMatrix b;
  numeric::AuthoredDenseMatrix e;
  std::vector<double> offset;
  SparseDynamics sparse = {};
};

// One of A, B, E as a record gives it: its CSR spelling when present, else the dense field.
using AuthoredMatrixRef = std::variant<const numeric::AuthoredDenseMatrix*, const numeric::CsrMatrix*>;
[[nodiscard]] inline AuthoredMatrixRef authored_matrix(const numeric::AuthoredDenseMatrix& dense,
                                                       const std::optional<numeric::CsrMatrix>& sparse) {
  if (sparse) return &*sparse;
  return &dense;
}
// Its row and column counts.
[[nodiscard]] inline std::pair<std::size_t, std::size_t> authored_shape(AuthoredMatrixRef matrix) {
  return std::visit([](const auto* m) { return std::pair<std::size_t, std::size_t>{m->rows, m->cols}; }, matrix);
}

// Tag 0: one record for every stage. Tag 1: one record per transition stage, exactly T of them.
using DynamicsSpecification = std::variant<DynamicsCoefficients, std::vector<DynamicsCoefficients>>;

static_assert(std::is_same_v<std::variant_alternative_t<0, DynamicsSpecification>, DynamicsCoefficients>);
static_assert(std::is_same_v<std::variant_alternative_t<1, DynamicsSpecification>, std::vector<DynamicsCoefficients>>);

// Coefficients of one observation: C (r x n), Du (r x m), Dw (r x p), F (r x q), offset (r), where r is the
// row count of C and q the column count of F.
struct ObservationCoefficients {
  numeric::AuthoredDenseMatrix c;
  numeric::AuthoredDenseMatrix du;
  numeric::AuthoredDenseMatrix dw;
  numeric::AuthoredDenseMatrix f;
  std::vector<double> offset;
};

// Tag 0: one record for every sample. Tag 1: one record per sample.
using ObservationSpecification = std::variant<ObservationCoefficients, std::vector<ObservationCoefficients>>;

static_assert(std::is_same_v<std::variant_alternative_t<0, ObservationSpecification>, ObservationCoefficients>);
static_assert(
    std::is_same_v<std::variant_alternative_t<1, ObservationSpecification>, std::vector<ObservationCoefficients>>);

struct ObservationSample {
  std::size_t state_stage = 0;  // the sample measures x[state_stage]
  SchedulePoint measurement;    // when the measurement is taken
  SchedulePoint availability;   // when its result becomes available
  std::optional<std::size_t> input_stage;  // the stage of the input that feeds through, if any
};

struct ObservationChannel {
  ObservationSpecification coefficients;
  std::vector<ObservationSample> samples;  // the channel's measurement schedule
};

// What the caller authors and shares read-only.
struct SystemModel {
  std::size_t state_dimension = 0;     // n
  std::size_t input_dimension = 0;     // m
  std::size_t external_dimension = 0;  // p
  TimeDomain time_domain = TimeDomain::discrete;
  DynamicsSpecification dynamics;
  std::vector<ObservationChannel> channels;  // possibly empty
};

struct Dimensions {
  std::size_t state = 0;     // n
  std::size_t input = 0;     // m
  std::size_t external = 0;  // p

  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

namespace detail {

// Validated coefficients of one transition stage, as shared handles.
struct TransitionMatrices {
  numeric::Matrix a;
  numeric::Matrix b;
  numeric::Matrix e;
  numeric::Vector offset;
};

struct ObservationMatrices {
  numeric::Matrix c;
  numeric::Matrix du;
  numeric::Matrix dw;
  numeric::Matrix f;
  numeric::Vector offset;
};

// An authored sample together with the times of its state stage and of its two schedule points.
struct ScheduledSample {
  std::size_t state_stage = 0;
  SchedulePoint measurement;
  SchedulePoint availability;
  std::optional<std::size_t> input_stage;
  double state_time = 0.0;
  double measurement_time = 0.0;
  double availability_time = 0.0;
};

struct ChannelStorage {
  // Tag 0: one record for every sample; tag 1: one per sample, all with the same output and error dimensions.
  std::variant<ObservationMatrices, std::vector<ObservationMatrices>> coefficients;
  std::vector<ScheduledSample> samples;
};

// A validated model. Created complete by validate_system_model and never changed; `times` holds T + 1
// finite, strictly increasing values and tag 1 dynamics hold exactly T records.
struct SystemStorage {
  std::size_t state_dimension = 0;
  std::size_t input_dimension = 0;
  std::size_t external_dimension = 0;
  std::vector<double> times;
  std::variant<TransitionMatrices, std::vector<TransitionMatrices>> dynamics;
  std::vector<ChannelStorage> channels;

  // (n, m, p).
  [[nodiscard]] Dimensions dimensions() const { return {state_dimension, input_dimension, external_dimension}; }
  // T, the number of state times minus one.
  [[nodiscard]] std::size_t horizon() const { return times.size() - 1; }
  // The matrices of transition stage k, sharing the stored handles: the single record for time-invariant
  // dynamics, entry k otherwise. For k >= T: 0, "model.stage", "Expected a transition stage in [0,T)".
  [[nodiscard]] Result<TransitionMatrices> transition(std::size_t k) const;
  // The stored record that `transition(k)` copies, read in place (no handle is copied, so no reference
  // count changes); null for k >= T.
  [[nodiscard]] const TransitionMatrices* stage_transition(std::size_t k) const noexcept;
};

}  // namespace detail

// The validated model and its stage records, under the names callers write.
using detail::SystemStorage;
using detail::TransitionMatrices;

// Validates the model against the state times (copied into the storage). Order of findings: time domain
// (severity 1 for any value other than discrete), presence of state times, finite and strictly increasing
// times, the dynamics, then each channel in order (its coefficients, constant output and error dimensions,
// then sample by sample the grid, causality and zero feedthrough rules). Returns the first finding only.
[[nodiscard]] Result<std::shared_ptr<const detail::SystemStorage>> validate_system_model(
    const SystemModel& model, std::span<const double> state_times);

// True when a comes before b: by stage, and at equal stage a state phase before an input phase.
[[nodiscard]] bool precedes(const SchedulePoint& a, const SchedulePoint& b);

// times[stage] for a state phase and times[stage + 1] for an input phase; empty when the point does not lie
// on the grid of these times (with T = times.size() - 1: a state phase needs stage <= T, an input phase
// stage < T, and no other kind exists).
[[nodiscard]] std::optional<double> point_time(const SchedulePoint& point, std::span<const double> times);

// True when every coefficient of the matrix is exactly 0.0 (negative zero included); an empty matrix is zero.
[[nodiscard]] bool is_zero(const numeric::Matrix& matrix);

}  // namespace qel::model
