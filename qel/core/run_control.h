// RunControl: how a long operation is steered — a stop token, an optional deadline, and the two
// tolerances of residual checks (tolerance = absolute + relative × scale).
//
// Observing a run control looks at the stop token first and only then at the deadline, so a requested
// stop always reads as a cancellation, even when the deadline has passed too. A deadline equal to the
// clock reading has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "qel/core/status.h"
#include "qel/core/stop_token.h"

namespace qel {

// The monotonic clock of deadlines and round timing (steady: never adjusted, nanosecond readings).
using Clock = std::chrono::steady_clock;

struct RunControl {
  StopToken stop;                            // an empty token never requests a stop (std::stop_token)
  std::optional<Clock::time_point> deadline; // absent: no deadline
  double absolute_tolerance = 0.0;
  double relative_tolerance = 0.0;
};

// True when a deadline counts as reached at this clock reading (reading ≥ deadline).
[[nodiscard]] constexpr bool deadline_reached(Clock::time_point deadline, Clock::time_point reading) {
  return reading >= deadline;
}

// The deadline `milliseconds` after `now`, or nullopt when that instant lies beyond the clock's range: a
// deadline the clock can never reach is no deadline at all. Never overflows, whatever the span.
[[nodiscard]] std::optional<Clock::time_point> deadline_after_milliseconds(std::uint64_t milliseconds,
                                                                           Clock::time_point now = Clock::now());

// The deadline `seconds` after `now`, rounded up to the clock's next tick, or nullopt when that instant lies
// beyond the clock's range (+infinity included). `seconds` must be at least 0 and not NaN; otherwise throws
// std::invalid_argument.
[[nodiscard]] std::optional<Clock::time_point> deadline_after_seconds(double seconds,
                                                                      Clock::time_point now = Clock::now());

// Termination::cancelled when a stop was requested; else Termination::resource_limit when the deadline is
// present and reached (the clock is read only then); else nullopt: the operation continues.
[[nodiscard]] std::optional<Termination> observe(const RunControl& control);

}  // namespace qel
