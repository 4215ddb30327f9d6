#include "qel/reference/dyadic_accumulator.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qel/testing/gmp.h"

namespace qel::lp {
namespace {

constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();
constexpr double kMax = std::numeric_limits<double>::max();

using qel::testing::Mpz;

// value × 2^1074, an exact integer for every finite binary64 value, built from its bits.
void set_units_1074(mpz_t out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<long>((bits >> 52) & 0x7ff);
  std::uint64_t significand = bits & ((std::uint64_t{1} << 52) - 1);
  long shift = 0;
  if (biased != 0) {
    significand |= std::uint64_t{1} << 52;
    shift = biased - 1;
  }
  mpz_set_ui(out, static_cast<unsigned long>(significand));
  mpz_mul_2exp(out, out, static_cast<mp_bitcnt_t>(shift));
  if (bits >> 63) mpz_neg(out, out);
}

// out += sign × a × b in units of 2^-2148.
void add_product(mpz_t out, double a, double b, bool negate) {
  Mpz ua, ub;
  set_units_1074(ua.get(), a);
  set_units_1074(ub.get(), b);
  mpz_mul(ua.get(), ua.get(), ub.get());
  if (negate) {
    mpz_sub(out, out, ua.get());
  } else {
    mpz_add(out, out, ua.get());
  }
}

void set_from_limbs(mpz_t out, std::span<const std::uint32_t> limbs) {
  mpz_import(out, limbs.size(), -1, sizeof(std::uint32_t), 0, 0, limbs.data());
}

// The accumulator holds exactly `expected` units and no leading zero limb.
void expect_value(const DyadicAccumulator& accumulator, const mpz_t expected) {
  Mpz actual;
  set_from_limbs(actual.get(), accumulator.limbs());
  EXPECT_EQ(mpz_cmp(actual.get(), expected), 0) << "value differs";
  if (!accumulator.limbs().empty()) {
    EXPECT_NE(accumulator.limbs().back(), 0u) << "leading zero limb";
  }
  const std::size_t bits = mpz_sgn(expected) == 0 ? 0 : mpz_sizeinbase(expected, 2);
  EXPECT_EQ(accumulator.limbs().size(), (bits + 31) / 32) << "more limbs than the value needs";
}

std::uint64_t test_seed() {
  if (const char* text = std::getenv("QEL_TEST_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

// A finite double drawn to cover zeros, subnormals, extreme exponents and all-ones significands.
double random_double(std::mt19937_64& rng) {
  const std::uint64_t sign = rng() & 1;
  std::uint64_t biased = rng() % 2047;
  std::uint64_t fraction = rng() & ((std::uint64_t{1} << 52) - 1);
  switch (rng() % 8) {
    case 0: biased = 0; break;                                       // subnormal (or zero)
    case 1: fraction = 0; break;                                     // power of two
    case 2: fraction = (std::uint64_t{1} << 52) - 1; break;          // all-ones significand
    case 3: biased = rng() % 2 == 0 ? 2046 : 1; break;               // extreme normal exponents
    case 4: biased = 1023 + rng() % 8; break;                        // ordinary magnitudes
    default: break;
  }
  return std::bit_cast<double>((sign << 63) | (biased << 52) | fraction);
}

// A single exact product lands at the right bits and needs only the limbs it reaches.
TEST(DyadicAccumulator, SingleProductsAgainstOracle) {
  struct Case {
    const char* name;
    double a;
    double b;
    std::size_t limbs;
  };
  const Case cases[] = {
      {"one times one is bit 2148", 1.0, 1.0, 68},
      {"smallest subnormals meet at bit 0", kMinSubnormal, kMinSubnormal, 1},
      {"largest values reach bit 4195", kMax, kMax, 132},
      {"negative factors add their magnitude", -3.0, 0.75, 68},
      {"subnormal times largest", 1e-320, kMax, 66},
      {"tenth times ten is not one", 0.1, 10.0, 68},
      {"negative zero adds nothing", -0.0, 5.0, 0},
      {"zero adds nothing even beside the largest value", kMax, 0.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DyadicAccumulator accumulator;
    accumulator.add_product_magnitude(c.a, c.b);
    Mpz expected;
    add_product(expected.get(), std::fabs(c.a), std::fabs(c.b), false);
    expect_value(accumulator, expected.get());
    EXPECT_EQ(accumulator.limbs().size(), c.limbs);
    EXPECT_EQ(accumulator.is_zero(), c.limbs == 0);
  }
}

// Long sums keep every bit, including carries that ripple through every limb and add a new one.
TEST(DyadicAccumulator, SumsAgainstOracleWithCarries) {
  // Σ (2^53 − 1) · 2^(53k) for k < 76 is 2^4028 − 1; one unit more carries through all 126 limbs.
  DyadicAccumulator ones;
  Mpz expected;
  for (int k = 0; k < 76; ++k) {
    const int total = 53 * k - DyadicAccumulator::kUnitExponent;  // exponent of the product's lowest bit
    const int b_exponent = std::min(1023, total + 1074);
    const double a = std::ldexp(9007199254740991.0, total - b_exponent);
    const double b = std::ldexp(1.0, b_exponent);
    ones.add_product_magnitude(a, b);
    add_product(expected.get(), a, b, false);
  }
  expect_value(ones, expected.get());
  EXPECT_EQ(ones.limbs().size(), 126u);
  ones.add_product_magnitude(kMinSubnormal, kMinSubnormal);
  mpz_add_ui(expected.get(), expected.get(), 1);
  expect_value(ones, expected.get());
  ASSERT_EQ(ones.limbs().size(), 126u);
  EXPECT_EQ(ones.limbs().back(), 1u << 28);

  const std::uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int trial = 0; trial < 300; ++trial) {
    DyadicAccumulator accumulator;
    Mpz sum;
    const int count = 1 + static_cast<int>(rng() % 64);
    for (int i = 0; i < count; ++i) {
      const double a = random_double(rng);
      const double b = random_double(rng);
      accumulator.add_product_magnitude(a, b);
      add_product(sum.get(), std::fabs(a), std::fabs(b), false);
    }
    SCOPED_TRACE("trial " + std::to_string(trial));
    expect_value(accumulator, sum.get());
  }
}

// Comparison is numeric: leading zero limbs do not count and the most significant limb decides first,
// which is not how a vector of limbs orders itself.
TEST(DyadicAccumulator, ComparesNumericallyNotAsLimbSequences) {
  using Limbs = std::vector<std::uint32_t>;
  struct Case {
    const char* name;
    Limbs a;
    Limbs b;
    std::strong_ordering expected;
  };
  const Case cases[] = {
      {"empty equals zero limbs", {}, {0, 0}, std::strong_ordering::equal},
      {"leading zeros ignored", {3, 4}, {3, 4, 0, 0}, std::strong_ordering::equal},
      {"high limb decides before low limb", {0xffffffffu, 1}, {0, 2}, std::strong_ordering::less},
      {"more significant limbs is larger", {5}, {0, 1}, std::strong_ordering::less},
      {"longer storage with leading zeros can be smaller", {9, 9, 6, 0, 0}, {0, 0, 7}, std::strong_ordering::less},
      {"equal high limbs, low limb decides", {2, 7, 7}, {1, 7, 7}, std::strong_ordering::greater},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = DyadicAccumulator::from_limbs(c.a);
    const auto b = DyadicAccumulator::from_limbs(c.b);
    EXPECT_EQ(a <=> b, c.expected);
    EXPECT_EQ(b <=> a, 0 <=> c.expected);  // the reversed ordering
    EXPECT_EQ(a == b, c.expected == std::strong_ordering::equal);
  }
  EXPECT_TRUE(DyadicAccumulator::from_limbs({0, 0, 0}).is_zero());
}

// The sign of a signed exact sum matches the oracle, including exact cancellation and one-unit margins.
TEST(SignedDyadic, SignAgainstOracle) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    SignedDyadic sum;
    Mpz oracle;
    std::vector<std::pair<double, double>> terms;
    const int count = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < count; ++i) {
      const double a = random_double(rng);
      const double b = random_double(rng);
      const bool negate = rng() % 2 == 0;
      sum.add_product(a, b, negate);
      add_product(oracle.get(), a, b, negate);
      terms.emplace_back(a, b);
    }
    // Half of the trials cancel every term again, some leaving one smallest unit either way.
    if (trial % 2 == 0) {
      for (const auto& [a, b] : terms) {
        sum.add_product(b, a, mpz_sgn(oracle.get()) >= 0);
        add_product(oracle.get(), b, a, mpz_sgn(oracle.get()) >= 0);
      }
      if (trial % 3 != 0) {
        const bool negate = trial % 4 == 0;
        sum.add_product(kMinSubnormal, -kMinSubnormal, negate);
        add_product(oracle.get(), kMinSubnormal, -kMinSubnormal, negate);
      }
    }
    EXPECT_EQ(sum.sign(), mpz_sgn(oracle.get()) <=> 0);
  }
}

// Non-finite factors are a caller's error and never reach the limbs.
TEST(DyadicAccumulator, RefusesNonFiniteFactors) {
  DyadicAccumulator accumulator;
  EXPECT_THROW(accumulator.add_product_magnitude(std::numeric_limits<double>::infinity(), 0.0),
               std::invalid_argument);
  EXPECT_THROW(accumulator.add_product_magnitude(1.0, std::numeric_limits<double>::quiet_NaN()),
               std::invalid_argument);
  EXPECT_TRUE(accumulator.limbs().empty());
}

}  // namespace
}  // namespace qel::lp
