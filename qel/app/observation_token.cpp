#include "qel/app/observation_token.h"

#include <bit>

namespace qel::app {
namespace {

// Sign-extends a 32-bit code to 64 bits before any shift or multiply, so that nothing overflows in 32 bits.
template <class Code>
std::uint64_t widen(Code code) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(code)));
}

}  // namespace

std::uint64_t observation_mix(const plan::ReachablePlanResult& result) {
  std::uint64_t mix = (widen(result.membership) * kTokenStep) ^ (widen(result.termination) << 24);
  if (result.achievable_value) {
    mix ^= std::bit_cast<std::uint64_t>(*result.achievable_value);
  }
  if (result.trajectory) {
    const auto& report = *result.trajectory;
    mix ^= (((widen(report.objective) << 16) ^ widen(report.feasibility)) << 16) ^
           static_cast<std::uint64_t>(report.residuals.size());
  }
  return mix;
}

}  // namespace qel::app
