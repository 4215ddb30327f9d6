#include "qel/core/run_control.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace qel {
namespace {

using Rep = Clock::rep;
static_assert(std::numeric_limits<Rep>::is_signed && std::numeric_limits<Rep>::digits <= 64);

// The ticks left before the clock's last reading; 0 when `now` is past it (it cannot be, but the
// arithmetic must not wrap either way).
std::uint64_t ticks_left(Clock::time_point now) {
  const Rep count = now.time_since_epoch().count();
  const Rep max = Clock::time_point::max().time_since_epoch().count();
  if (count >= max) return 0;
  // max − count fits an unsigned 64-bit value even when count is negative.
  return static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(count);
}

std::optional<Clock::time_point> after_ticks(std::uint64_t ticks, Clock::time_point now) {
  if (ticks > ticks_left(now)) return std::nullopt;
  // Summed in unsigned arithmetic, where it cannot overflow; the sum is a reading within the clock's range,
  // and the conversion back to the signed count is exact (modular) for such a value.
  const std::uint64_t sum = static_cast<std::uint64_t>(now.time_since_epoch().count()) + ticks;
  return Clock::time_point(Clock::duration(static_cast<Rep>(sum)));
}

}  // namespace

std::optional<Clock::time_point> deadline_after_milliseconds(std::uint64_t milliseconds, Clock::time_point now) {
  using Ratio = std::ratio_divide<std::milli, Clock::period>;  // ticks per millisecond
  static_assert(Ratio::den == 1, "the clock ticks at least once a millisecond");
  constexpr auto kTicksPerMillisecond = static_cast<std::uint64_t>(Ratio::num);
  if (milliseconds > std::numeric_limits<std::uint64_t>::max() / kTicksPerMillisecond) return std::nullopt;
  return after_ticks(milliseconds * kTicksPerMillisecond, now);
}

std::optional<Clock::time_point> deadline_after_seconds(double seconds, Clock::time_point now) {
  if (!(seconds >= 0.0)) throw std::invalid_argument("a deadline span must be at least 0 seconds");
  const double ticks =
      std::ceil(seconds * static_cast<double>(Clock::period::den) / static_cast<double>(Clock::period::num));
  // 2^64 is exact in binary64; every double below it converts to an unsigned 64-bit value without overflow.
  if (!(ticks < 18446744073709551616.0)) return std::nullopt;
  return after_ticks(static_cast<std::uint64_t>(ticks), now);
}

std::optional<Termination> observe(const RunControl& control) {
  if (control.stop.stop_requested()) {
    return Termination::cancelled;
  }
  if (control.deadline && deadline_reached(*control.deadline, Clock::now())) {
    return Termination::resource_limit;
  }
  return std::nullopt;
}

}  // namespace qel
