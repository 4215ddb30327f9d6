// The two exact pieces that every exact engine of the library builds on: the decomposition of a binary64
// value into sign, integer significand and the exponent of its lowest bit, and the exact product of two
// such significands.
//
// A value with sign bit s, biased exponent E and 52-bit fraction F is (−1)^s × M × 2^e with M = F and
// e = −1074 when E = 0 (zero and subnormals), and M = F + 2^52 and e = E − 1075 otherwise. Both functions
// are branch-light and never allocate.
#pragma once

#include <bit>
#include <cstdint>

namespace qel::numeric {

static_assert(sizeof(double) == sizeof(std::uint64_t), "binary64 values are decomposed through their bits");

struct Binary64Parts {
  std::uint64_t significand = 0;  // below 2^53; zero exactly for ±0
  std::int32_t exponent = 0;      // exponent of the significand's lowest bit, −1074 … 971
  std::uint8_t sign = 0;          // the sign bit
  bool finite = true;             // false for infinities and NaN (the other fields are then meaningless)
};

[[nodiscard]] constexpr Binary64Parts decompose(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<std::int32_t>((bits >> 52) & 0x7FF);
  Binary64Parts parts;
  parts.sign = static_cast<std::uint8_t>(bits >> 63);
  parts.finite = biased != 0x7FF;
  parts.significand = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0) {
    parts.exponent = -1074;
  } else {
    parts.significand |= std::uint64_t{1} << 52;
    parts.exponent = biased - 1075;
  }
  return parts;
}

// The exact product of two significands below 2^53: at most 106 bits, `high` below 2^42.
struct SignificandProduct {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

[[nodiscard]] constexpr SignificandProduct multiply_significands(std::uint64_t a, std::uint64_t b) {
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(a) * b;
  return {static_cast<std::uint64_t>(product), static_cast<std::uint64_t>(product >> 64)};
}

}  // namespace qel::numeric
