#include "qel/reference/exact_accumulator.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "qel/testing/gmp.h"

namespace qel::numeric {
namespace {

constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();
constexpr double kMaxSubnormal = 2.2250738585072009e-308;
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Big = qel::testing::Mpz;

// The exact value x × 2^2148, found through frexp and GMP alone so that it shares nothing with the
// accumulator's own decomposition of the bits.
Big units_of(double x) {
  Big result;
  if (x == 0.0) {
    return result;
  }
  int exponent = 0;
  const double fraction = std::frexp(x, &exponent);  // x = fraction × 2^exponent, 0.5 ≤ |fraction| < 1
  mpz_set_d(result.get(), std::ldexp(fraction, 53));  // an integer below 2^53, exactly representable
  const long shift = static_cast<long>(exponent) - 53 + 2148;  // at least 1022 for the smallest subnormal
  EXPECT_GE(shift, 0);
  mpz_mul_2exp(result.get(), result.get(), static_cast<mp_bitcnt_t>(shift));
  return result;
}

// The exact product a × b in units of 2^-2148.
Big product_units(double a, double b) {
  Big result;
  mpz_mul(result.get(), units_of(a).get(), units_of(b).get());
  EXPECT_NE(mpz_divisible_2exp_p(result.get(), 2148), 0);
  mpz_tdiv_q_2exp(result.get(), result.get(), 2148);
  return result;
}

Big to_big(const ExactAccumulator& accumulator) {
  Big result;
  mpz_import(result.get(), accumulator.magnitude.size(), -1, sizeof(std::uint64_t), 0, 0,
             accumulator.magnitude.data());
  if (accumulator.sign != 0) {
    mpz_neg(result.get(), result.get());
  }
  return result;
}

std::int64_t top_bit(const ExactAccumulator& accumulator) {
  for (int w = ExactAccumulator::kWords - 1; w >= 0; --w) {
    if (accumulator.magnitude[w] != 0) {
      return 64 * w + 63 - std::countl_zero(accumulator.magnitude[w]);
    }
  }
  return -1;
}

// Checks the accumulator against the oracle: equal as signed integers, zero stored with sign 0, and
// is_zero / is_positive agreeing with the oracle's sign.
void expect_equals(const ExactAccumulator& accumulator, const Big& expected) {
  const Big actual = to_big(accumulator);
  EXPECT_EQ(mpz_cmp(actual.get(), expected.get()), 0)
      << "accumulator " << actual.hex() << " expected " << expected.hex();
  EXPECT_LE(accumulator.sign, 1);
  if (is_zero(accumulator)) {
    EXPECT_EQ(accumulator.sign, 0);
  }
  EXPECT_EQ(is_zero(accumulator), mpz_sgn(expected.get()) == 0);
  EXPECT_EQ(is_positive(accumulator), mpz_sgn(expected.get()) > 0);
}

Big power_of_two(unsigned exponent) {
  Big result;
  mpz_setbit(result.get(), exponent);
  return result;
}

ExactAccumulator bit(std::int64_t position, std::uint8_t sign) {
  ExactAccumulator term;
  EXPECT_TRUE(bit_term(position, sign, term));
  return term;
}

// The stored product 0.1 × 2.5 exceeds 0.25 exactly, although the rounded product equals 0.25.
TEST(ExactAccumulatorTest, ProductOfStoredValuesIsNotTheRoundedProduct) {
  const double a = 0.1;
  const double b = 2.5;
  ASSERT_EQ(a * b, 0.25);
  ExactAccumulator accumulator;
  ExactAccumulator term;
  clear(accumulator);
  ASSERT_TRUE(product_term(a, b, term));
  ASSERT_TRUE(add_exact(accumulator, term));
  ASSERT_TRUE(add_value(accumulator, 0.25, true, term));
  EXPECT_TRUE(is_positive(accumulator));
  Big expected = product_units(a, b);
  mpz_sub(expected.get(), expected.get(), units_of(0.25).get());
  expect_equals(accumulator, expected);

  // The same difference the other way round is negative, not zero.
  clear(accumulator);
  ASSERT_TRUE(add_value(accumulator, 0.25, false, term));
  ASSERT_TRUE(product_term(-a, b, term));
  ASSERT_TRUE(add_exact(accumulator, term));
  EXPECT_FALSE(is_zero(accumulator));
  EXPECT_FALSE(is_positive(accumulator));
  EXPECT_EQ(accumulator.sign, 1);
}

// Adding a value and subtracting it again bit by bit leaves zero with sign 0, across the whole range.
TEST(ExactAccumulatorTest, ValueMinusItselfIsZeroWithSignZero) {
  const double values[] = {kMinSubnormal, -kMinSubnormal, kMaxSubnormal, kMinNormal, kMax, -kMax,
                           1.0,           -0.1,           3.0e-320,      123456.789};
  for (const double x : values) {
    SCOPED_TRACE(x);
    ExactAccumulator accumulator;
    ExactAccumulator term;
    ASSERT_TRUE(add_value(accumulator, x, false, term));
    expect_equals(accumulator, units_of(x));
    ASSERT_TRUE(add_value(accumulator, x, true, term));
    EXPECT_TRUE(is_zero(accumulator));
    EXPECT_EQ(accumulator.sign, 0);
  }
}

// A zero value, of either sign, adds nothing and does not disturb the accumulator's sign.
TEST(ExactAccumulatorTest, SignedZeroValuesContributeNothing) {
  for (const double zero : {0.0, -0.0}) {
    for (const bool subtract : {false, true}) {
      SCOPED_TRACE(std::string(std::signbit(zero) ? "-0" : "+0") + (subtract ? " subtracted" : " added"));
      ExactAccumulator accumulator;
      ExactAccumulator term;
      ASSERT_TRUE(add_value(accumulator, zero, subtract, term));
      EXPECT_TRUE(is_zero(accumulator));
      EXPECT_EQ(accumulator.sign, 0);
      ASSERT_TRUE(add_value(accumulator, -2.0, false, term));
      ASSERT_TRUE(add_value(accumulator, zero, subtract, term));
      Big expected = units_of(-2.0);
      expect_equals(accumulator, expected);
    }
  }
}

// The extreme finite products land at the lowest (0) and the highest (4195) bit position and are in range.
TEST(ExactAccumulatorTest, ExtremeProductsLandAtBitZeroAndBit4195) {
  ExactAccumulator term;
  ASSERT_TRUE(product_term(kMinSubnormal, kMinSubnormal, term));
  EXPECT_EQ(term.magnitude[0], 1U);
  EXPECT_EQ(top_bit(term), 0);
  EXPECT_EQ(term.sign, 0);

  ASSERT_TRUE(product_term(kMax, -kMax, term));
  EXPECT_EQ(top_bit(term), 4195);
  EXPECT_EQ(term.sign, 1);
  expect_equals(term, [] {
    Big expected = product_units(kMax, kMax);
    mpz_neg(expected.get(), expected.get());
    return expected;
  }());

  // The largest value fed bit by bit tops out at 971 + 52 + 2148 = 3171; the smallest at 1074.
  ExactAccumulator accumulator;
  ASSERT_TRUE(add_value(accumulator, kMax, false, term));
  EXPECT_EQ(top_bit(accumulator), 3171);
  clear(accumulator);
  ASSERT_TRUE(add_value(accumulator, kMinSubnormal, false, term));
  EXPECT_EQ(top_bit(accumulator), 1074);
  EXPECT_EQ(accumulator.magnitude[1074 / 64], std::uint64_t{1} << (1074 % 64));
}

// Sign rules of add_exact: a larger opposite term flips the sign, equal magnitudes cancel to +0, and a
// term into a zero accumulator brings its own sign.
TEST(ExactAccumulatorTest, OppositeSignsFlipOrCancel) {
  struct Step {
    double a;
    double b;
  };
  struct Case {
    const char* name;
    std::vector<Step> products;
  };
  const Case cases[] = {
      {"negative larger than positive", {{3.0, 0.5}, {-2.0, 1.0}}},
      {"positive larger than negative", {{-3.0, 0.5}, {2.0, 1.0}}},
      {"equal magnitudes cancel", {{0.1, 0.3}, {-0.3, 0.1}}},
      {"equal magnitudes cancel, negative first", {{-kMax, kMax}, {kMax, kMax}}},
      {"cancel then go negative", {{1.5, 2.0}, {-3.0, 1.0}, {-kMinSubnormal, kMinSubnormal}}},
      {"borrow across many words", {{kMax, kMax}, {-kMinSubnormal, kMinSubnormal}}},
      {"larger term across many words", {{kMinSubnormal, kMinSubnormal}, {-kMax, kMax}}},
      {"negative into zero", {{-1.0, 7.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactAccumulator accumulator;
    ExactAccumulator term;
    Big expected;
    for (const Step& step : c.products) {
      ASSERT_TRUE(product_term(step.a, step.b, term));
      ASSERT_TRUE(add_exact(accumulator, term));
      mpz_add(expected.get(), expected.get(), product_units(step.a, step.b).get());
      expect_equals(accumulator, expected);
    }
  }
}

// Carries and borrows run through every word, and a carry out of the top word is reported.
TEST(ExactAccumulatorTest, CarryAndBorrowRunThroughTheWholeWidth) {
  ExactAccumulator accumulator;
  ASSERT_TRUE(add_exact(accumulator, bit(8191, 0)));
  ASSERT_TRUE(add_exact(accumulator, bit(0, 1)));
  Big expected = power_of_two(8191);
  mpz_sub_ui(expected.get(), expected.get(), 1);
  expect_equals(accumulator, expected);

  // 2^8191 − 1 + 2^8191 = 2^8192 − 1 still fits; one more unit does not.
  ASSERT_TRUE(add_exact(accumulator, bit(8191, 0)));
  mpz_add(expected.get(), expected.get(), power_of_two(8191).get());
  expect_equals(accumulator, expected);
  EXPECT_FALSE(add_exact(accumulator, bit(0, 0)));

  ExactAccumulator top;
  ASSERT_TRUE(add_exact(top, bit(8191, 1)));
  EXPECT_FALSE(add_exact(top, bit(8191, 1)));

  // A small positive accumulator minus the top bit: the result is −(2^8191 − 1).
  ExactAccumulator small;
  ASSERT_TRUE(add_exact(small, bit(0, 0)));
  ASSERT_TRUE(add_exact(small, bit(8191, 1)));
  Big negative = power_of_two(8191);
  mpz_sub_ui(negative.get(), negative.get(), 1);
  mpz_neg(negative.get(), negative.get());
  expect_equals(small, negative);
}

// A zero term changes nothing, not even the sign of a negative accumulator.
TEST(ExactAccumulatorTest, ZeroTermLeavesAccumulatorUnchanged) {
  ExactAccumulator accumulator;
  ExactAccumulator term;
  ASSERT_TRUE(add_value(accumulator, -0.75, false, term));
  const ExactAccumulator before = accumulator;
  ExactAccumulator zero;
  clear(zero);
  ASSERT_TRUE(add_exact(accumulator, zero));
  EXPECT_EQ(accumulator.magnitude, before.magnitude);
  EXPECT_EQ(accumulator.sign, 1);
}

// Bad inputs are refused with a cleared term; the edge positions and zero factors are accepted.
TEST(ExactAccumulatorTest, GuardsRefuseBadInputs) {
  struct BitCase {
    std::int64_t position;
    std::uint8_t sign;
    bool accepted;
  };
  const BitCase bit_cases[] = {{0, 0, true},     {8191, 1, true}, {8192, 0, false}, {-1, 0, false},
                               {INT64_MIN, 0, false}, {INT64_MAX, 1, false}, {5, 2, false}};
  for (const BitCase& c : bit_cases) {
    SCOPED_TRACE(c.position);
    ExactAccumulator term;
    term.magnitude.fill(~std::uint64_t{0});
    term.sign = 1;
    EXPECT_EQ(bit_term(c.position, c.sign, term), c.accepted);
    if (c.accepted) {
      Big expected = power_of_two(static_cast<unsigned>(c.position));
      if (c.sign != 0) {
        mpz_neg(expected.get(), expected.get());
      }
      expect_equals(term, expected);
    } else {
      EXPECT_TRUE(is_zero(term));
      EXPECT_EQ(term.sign, 0);
    }
  }

  struct ProductCase {
    double a;
    double b;
    bool accepted;
  };
  const ProductCase product_cases[] = {{kInf, 1.0, false},   {1.0, -kInf, false}, {kNaN, 2.0, false},
                                       {0.5, kNaN, false},   {kInf, 0.0, false},  {0.0, 3.0, true},
                                       {-0.0, 3.0, true},    {-2.0, 0.0, true},   {-0.0, -0.0, true}};
  for (const ProductCase& c : product_cases) {
    SCOPED_TRACE(std::to_string(c.a) + " * " + std::to_string(c.b));
    ExactAccumulator term;
    term.magnitude.fill(~std::uint64_t{0});
    term.sign = 1;
    EXPECT_EQ(product_term(c.a, c.b, term), c.accepted);
    EXPECT_TRUE(is_zero(term));
    EXPECT_EQ(term.sign, 0);
  }

  for (const double r : {kInf, -kInf, kNaN}) {
    SCOPED_TRACE(r);
    ExactAccumulator accumulator;
    ExactAccumulator term;
    ASSERT_TRUE(add_value(accumulator, 1.0, false, term));
    EXPECT_FALSE(add_value(accumulator, r, true, term));
    expect_equals(accumulator, units_of(1.0));
  }
}

// Draws binary64 values from every exponent range: subnormals, the largest finite values, signed zeros,
// and values near a shared exponent so that sums cancel.
class ValueSource {
 public:
  explicit ValueSource(std::uint64_t seed) : rng_(seed) {}

  void pick_center() { center_ = uniform(0, 2046); }

  double next() {
    const std::uint64_t sign = uniform(0, 1) << 63;
    std::uint64_t biased = 0;
    std::uint64_t fraction = rng_() & ((std::uint64_t{1} << 52) - 1);
    switch (uniform(0, 6)) {
      case 0:
        biased = uniform(0, 2046);
        break;
      case 1:
        biased = 0;  // subnormal, or a signed zero when the fraction is empty
        if (uniform(0, 3) == 0) {
          fraction &= 0xFF;
        }
        break;
      case 2:
        biased = uniform(2030, 2046);
        break;
      case 3: {
        const double specials[] = {0.0, kMinSubnormal, kMaxSubnormal, kMinNormal, kMax, 1.0, 0.1, 2.5};
        const double s = specials[uniform(0, 7)];
        return sign != 0 ? -s : s;
      }
      default: {
        // Near the shared exponent, often with few fraction bits so that equal magnitudes recur.
        const auto low = center_ < 4 ? 0 : center_ - 4;
        const auto high = center_ > 2042 ? 2046 : center_ + 4;
        biased = uniform(low, high);
        if (uniform(0, 1) == 0) {
          fraction &= ~std::uint64_t{0} << 44;
        }
        break;
      }
    }
    return std::bit_cast<double>(sign | (biased << 52) | fraction);
  }

  std::uint64_t uniform(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(rng_);
  }

 private:
  std::mt19937_64 rng_;
  std::uint64_t center_ = 1023;
};

constexpr std::uint64_t kSeed = 0x5EED0FACC0ULL;

// Every product term equals the exact product computed by GMP, in sign and magnitude.
TEST(ExactAccumulatorTest, ProductTermsMatchGmpOnRandomPairs) {
  std::cout << "random seed " << kSeed << '\n';
  ValueSource source(kSeed);
  for (int trial = 0; trial < 20000; ++trial) {
    if (trial % 16 == 0) {
      source.pick_center();
    }
    const double a = source.next();
    const double b = source.next();
    SCOPED_TRACE(std::to_string(trial) + ": " + std::to_string(std::bit_cast<std::uint64_t>(a)) + " * " +
                 std::to_string(std::bit_cast<std::uint64_t>(b)));
    ExactAccumulator term;
    ASSERT_TRUE(product_term(a, b, term));
    expect_equals(term, product_units(a, b));
    if (::testing::Test::HasFailure()) {
      return;
    }
  }
}

// Sums of several products and values, including exact cancellations, match GMP after every step.
TEST(ExactAccumulatorTest, SumsMatchGmpOnRandomSequences) {
  const std::uint64_t seed = kSeed + 1;
  std::cout << "random seed " << seed << '\n';
  ValueSource source(seed);
  struct Operation {
    bool is_product;
    double a;
    double b;  // the second factor, or unused for a value
    bool subtract;
  };
  for (int sequence = 0; sequence < 4000; ++sequence) {
    source.pick_center();
    ExactAccumulator accumulator;
    ExactAccumulator term;
    clear(accumulator);
    Big expected;
    std::vector<Operation> done;
    const auto length = static_cast<int>(source.uniform(1, 10));
    for (int step = 0; step < length; ++step) {
      Operation op{};
      if (!done.empty() && source.uniform(0, 3) == 0) {
        // Undo an earlier operation exactly, which drives the sum through zero and sign changes.
        op = done[source.uniform(0, done.size() - 1)];
        if (op.is_product) {
          op.a = -op.a;
        } else {
          op.subtract = !op.subtract;
        }
      } else {
        op.is_product = source.uniform(0, 1) == 0;
        op.a = source.next();
        op.b = source.next();
        op.subtract = source.uniform(0, 1) == 0;
      }
      done.push_back(op);
      SCOPED_TRACE("sequence " + std::to_string(sequence) + " step " + std::to_string(step) + " " +
                   (op.is_product ? "product " : (op.subtract ? "minus " : "plus ")) +
                   std::to_string(std::bit_cast<std::uint64_t>(op.a)) + " " +
                   std::to_string(std::bit_cast<std::uint64_t>(op.b)));
      if (op.is_product) {
        ASSERT_TRUE(product_term(op.a, op.b, term));
        ASSERT_TRUE(add_exact(accumulator, term));
        mpz_add(expected.get(), expected.get(), product_units(op.a, op.b).get());
      } else {
        ASSERT_TRUE(add_value(accumulator, op.a, op.subtract, term));
        if (op.subtract) {
          mpz_sub(expected.get(), expected.get(), units_of(op.a).get());
        } else {
          mpz_add(expected.get(), expected.get(), units_of(op.a).get());
        }
      }
      expect_equals(accumulator, expected);
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
  }
}

}  // namespace
}  // namespace qel::numeric
