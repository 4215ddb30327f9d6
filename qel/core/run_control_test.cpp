#include "qel/core/run_control.h"

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
}  // namespace qel
