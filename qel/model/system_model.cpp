/*
 * Turns an authored discrete-time model and a grid of state times into shared immutable storage,
 * or returns the diagnostic of the first rule that fails. The time domain and the grid are checked
 * first, then the dynamics, then the channels in authored order. Dynamics and observation
 * coefficients both pass through `validate_indexed`, which hands records to a shape check that
 * also builds the numeric matrices. T + 1 times give horizon T, and the schedule rules compare
 * points by `precedes`, an order finer than clock time. Accessors at the end look up stages, times
 * and zero matrices in what was validated.
 */
#include "qel/model/system_model.h"

#include <cmath>
#include <type_traits>
#include <utility>

#include "qel/core/result.h"

namespace qel::model {
namespace {

constexpr const char* kDynamicsField = "model.dynamics.coefficients";
constexpr const char* kObservationField = "model.observation.coefficients";
// Serves both lists: the required count is the horizon for dynamics and the channel's sample count
// for observations.
constexpr const char* kIndexedCountMessage = "Indexed coefficient count must match its stages or samples";

// Builds one authored matrix; the numeric finding is folded into the caller's coefficient message.
std::optional<numeric::Matrix> build_matrix(const numeric::AuthoredDenseMatrix& authored) {
  auto built = numeric::make_dense_matrix(authored);
  if (!has_value(built)) return std::nullopt;
  return value(std::move(built));
}

std::optional<numeric::Vector> build_vector(const std::vector<double>& values) {
  auto built = numeric::make_vector(values);
  if (!has_value(built)) return std::nullopt;
  return value(std::move(built));
}

bool has_shape(const numeric::AuthoredDenseMatrix& m, std::size_t rows, std::size_t cols) {
  return m.rows == rows && m.cols == cols;
}

// A dynamics matrix whose shape has been checked, dense or CSR. A CSR spelling needs its dense field left
// empty, so that a record never says two things about one matrix.
std::optional<numeric::Matrix> build_dynamics_matrix(const numeric::AuthoredDenseMatrix& dense,
                                                     const std::optional<numeric::CsrMatrix>& sparse) {
  if (!sparse) return build_matrix(dense);
  // The dimensions are tested as well as the values, because a 0 × 3 dense field holds no values
  // yet still states a shape.
  if (dense.rows != 0 || dense.cols != 0 || !dense.values.empty()) return std::nullopt;
  auto built = numeric::make_csr_matrix(*sparse);
  if (!has_value(built)) return std::nullopt;
  return value(std::move(built));
}

// With n = 2, m = 1, p = 0 this wants A 2 × 2, B 2 × 1, E 2 × 0 and two offset values. Shapes are
// settled before any matrix is built, and every cause of failure yields the same diagnostic, so
// the caller learns the field but not which matrix was wrong.
Result<detail::TransitionMatrices> validate_dynamics(const DynamicsCoefficients& record, std::size_t n,
                                                     std::size_t m, std::size_t p) {
  const Diagnostic failure =
      invalid(kDynamicsField, "Expected finite A(n,n), B(n,m), E(n,p), offset(n) with valid storage");
  const auto shape = [](const numeric::AuthoredDenseMatrix& dense, const std::optional<numeric::CsrMatrix>& sparse,
                         std::size_t rows, std::size_t cols) {
    // Rows come first in the pair, so a transposed B is refused unless n equals m.
    return authored_shape(authored_matrix(dense, sparse)) == std::pair<std::size_t, std::size_t>{rows, cols};
  };
  if (!shape(record.a, record.sparse.a, n, n) || !shape(record.b, record.sparse.b, n, m) ||
      !shape(record.e, record.sparse.e, n, p) || record.offset.size() != n) {
    return failure;
  }
  auto a = build_dynamics_matrix(record.a, record.sparse.a);
  if (!a) return failure;
  auto b = build_dynamics_matrix(record.b, record.sparse.b);
  if (!b) return failure;
  auto e = build_dynamics_matrix(record.e, record.sparse.e);
  if (!e) return failure;
  auto offset = build_vector(record.offset);
  if (!offset) return failure;
  return detail::TransitionMatrices{std::move(*a), std::move(*b), std::move(*e), std::move(*offset)};
}

// The record sets its own output dimension r through C, and Du, Dw, F and the offset must follow
// it. Agreement of r and q between records can't be seen here; `validate_channel` checks it
// afterwards.
Result<detail::ObservationMatrices> validate_observation(const ObservationCoefficients& record, std::size_t n,
                                                         std::size_t m, std::size_t p) {
  const Diagnostic failure = invalid(
      kObservationField, "Expected finite C(r,n), Du(r,m), Dw(r,p), F(r,q), offset(r) with valid storage");
  const std::size_t r = record.c.rows;
  // F's column count is the error dimension q and is free.
  if (record.c.cols != n || !has_shape(record.du, r, m) || !has_shape(record.dw, r, p) || record.f.rows != r ||
      record.offset.size() != r) {
    return failure;
  }
  auto c = build_matrix(record.c);
  if (!c) return failure;
  auto du = build_matrix(record.du);
  if (!du) return failure;
  auto dw = build_matrix(record.dw);
  if (!dw) return failure;
  auto f = build_matrix(record.f);
  if (!f) return failure;
  auto offset = build_vector(record.offset);
  if (!offset) return failure;
  return detail::ObservationMatrices{std::move(*c), std::move(*du), std::move(*dw), std::move(*f),
                                     std::move(*offset)};
}

// The record type that a check of an authored record yields on success.
template <class T>
struct ValidatedOf;
// The primary template stays undefined, so a check that returns anything but a `Result` fails to
// compile.
template <class T>
struct ValidatedOf<Result<T>> {
  using type = T;
};

// The shared rule for coefficient lists: tag 0 checks its single record; tag 1 must hold exactly `count`
// records, a rule checked before any record is looked at, and then stops at its first failing record.
template <class Authored, class Check>
auto validate_indexed(const std::variant<Authored, std::vector<Authored>>& coefficients, std::size_t count,
                           const char* field, const Check& check) {
  using Validated = typename ValidatedOf<std::invoke_result_t<const Check&, const Authored&>>::type;
  using Indexed = std::variant<Validated, std::vector<Validated>>;
  using Out = Result<Indexed>;
  // A single record is checked whatever `count` is, so it must be well formed even when the
  // horizon is 0 or the channel has no samples.
  if (const auto* single = std::get_if<Authored>(&coefficients)) {
    auto checked = check(*single);
    if (!has_value(checked)) return Out{diagnostic(std::move(checked))};
    return Out{Indexed{std::in_place_type<Validated>, value(std::move(checked))}};
  }
  const auto& entries = std::get<std::vector<Authored>>(coefficients);
  // A count of 0 accepts an empty list and yields an empty validated list.
  if (entries.size() != count) {
    return Out{invalid(field, kIndexedCountMessage)};
  }
  std::vector<Validated> validated;
  validated.reserve(entries.size());
  for (const auto& entry : entries) {
    auto checked = check(entry);
    // The record's diagnostic is passed on as it is, without the index of the failing entry.
    if (!has_value(checked)) return Out{diagnostic(std::move(checked))};
    validated.push_back(value(std::move(checked)));
  }
  return Out{Indexed{std::in_place_type<std::vector<Validated>>, std::move(validated)}};
}

// For horizon 3, state phases exist at stages 0 to 3 but input phases only at 0 to 2, since no
// transition leaves the last state.
bool on_grid(const SchedulePoint& point, std::size_t horizon) {
  return (point.kind == PointKind::state_phase && point.stage <= horizon) ||
         (point.kind == PointKind::input_phase && point.stage < horizon);
}

// The earliest point at which x[j] exists: the end of transition j - 1, or the initial instant for x[0].
SchedulePoint release_point(std::size_t state_stage) {
  // x[3] is released at the input phase of stage 2, which comes before the state phase of stage 3,
  // so a measurement may read the new state at the end of the transition that produces it.
  if (state_stage == 0) return SchedulePoint{0, PointKind::state_phase};
  return SchedulePoint{state_stage - 1, PointKind::input_phase};
}

bool has_zero_feedthrough(const detail::ObservationMatrices& matrices) {
  return is_zero(matrices.du) && is_zero(matrices.dw);
}

Result<detail::ChannelStorage> validate_channel(const ObservationChannel& channel, std::size_t n, std::size_t m,
                                                std::size_t p, std::span<const double> times) {
  // Needs at least one time, or the subtraction wraps around; `validate_system_model` refuses an
  // empty grid before it gets here.
  const std::size_t horizon = times.size() - 1;
  QEL_ASSIGN_OR_RETURN(auto matrices, validate_indexed(channel.coefficients, channel.samples.size(),
                                                      kObservationField, [&](const ObservationCoefficients& record) {
                                                        return validate_observation(record, n, m, p);
                                                      }));

  using PerSample = std::vector<detail::ObservationMatrices>;
  // Each record passed with its own r and q, so a list could still mix sizes. The emptiness test
  // guards `front()` for a channel without samples.
  if (const auto* per_sample = std::get_if<PerSample>(&matrices); per_sample && !per_sample->empty()) {
    const std::size_t r = per_sample->front().c.rows();
    const std::size_t q = per_sample->front().f.cols();
    for (const auto& entry : *per_sample) {
      if (entry.c.rows() != r || entry.f.cols() != q) {
        return invalid(kObservationField, "Channel output and error dimensions must be constant across samples");
      }
    }
  }

  // The single record of tag 0 serves every sample, so its feedthrough test is made at most once.
  std::optional<bool> single_is_zero;
  std::vector<detail::ScheduledSample> samples;
  samples.reserve(channel.samples.size());
  for (std::size_t i = 0; i < channel.samples.size(); ++i) {
    const ObservationSample& sample = channel.samples[i];
    // These range tests must come before the rest of the loop: they keep
    // `times[sample.state_stage]` in bounds and ensure that `point_time` has a value when it is
    // dereferenced below.
    if (sample.state_stage > horizon || !on_grid(sample.measurement, horizon) ||
        !on_grid(sample.availability, horizon) || (sample.input_stage && *sample.input_stage >= horizon)) {
      return invalid("model.observation.schedule", "State/input stages or event phases are outside this grid");
    }
    // `precedes` is strict, so coinciding points pass. A sample of x[2] may be measured at the
    // input phase of stage 1, but not at the state phase of stage 1. One that declares input stage
    // 2 can't be measured at the state phase of stage 2, only from that stage's input phase on.
    if (precedes(sample.measurement, release_point(sample.state_stage)) ||
        precedes(sample.availability, sample.measurement) ||
        (sample.input_stage &&
         precedes(sample.measurement, SchedulePoint{*sample.input_stage, PointKind::input_phase}))) {
      return invalid("model.observation.causality",
                     "Measurement must follow source release and availability must follow measurement");
    }
    // Du and Dw may be nonzero only when the sample names the stage whose inputs they act on. A
    // sample that does name one skips this test.
    if (!sample.input_stage) {
      bool zero = false;
      if (const auto* single = std::get_if<detail::ObservationMatrices>(&matrices)) {
        if (!single_is_zero) single_is_zero = has_zero_feedthrough(*single);
        zero = *single_is_zero;
      } else {
        // Index i is in range because `validate_indexed` required exactly one record per sample.
        zero = has_zero_feedthrough(std::get<PerSample>(matrices)[i]);
      }
      if (!zero) {
        return invalid(kObservationField, "Feedthrough without a declared input stage must be zero");
      }
    }
    samples.push_back(detail::ScheduledSample{sample.state_stage, sample.measurement, sample.availability,
                                              sample.input_stage, times[sample.state_stage],
                                              *point_time(sample.measurement, times),
                                              *point_time(sample.availability, times)});
  }
  // The matrices are moved out only here, since the loop above still reads them for the
  // feedthrough test.
  return detail::ChannelStorage{std::move(matrices), std::move(samples)};
}

}  // namespace

namespace detail {

// Returns a copy of the matrices, while `stage_transition` lends a pointer into this storage that
// lasts no longer than the storage does.
Result<TransitionMatrices> SystemStorage::transition(std::size_t k) const {
  if (const TransitionMatrices* stage = stage_transition(k)) return *stage;
  return invalid("model.stage", "Expected a transition stage in [0,T)");
}

const TransitionMatrices* SystemStorage::stage_transition(std::size_t k) const noexcept {
  // Tested before the tag is looked at, because a single record would otherwise answer for stages
  // past the horizon.
  if (k >= horizon()) return nullptr;
  if (const auto* single = std::get_if<TransitionMatrices>(&dynamics)) return single;
  const auto* stages = std::get_if<std::vector<TransitionMatrices>>(&dynamics);
  return stages != nullptr && k < stages->size() ? &(*stages)[k] : nullptr;
}

}  // namespace detail

Result<std::shared_ptr<const detail::SystemStorage>> validate_system_model(const SystemModel& model,
                                                                           std::span<const double> state_times) {
  if (model.time_domain != TimeDomain::discrete) {
    // The only finding here with severity `unsupported`: the model may be well formed, but this
    // code does not discretize.
    return make_diagnostic(Severity::unsupported, "model.time_domain",
                           "Only supplied discrete-time transitions are supported; no discretization is performed");
  }
  if (state_times.empty()) {
    return invalid("model.times", "Expected at least one finite state time");
  }
  for (std::size_t i = 0; i < state_times.size(); ++i) {
    // Equal neighbours are refused too: times 0, 1, 1 fail at the third entry.
    if (!std::isfinite(state_times[i]) || (i > 0 && !(state_times[i] > state_times[i - 1]))) {
      return invalid("model.times", "State times must be finite and strictly increasing");
    }
  }
  // A single time gives horizon 0, a model with an initial state and no transitions; a dynamics
  // list must then be empty.
  const std::size_t horizon = state_times.size() - 1;
  const std::size_t n = model.state_dimension;
  const std::size_t m = model.input_dimension;
  const std::size_t p = model.external_dimension;

  QEL_ASSIGN_OR_RETURN(auto dynamics, validate_indexed(model.dynamics, horizon, kDynamicsField,
                                                      [&](const DynamicsCoefficients& record) {
                                                        return validate_dynamics(record, n, m, p);
                                                      }));

  std::vector<detail::ChannelStorage> channels;
  channels.reserve(model.channels.size());
  for (const auto& channel : model.channels) {
    QEL_ASSIGN_OR_RETURN(detail::ChannelStorage validated, validate_channel(channel, n, m, p, state_times));
    channels.push_back(std::move(validated));
  }

  // The times are copied, so the caller's span need not outlive the model.
  return std::make_shared<const detail::SystemStorage>(detail::SystemStorage{
      n, m, p, std::vector<double>(state_times.begin(), state_times.end()),
      std::move(dynamics), std::move(channels)});
}

// A strict order by stage, then state phase before input phase: (1, state), (1, input), (2,
// state). Equal points precede each other in neither direction.
bool precedes(const SchedulePoint& a, const SchedulePoint& b) {
  if (a.stage != b.stage) return a.stage < b.stage;
  return a.kind == PointKind::state_phase && b.kind == PointKind::input_phase;
}

std::optional<double> point_time(const SchedulePoint& point, std::span<const double> times) {
  if (times.empty() || !on_grid(point, times.size() - 1)) return std::nullopt;
  // An input phase is stamped with the end of its transition. With times 0, 0.5, 2, the state
  // phase of stage 1 is at 0.5 and its input phase at 2, the same time as the state phase of stage
  // 2, although `precedes` still tells those two apart.
  return point.kind == PointKind::state_phase ? times[point.stage] : times[point.stage + 1];
}

// The test is exact, with no tolerance: 1e-300 counts as nonzero and -0.0 as zero. A matrix
// without coefficients, such as r × 0, is zero.
bool is_zero(const numeric::Matrix& matrix) {
  const numeric::MatrixView view = matrix.view();
  if (const auto* dense = std::get_if<numeric::DenseView>(&view)) {
    // Only addressed coefficients count; gaps between them belong to no coefficient.
    for (std::size_t i = 0; i < dense->rows; ++i) {
      for (std::size_t j = 0; j < dense->cols; ++j) {
        if (matrix.coefficient(i, j) != 0.0) return false;
      }
    }
    return true;
  }
  // Entries that CSR does not store are zero by definition, so the stored values suffice, and
  // explicitly stored zeros do no harm.
  for (const double value : std::get<numeric::CsrView>(view).values) {
    if (value != 0.0) return false;
  }
  return true;
}

}  // namespace qel::model
