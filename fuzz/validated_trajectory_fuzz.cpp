// Validated trajectory verification of fuzzed boundary plans against the rational oracle. The input drives
// the generator of qel/testing/boundary_plans.h (problem sizes, data magnitudes, tolerances, where each
// right-hand side and claim lands next to its rounded value); its tail moves plan coordinates by a few units
// in the last place. Every residual's decision must be the oracle's, the check must complete (rounded
// overflow or underflow never stops it) and its counts must be consistent (`compare_with_oracle`);
// anything else aborts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "qel/testing/boundary_plans.h"

namespace {

using namespace qel;

// 64-bit words from the input, then zeros.
struct Words {
  const std::uint8_t* data;
  std::size_t size;
  std::uint64_t next() {
    std::uint64_t word = 0;
    for (int i = 0; i < 8 && size > 0; ++i, ++data, --size) word |= std::uint64_t{*data} << (8 * i);
    return word;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Words words{data, size};
  testing::BoundaryCase c = testing::boundary_case(words);
  // The tail nudges coordinates of the plan: a byte picks the coordinate, the next the direction and steps.
  std::vector<double*> coordinates;
  for (auto& s : c.states) {
    for (double& v : s) coordinates.push_back(&v);
  }
  for (auto& u : c.controls) {
    for (double& v : u) coordinates.push_back(&v);
  }
  for (int moves = 0; moves < 4 && words.size >= 2; ++moves) {
    const std::uint64_t word = words.next();
    double& v = *coordinates[word % coordinates.size()];
    const double toward = (word >> 32) % 2 == 0 ? std::numeric_limits<double>::infinity()
                                                : -std::numeric_limits<double>::infinity();
    for (std::uint64_t step = (word >> 33) % 4; step > 0; --step) {
      const double moved = std::nextafter(v, toward);
      if (std::isfinite(moved)) v = moved;
    }
  }

  const testing::OracleComparison result = testing::compare_with_oracle(c);
  if (result.published && !result.same) std::abort();
  return 0;
}
