#include "qel/core/run_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <stop_token>

namespace qel {
namespace {

// A deadline equal to the reading has passed; one nanosecond later has not.
TEST(RunControl, DeadlineEqualToReadingIsReached) {
  const Clock::time_point t = Clock::now();
  EXPECT_TRUE(deadline_reached(t, t));
  EXPECT_TRUE(deadline_reached(t, t + std::chrono::nanoseconds(1)));
  EXPECT_FALSE(deadline_reached(t + std::chrono::nanoseconds(1), t));
}

// An empty token and no deadline never stop an operation.
TEST(RunControl, EmptyTokenAndNoDeadlineContinue) {
  const RunControl control{std::stop_token{}, std::nullopt, 1e-8, 1e-8};
  EXPECT_FALSE(observe(control).has_value());
}

// The stop token is looked at first: with a stop requested and the deadline passed, it is a cancellation.
TEST(RunControl, StopWinsOverPassedDeadline) {
  std::stop_source source;
  RunControl control{source.get_token(), Clock::now() - std::chrono::seconds(1), 1e-8, 1e-8};
  EXPECT_EQ(observe(control), Termination::resource_limit);
  source.request_stop();
  EXPECT_EQ(observe(control), Termination::cancelled);
}

// A stop source that has not requested a stop, with a far deadline, lets the operation continue.
TEST(RunControl, UnrequestedStopAndFutureDeadlineContinue) {
  std::stop_source source;
  const RunControl control{source.get_token(), Clock::now() + std::chrono::hours(1), 1e-8, 1e-8};
  EXPECT_FALSE(observe(control).has_value());
}

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr Clock::time_point kLast = Clock::time_point::max();
constexpr Clock::time_point kFirst = Clock::time_point::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A deadline instant is the exact sum while it stays within the clock's range, and no deadline beyond it;
// the sum never wraps, from any reading (the last one and readings before the epoch included).
TEST(DeadlineAfter, MillisecondsAreExactWithinTheClockAndNoneBeyond) {
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* name;
    std::uint64_t span;
    Clock::time_point now;
    std::optional<Clock::time_point> expected;
  };
  const Case cases[] = {
      {"zero is now", 0, now, now},
      {"one millisecond", 1, now, now + milliseconds(1)},
      {"the largest span from now", kU64Max, now, std::nullopt},
      {"a span whose ticks pass 64 bits", kU64Max / 1000, now, std::nullopt},
      {"reaching the last reading exactly", 1, kLast - milliseconds(1), kLast},
      {"one tick past the last reading", 1, kLast - milliseconds(1) + nanoseconds(1), std::nullopt},
      {"zero at the last reading", 0, kLast, kLast},
      {"from the first reading, past the epoch", 10'000'000'000'000, kFirst,
       kFirst + milliseconds(5'000'000'000'000) + milliseconds(5'000'000'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deadline_after_milliseconds(c.span, c.now), c.expected);
  }
}

// Seconds round up to the clock's next tick; infinity and spans past the clock are no deadline; a negative
// or NaN span is the caller's error.
TEST(DeadlineAfter, SecondsRoundUpAndSaturateToNoDeadline) {
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* name;
    double span;
    Clock::time_point now;
    std::optional<Clock::time_point> expected;
  };
  const Case cases[] = {
      {"zero is now", 0.0, now, now},
      {"negative zero is now", -0.0, now, now},
      {"half a tick rounds up", 0.5e-9, now, now + nanoseconds(1)},
      {"one second", 1.0, now, now + std::chrono::seconds(1)},
      {"infinity", INFINITY, now, std::nullopt},
      {"far beyond the clock", 1e300, now, std::nullopt},
      {"2^64 ticks", 18446744073.709552, now, std::nullopt},
      {"one tick past the last reading", 2e-9, kLast - nanoseconds(1), std::nullopt},
      {"the last reading", 1e-9, kLast - nanoseconds(1), kLast},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deadline_after_seconds(c.span, c.now), c.expected);
  }
  EXPECT_THROW((void)deadline_after_seconds(-1e-300, now), std::invalid_argument);
  EXPECT_THROW((void)deadline_after_seconds(NAN, now), std::invalid_argument);
}

}  // namespace
}  // namespace qel
