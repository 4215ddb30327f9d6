// The system model against its time grid: any authored model gives the validated storage or one
// well-formed finding; accepted storage answers every transition stage and refuses the one past the horizon.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "qel/model/system_model.h"

namespace {

using namespace qel;
using qel::fuzz::Reader;

// Most shapes agree with (n, m, p); rarely one is off by one.
std::size_t dim(Reader& in, std::size_t d) { return in.rarely(24) ? d + 1 : d; }

// Every dim() call is a separate draw, so the state matrix can come out non-square, while the
// other two matrices keep n rows and vary only in their columns.
model::DynamicsCoefficients dynamics(Reader& in, std::size_t n, std::size_t m, std::size_t p) {
  return {in.authored(dim(in, n), dim(in, n)), in.authored(n, dim(in, m)), in.authored(n, dim(in, p)),
          in.numbers(dim(in, n))};
}

// The grid ends at index `horizon`, so a bound of horizon + 1 lets a point fall just past it.
model::SchedulePoint point(Reader& in, std::size_t horizon) {
  return {in.size(horizon + 1), in.enumeration<model::PointKind>(2)};
}

// The matrices share r rows and the noise matrix is exactly r by q; the other column counts and
// the offset length may each be off by one.
model::ObservationCoefficients observation(Reader& in, std::size_t r, std::size_t q, std::size_t n,
                                           std::size_t m, std::size_t p) {
  return {in.authored(r, dim(in, n)), in.authored(r, dim(in, m)), in.authored(r, dim(in, p)), in.authored(r, q),
          in.numbers(dim(in, r))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  model::SystemModel system;
  system.state_dimension = in.size(3);
  system.input_dimension = in.size(2);
  system.external_dimension = in.size(2);
  system.time_domain = in.rarely(16) ? in.enumeration<model::TimeDomain>(2) : model::TimeDomain::discrete;
  const std::size_t n = system.state_dimension, m = system.input_dimension, p = system.external_dimension;

  std::vector<double> times;
  const std::size_t horizon = in.size(4);
  double t = in.number(true);
  // Pushes horizon + 1 times, usually one unit apart: horizon = 2 starting from 0 gives 0, 1, 2. A
  // rare arbitrary number can break the increasing order for the times that follow.
  for (std::size_t k = 0; k <= horizon; ++k) {
    times.push_back(t);
    t = in.rarely(16) ? in.number() : t + 1.0;
  }
  if (in.rarely(32)) times.clear();

  if (in.flag()) {
    system.dynamics = dynamics(in, n, m, p);
  } else {
    std::vector<model::DynamicsCoefficients> stages;
    // A staged model needs one entry per transition; the rare other count may be too short, too
    // long or right by chance.
    const std::size_t count = in.rarely(16) ? in.size(horizon + 1) : horizon;
    for (std::size_t k = 0; k < count; ++k) stages.push_back(dynamics(in, n, m, p));
    system.dynamics = std::move(stages);
  }

  for (std::size_t c = in.size(2); c > 0; --c) {
    model::ObservationChannel channel;
    const std::size_t r = in.size(2), q = in.size(2);
    const std::size_t samples = in.size(3);
    if (in.flag()) {
      channel.coefficients = observation(in, r, q, n, m, p);
    } else {
      std::vector<model::ObservationCoefficients> per_sample;
      // The number of coefficient sets normally equals the number of samples. Rarely it is drawn
      // on its own, so that a mismatch reaches the validator.
      for (std::size_t s = in.rarely(16) ? in.size(4) : samples; s > 0; --s) {
        per_sample.push_back(observation(in, in.rarely(16) ? r + 1 : r, q, n, m, p));
      }
      channel.coefficients = std::move(per_sample);
    }
    for (std::size_t s = 0; s < samples; ++s) {
      model::ObservationSample sample;
      sample.state_stage = in.size(horizon + 1);
      sample.measurement = point(in, horizon);
      sample.availability = point(in, horizon);
      // Left unset otherwise, so samples with and without an input stage both occur.
      if (in.flag()) sample.input_stage = in.size(horizon + 1);
      channel.samples.push_back(sample);
    }
    system.channels.push_back(std::move(channel));
  }

  // `system` is passed on unmoved because its channel count is compared with the storage at the
  // end.
  const auto result = model::validate_system_model(system, times);
  const auto* d = std::get_if<Diagnostic>(&result);
  if (d != nullptr) {
    QEL_FUZZ_REQUIRE(fuzz::well_formed(*d));
    return 0;
  }
  const auto& storage = *std::get<std::shared_ptr<const model::SystemStorage>>(result);
  // An accepted model must report the sizes it was authored with, so a deviating shape cannot have
  // been silently adjusted.
  QEL_FUZZ_REQUIRE(storage.horizon() == horizon && storage.dimensions() == (model::Dimensions{n, m, p}));
  for (std::size_t k = 0; k < horizon; ++k) {
    const auto stage = storage.transition(k);
    const auto* matrices = std::get_if<model::TransitionMatrices>(&stage);
    // The null test comes first, so a refused stage fails the requirement before anything is
    // dereferenced.
    QEL_FUZZ_REQUIRE(matrices != nullptr && matrices->a.rows() == n && matrices->a.cols() == n &&
                     matrices->b.cols() == m && matrices->e.cols() == p && matrices->offset.size() == n);
  }
  // Valid stages run from 0 to horizon - 1. For horizon = 2, stages 0 and 1 answer and stage 2
  // must give a finding; for horizon = 0 the loop is skipped and stage 0 is already refused.
  QEL_FUZZ_REQUIRE(std::holds_alternative<Diagnostic>(storage.transition(horizon)));
  QEL_FUZZ_REQUIRE(storage.channels.size() == system.channels.size());
  return 0;
}
