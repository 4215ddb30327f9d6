// The observation token of a round: a 64-bit digest of every call's result, so that the compiler cannot drop
// the measured calls and a consumer can tell rounds with different results apart.
#pragma once

#include <cstdint>

#include "qel/plan/reachable_plan.h"

namespace qel::app {

inline constexpr std::uint64_t kTokenStep = 0x9E3779B97F4A7C15ULL;

// The mix of one result: (membership × step) XOR (termination << 24), then the achievable value's bit pattern
// and ((((objective << 16) XOR feasibility) << 16) XOR residual count) of the report when present. Every
// 32-bit code is sign-extended to 64 bits first, and all arithmetic wraps modulo 2^64.
[[nodiscard]] std::uint64_t observation_mix(const plan::ReachablePlanResult& result);

}  // namespace qel::app
