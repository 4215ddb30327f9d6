// An exact signed fixed-point integer in units of 2^-2148, wide enough for every binary64 value and every
// product of two binary64 values, with the operations that feed such values into it.
//
// Every finite binary64 value is a multiple of 2^-1074 and every product of two of them a multiple of
// 2^-2148, so sums of products a·x − r are formed here without any rounding. Nothing allocates: callers
// keep one accumulator and one term on the stack. Zero is always stored with sign 0. A reference engine:
// the straightforward form the fast row sign is held to, linked by tests, benchmarks and fuzz harnesses
// only.
#pragma once

#include <array>
#include <cstdint>

namespace qel::numeric {

// Also the form of a term to be added. Bit position t of the magnitude weighs 2^(t − 2148).
struct ExactAccumulator {
  static constexpr int kWords = 128;
  static constexpr std::int64_t kBits = 64 * kWords;  // 8192
  static constexpr std::int64_t kUnitExponent = 2148;

  std::array<std::uint64_t, kWords> magnitude{};  // least significant word first
  std::uint8_t sign = 0;                          // 0 non-negative, 1 negative
};

// Magnitude all zero, sign 0.
void clear(ExactAccumulator& accumulator);

// Sets `term` to the exact product a × b of two binary64 values. False (and `term` cleared) when either
// value is not finite or the product is out of range (a guard only: every finite product fits). A zero
// factor (either sign) gives the zero term with sign 0.
[[nodiscard]] bool product_term(double a, double b, ExactAccumulator& term);

// Sets `term` to the single bit 2^(position − 2148) with the given sign (0 or 1). False (and `term`
// cleared) when position > 8191, position < 0 or sign > 1.
[[nodiscard]] bool bit_term(std::int64_t position, std::uint8_t sign, ExactAccumulator& term);

// accumulator += term, exactly. False when the sum does not fit in 8192 magnitude bits; the accumulator
// is then not meaningful.
[[nodiscard]] bool add_exact(ExactAccumulator& accumulator, const ExactAccumulator& term);

// Every magnitude word is zero (whatever the sign byte).
[[nodiscard]] bool is_zero(const ExactAccumulator& accumulator);
// Not zero and sign 0.
[[nodiscard]] bool is_positive(const ExactAccumulator& accumulator);

// accumulator += r (or −= r when `subtract`), fed bit by bit through `term`: for each set bit k of r's
// significand, lowest first, the bit at e_r + 2148 + k. A zero r (either sign) contributes nothing. False
// when r is not finite (nothing is added), a bit is out of range or a sum does not fit.
[[nodiscard]] bool add_value(ExactAccumulator& accumulator, double r, bool subtract, ExactAccumulator& term);

}  // namespace qel::numeric
