/*
 * Tests reading and writing of plan documents, with most of the weight on the exact binary64 value
 * of each number. Number texts are placed in the objective member of a fixed plan, read through
 * read_plan_text, and compared bit for bit or by the described error. Fixed tables cover chosen
 * edge cases, and two randomized tests compare the reader with exact GMP rationals. The randomized
 * tests share one seed source and print the seed when they fail. The last tests cover the whole
 * document: a write and read round trip, and the pointer given for each fault.
 */
#include "qel/io/plan_file.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <variant>

namespace qel::io {
namespace {

// The argument is pasted in as raw JSON, so a hexadecimal number must bring its own quotes. It
// starts at column 88 of the line, which the column in an expected syntax error depends on.
std::string plan_with_objective(const std::string& objective) {
  return R"({"format": "qel.plan/1", "states": [[1, 2], [3, 4]], "controls": [[0.5]], "objective": )" + objective + "}";
}

std::string outcome(const InputResult<PlanFile>& result) {
  if (const auto* error = std::get_if<InputError>(&result)) return describe(*error);
  return "ok";
}

// The objective read from a plan whose objective member is `objective`; fails the test on a fault.
double read_objective(const std::string& objective) {
  const auto plan = read_plan_text(plan_with_objective(objective), "p.json");
  if (const auto* error = std::get_if<InputError>(&plan)) {
    // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. The NaN
    // returned next matches no expected value in these tests, so the caller's comparison fails
    // too.
    ADD_FAILURE() << objective << ": " << describe(*error);
    return std::numeric_limits<double>::quiet_NaN();
  }
  return std::get<PlanFile>(plan).witness.original_objective;
}

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal, and gives a definite
// answer for NaN.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Hexadecimal strings are read bit for bit, decimal numbers correctly rounded, integers beyond 2^53 rounded to
// nearest even, and a negative zero keeps its sign, written as an integer too.
TEST(PlanNumbers, ReadsExactValues) {
  struct Case {
    const char* text;
    std::uint64_t expected_bits;
  };
  // Some rows worked out: 9007199254740993 is 2^53 + 1, halfway between 2^53 and 2^53 + 2, and
  // goes to the even 2^53. "0x8p-1077" is 2^3 × 2^-1077 = 2^-1074, the smallest subnormal.
  // "0x.8p1" is 0.5 × 2 = 1. The decimal 1e-400 underflows to zero and is accepted, while a
  // hexadecimal text that is too small is refused in the next test.
  const Case cases[] = {
      {"\"0x1.999999999999ap-4\"", bits(0.1)},
      {"\"0x1.999999999999bp-4\"", bits(0.1) + 1},
      {"0.1", bits(0.1)},
      {"\"-0x1p-1074\"", bits(-std::numeric_limits<double>::denorm_min())},
      {"\"0X1.FFFFFFFFFFFFFP+1023\"", bits(std::numeric_limits<double>::max())},
      {"\"0x.8p1\"", bits(1.0)},
      {"\"+0x3\"", bits(3.0)},
      {"9007199254740993", bits(9007199254740992.0)},
      {"-9007199254740995", bits(-9007199254740996.0)},
      {"-0.0", bits(-0.0)},
      {"-0", bits(-0.0)},
      {"0", bits(0.0)},
      {"\"-0x0p0\"", bits(-0.0)},
      {"2.2250738585072011e-308", bits(2.2250738585072009e-308)},
      {"1e-400", bits(0.0)},
      {"-1e-400", bits(-0.0)},
      {"\"0x1p-1074\"", bits(std::numeric_limits<double>::denorm_min())},
      {"\"0x0.0000000000001p-1022\"", bits(std::numeric_limits<double>::denorm_min())},
      {"\"0x8p-1077\"", bits(std::numeric_limits<double>::denorm_min())},
      {"\"0x1.fffffffffffffp1023\"", bits(std::numeric_limits<double>::max())},
      {"\"0x00000000000000000000001.8000000000000000000000p0\"", bits(1.5)},
      {"\"0x100000000000000000p-4\"", bits(0x1p64)},
      {"\"0x.000000000000000000001p84\"", bits(1.0)},
      {"\"0x0p99999999999999999999\"", bits(0.0)},
      {"\"0x1.\"", bits(1.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bits(read_objective(c.text)), c.expected_bits);
  }
}

// Every refused number names its member and why.
TEST(PlanNumbers, RefusesWhatIsNotAFiniteBinary64) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // "0x1.fffffffffffff8p1023" lies halfway between the largest double and 2^1024, so it is refused
  // as not representable; out of range starts at 2^1024 itself. "0x1p-1075" is half the smallest
  // subnormal and is not rounded. The last row fails in the parser and not in the plan reader, so
  // it has a line and column and no pointer: 1e999 fills columns 88 to 92, and the column reported
  // is its last character.
  const Case cases[] = {
      {"\"0x1p1024\"", "p.json: /objective: number is out of the binary64 range"},
      {"\"0x1.fffffffffffff8p1023\"", "p.json: /objective: number is not exactly representable in binary64"},
      {"\"0x1p99999999999999999999\"", "p.json: /objective: number is out of the binary64 range"},
      {"\"0x10000000000000000000000000001p912\"", "p.json: /objective: number is out of the binary64 range"},
      {"\"0x1.00000000000008p0\"", "p.json: /objective: number is not exactly representable in binary64"},
      {"\"0x1.0000000000000000000000001p0\"", "p.json: /objective: number is not exactly representable in binary64"},
      {"\"0x1p-1075\"", "p.json: /objective: number is not exactly representable in binary64"},
      {"\"-0x1.8p-1074\"", "p.json: /objective: number is not exactly representable in binary64"},
      {"\"0x1p-99999999999999999999\"", "p.json: /objective: number is not exactly representable in binary64"},
      {"\"0x.\"", "p.json: /objective: malformed hexadecimal number"},
      {"\"0x1p\"", "p.json: /objective: malformed hexadecimal number"},
      {"\"0x1p+\"", "p.json: /objective: malformed hexadecimal number"},
      {"\"0x1.2.3\"", "p.json: /objective: malformed hexadecimal number"},
      {"\"0x1p1.5\"", "p.json: /objective: malformed hexadecimal number"},
      {"\"0xinf\"", "p.json: /objective: malformed hexadecimal number"},
      {"\"0xnan\"", "p.json: /objective: malformed hexadecimal number"},
      {"\"0x\"", "p.json: /objective: malformed hexadecimal number"},
      {"\"0x1.8p1 \"", "p.json: /objective: malformed hexadecimal number"},
      {"\"0x-1\"", "p.json: /objective: malformed hexadecimal number"},
      {"\"inf\"", "p.json: /objective: expected a number"},
      {"\"NaN\"", "p.json: /objective: expected a number"},
      {"\"1.5\"", "p.json: /objective: expected a number"},
      {"null", "p.json: /objective: expected a number"},
      {"[1]", "p.json: /objective: expected a number"},
      {"1e999", "p.json:1:92: number overflow parsing '1e999'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(read_plan_text(plan_with_objective(c.text), "p.json")), c.expected);
  }
}

// QEL_TEST_SEED, read as a decimal number, repeats an earlier run; without it every call draws a
// fresh seed.
std::uint64_t seed() {
  if (const char* given = std::getenv("QEL_TEST_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

// mpq_set_d is exact for every finite double.
void set_exact(mpq_t q, double x) { mpq_set_d(q, x); }

// A decimal of many digits is read as the binary64 value nearest to it (GMP decides "nearest" exactly), and
// the shortest round-trip text of a random double and its hexadecimal text both read back as that double.
TEST(PlanNumbers, DecimalReadingIsCorrectlyRoundedAgainstGmp) {
  const std::uint64_t s = seed();
  // The trace is printed with any failure below, which gives the value needed to repeat the run.
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(s));
  std::mt19937_64 random(s);
  mpq_t exact, read, neighbour, distance_read, distance_neighbour;
  // The null pointer ends the variable argument list; mpq_clears and the mpz forms need it as
  // well.
  mpq_inits(exact, read, neighbour, distance_read, distance_neighbour, nullptr);
  for (int trial = 0; trial < 2000; ++trial) {
    // 25 significant digits and an exponent in [-320, 300]: most such decimals lie strictly between doubles.
    std::string digits = std::to_string(1 + random() % 9);
    // The first digit is 1 to 9, so all 25 digits are significant. The point goes after the first
    // one, which is why the exponent is lowered by 24 further down.
    for (int i = 0; i < 24; ++i) digits += static_cast<char>('0' + random() % 10);
    const int exponent = static_cast<int>(random() % 621) - 320;
    const std::string text = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
    SCOPED_TRACE(text);
    const double x = read_objective(text);
    ASSERT_TRUE(std::isfinite(x));

    // exact = digits × 10^(exponent − 24)
    mpz_t mantissa, power;
    mpz_inits(mantissa, power, nullptr);
    mpz_set_str(mantissa, digits.c_str(), 10);
    // For an exponent of -320 the scale is -344, and the value is digits / 10^344. For 300 it is
    // 276, and the power moves into the numerator with 1 as the denominator.
    const int scale = exponent - 24;
    mpz_ui_pow_ui(power, 10, static_cast<unsigned long>(std::abs(scale)));
    if (scale >= 0) {
      mpz_mul(mantissa, mantissa, power);
      mpz_set_ui(power, 1);
    }
    mpq_set_num(exact, mantissa);
    mpq_set_den(exact, power);
    // Setting numerator and denominator separately leaves the fraction unreduced, and GMP's
    // rational functions expect it in lowest terms.
    mpq_canonicalize(exact);
    mpz_clears(mantissa, power, nullptr);

    set_exact(read, x);
    mpq_sub(distance_read, exact, read);
    mpq_abs(distance_read, distance_read);
    // The smallest draw, 1e-320, is above the smallest subnormal, so x is not zero and the step
    // towards zero gives a different double. The largest is below 1e301, so the upper neighbour is
    // finite, as mpq_set_d needs.
    for (const double other : {std::nextafter(x, 0.0), std::nextafter(x, std::numeric_limits<double>::infinity())}) {
      set_exact(neighbour, other);
      mpq_sub(distance_neighbour, exact, neighbour);
      mpq_abs(distance_neighbour, distance_neighbour);
      // Equality is allowed because at an exact tie both doubles are nearest; which one is chosen
      // is not checked here.
      EXPECT_LE(mpq_cmp(distance_read, distance_neighbour), 0) << "a neighbour of " << x << " is nearer";
    }

    // Clears the 11 exponent bits of a random word, keeping its sign and fraction, and puts in an
    // exponent field from 0 to 2045. Field 0 gives subnormals and zeros, and 2047, which means
    // infinity or NaN, cannot occur.
    const double random_double =
        std::bit_cast<double>((random() & ~(std::uint64_t{0x7ff} << 52)) | (std::uint64_t{random() % 2046} << 52));
    // std::to_chars writes no terminator, so one byte is held back for it.
    char shortest[64];
    *std::to_chars(shortest, shortest + sizeof shortest - 1, random_double).ptr = '\0';
    char hex[64];
    // JSON has no hexadecimal literals, so the %a text is wrapped in quotes and read as a string
    // member.
    std::snprintf(hex, sizeof hex, "\"%a\"", random_double);
    EXPECT_EQ(bits(read_objective(shortest)), bits(random_double)) << shortest;
    EXPECT_EQ(bits(read_objective(hex)), bits(random_double)) << hex;
  }
  mpq_clears(exact, read, neighbour, distance_read, distance_neighbour, nullptr);
}

// A hexadecimal text is read exactly or refused: GMP gives its exact value, which the reader returns when some
// binary64 equals it (the candidate is glibc's rounding of the text), refuses as out of range from 2^1024 on,
// and refuses as not exactly representable otherwise.
TEST(PlanNumbers, HexadecimalReadingIsExactAgainstGmp) {
  const std::uint64_t s = seed();
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(s));
  std::mt19937_64 random(s);
  mpq_t exact, candidate, limit;
  mpq_inits(exact, candidate, limit, nullptr);
  mpq_set_ui(limit, 1, 1);
  // limit becomes 2^1024, the first magnitude refused as out of range.
  mpq_mul_2exp(limit, limit, 1024);
  mpz_t digits_value;
  mpz_init(digits_value);
  static constexpr char kDigits[] = "0123456789abcdef";
  // Counts the draws that some double equals. The bounds at the end ask for more than 2000 and
  // fewer than 18000 out of 20000, so neither branch can go nearly untested.
  int exact_cases = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    // Zeros around a few significant digits (13 hex digits hold 49..52 bits), the point anywhere, and an
    // exponent near the ends of the binary64 range as often as not.
    std::string digits(random() % 4, '0');
    // Up to 16 hexadecimal digits are 64 bits, more than the 53 a double holds, so many draws
    // cannot be exact.
    const std::size_t significant = 1 + random() % 16;
    for (std::size_t i = 0; i < significant; ++i) digits += kDigits[random() % 16];
    digits += std::string(random() % 6, '0');
    // The point may fall before the first digit or after the last, which gives forms such as
    // "0x.8p1" and "0x1.p0".
    const std::size_t point = random() % (digits.size() + 1);
    const std::size_t fraction = digits.size() - point;
    long exponent = static_cast<long>(random() % 2400) - 1200;
    // About half of the exponents are redrawn from -1114 to -1035 or from 980 to 1059, where
    // subnormal loss and overflow happen; the others stay spread over -1200 to 1199.
    if (random() % 2 == 0) exponent = (random() % 2 == 0 ? -1074 : 1020) + static_cast<long>(random() % 80) - 40;
    const bool negative = random() % 2 == 0;
    const std::string text = std::string(negative ? "-" : "") + "0x" + digits.substr(0, point) + "." +
                             digits.substr(point) + "p" + std::to_string(exponent);
    SCOPED_TRACE(text);

    mpz_set_str(digits_value, digits.c_str(), 16);
    mpq_set_z(exact, digits_value);
    // Each digit after the point is worth four binary places. For "0x1.8p1" the digits 18 are 24,
    // the scale is 1 - 4 = -3, and 24 / 8 = 3.
    const long scale = exponent - 4 * static_cast<long>(fraction);
    if (scale >= 0) {
      mpq_mul_2exp(exact, exact, static_cast<mp_bitcnt_t>(scale));
    } else {
      mpq_div_2exp(exact, exact, static_cast<mp_bitcnt_t>(-scale));
    }
    if (negative) mpq_neg(exact, exact);
    // If a double equals the text exactly, rounding to nearest returns that double, so one
    // candidate is enough. A text too large gives infinity, which must not reach mpq_set_d and
    // counts as not representable.
    const double rounded = std::strtod(text.c_str(), nullptr);
    bool representable = std::isfinite(rounded);
    if (representable) {
      set_exact(candidate, rounded);
      representable = mpq_equal(candidate, exact) != 0;
    }
    // candidate is reused for the magnitude of the exact value, so negative texts are held to the
    // same limit.
    mpq_abs(candidate, exact);
    const bool beyond = mpq_cmp(candidate, limit) >= 0;

    const auto plan = read_plan_text(plan_with_objective("\"" + text + "\""), "p.json");
    if (representable) {
      ++exact_cases;
      ASSERT_EQ(outcome(plan), "ok");
      // Comparing bits also covers a negative text whose digits are all zero: the rational is
      // plain 0, but the reader must return -0.0.
      EXPECT_EQ(bits(std::get<PlanFile>(plan).witness.original_objective), bits(rounded));
    } else {
      EXPECT_EQ(outcome(plan), beyond ? "p.json: /objective: number is out of the binary64 range"
                                      : "p.json: /objective: number is not exactly representable in binary64");
    }
  }
  // The draw reaches both sides.
  EXPECT_GT(exact_cases, 2000);
  EXPECT_LT(exact_cases, 18000);
  mpz_clear(digits_value);
  mpq_clears(exact, candidate, limit, nullptr);
}

// A plan gives states, controls, the claimed objective and, when present, the claimed problem identity; the
// written form reads back to the same plan.
TEST(PlanFile, ReadsAndWritesEveryMember) {
  const auto plain = read_plan_text(plan_with_objective("\"0x1.8p1\""), "p.json");
  ASSERT_TRUE(std::holds_alternative<PlanFile>(plain));
  const PlanFile& plan = std::get<PlanFile>(plain);
  EXPECT_EQ(plan.witness.states, (std::vector<std::vector<double>>{{1, 2}, {3, 4}}));
  EXPECT_EQ(plan.witness.controls, (std::vector<std::vector<double>>{{0.5}}));
  EXPECT_EQ(plan.witness.original_objective, 3.0);
  EXPECT_FALSE(plan.claimed_problem.has_value());
  EXPECT_EQ(plan.witness.problem, "");

  // Works on a copy, because plan refers into the result held by plain.
  PlanFile claimed = plan;
  claimed.claimed_problem = "qel.problem.v1.sha256:00";
  // The reader fills both fields from the one "problem" member, so both are set here for the
  // witness comparison after the round trip to hold.
  claimed.witness.problem = *claimed.claimed_problem;
  claimed.witness.states = {{1, 2}, {-0.0, 4}};
  claimed.witness.controls = {{0.1}};
  const std::string text = write_plan(claimed);
  // Pins member order and number form: no spaces, 3 without a fraction, and -0.0 with its sign.
  EXPECT_EQ(text, R"({"format":"qel.plan/1","problem":"qel.problem.v1.sha256:00","states":[[1,2],[-0.0,4]],)"
                  R"("controls":[[0.1]],"objective":3})");
  const auto back = read_plan_text(text, "p.json");
  ASSERT_TRUE(std::holds_alternative<PlanFile>(back));
  EXPECT_EQ(std::get<PlanFile>(back).witness, claimed.witness);
  // Comparing doubles with == takes -0.0 for 0.0, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(std::get<PlanFile>(back).witness.states[1][0]));
  EXPECT_EQ(std::get<PlanFile>(back).claimed_problem, claimed.claimed_problem);
  EXPECT_FALSE(std::get<PlanFile>(back).multipliers.has_value());

  PlanFile priced = claimed;
  // The empty inequality list must still be written as [], since the reader requires both parts.
  priced.multipliers = PlanMultipliers{{0.5, -0.0}, {}};
  const std::string priced_text = write_plan(priced);
  // The two texts agree up to the final brace of the first one, so cutting at text.size() - 1
  // leaves the added member and the closing brace.
  EXPECT_EQ(priced_text.substr(text.size() - 1),
            R"(,"multipliers":{"equality":[0.5,-0.0],"inequality":[]}})");
  const auto priced_back = read_plan_text(priced_text, "p.json");
  ASSERT_TRUE(std::holds_alternative<PlanFile>(priced_back));
  EXPECT_EQ(std::get<PlanFile>(priced_back).multipliers, priced.multipliers);
  EXPECT_TRUE(std::signbit(std::get<PlanFile>(priced_back).multipliers->equality[1]));
}

// Each kind of fault in a plan document, with its pointer.
TEST(PlanFile, LocatesEveryFault) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // A fault at the root has an empty pointer, so only the source is shown. The second row also
  // lacks "states", yet the format is reported, which fixes the order of the checks. In pointers
  // "~" becomes "~0" and "/" becomes "~1", so the name x~y/z appears as x~0y~1z. A missing member
  // is located where it would have stood.
  const Case cases[] = {
      {R"([])", "p.json: expected an object"},
      {R"({"format": "qel.problem/1"})", "p.json: /format: expected \"qel.plan/1\""},
      {R"({"format": "qel.plan/1", "controls": [], "objective": 0})", "p.json: /states: missing member"},
      {R"({"format": "qel.plan/1", "states": [], "controls": [], "objective": 0, "x~y/z": 1})",
       "p.json: /x~0y~1z: unknown member"},
      {R"({"format": "qel.plan/1", "states": [[1], 2], "controls": [], "objective": 0})",
       "p.json: /states/1: expected an array"},
      {R"({"format": "qel.plan/1", "states": [[1], [true]], "controls": [], "objective": 0})",
       "p.json: /states/1/0: expected a number"},
      {R"({"format": "qel.plan/1", "problem": 7, "states": [], "controls": [], "objective": 0})",
       "p.json: /problem: expected a string"},
      {R"({"format": "qel.plan/1", "states": [], "controls": [], "objective": 0, "multipliers": []})",
       "p.json: /multipliers: expected an object"},
      {R"({"format": "qel.plan/1", "states": [], "controls": [], "objective": 0, "multipliers": {"equality": []}})",
       "p.json: /multipliers/inequality: missing member"},
      {R"({"format": "qel.plan/1", "states": [], "controls": [], "objective": 0,)"
       R"( "multipliers": {"equality": [1, "x"], "inequality": []}})",
       "p.json: /multipliers/equality/1: expected a number"},
      {R"({"format": "qel.plan/1", "states": [], "controls": [], "objective": 0,)"
       R"( "multipliers": {"equality": [], "inequality": [], "bounds": []}})",
       "p.json: /multipliers/bounds: unknown member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(read_plan_text(c.text, "p.json")), c.expected);
  }
}

}  // namespace
}  // namespace qel::io
