/*
 * Runs `detail::compensated_sign` over a table of independent rows, each pairing a value, a tail
 * magnitude and a term count with the sign expected or with no decision. The loop hands the
 * function a callback that returns the row's underflow answer and counts its calls, so each row
 * checks both the result and whether the question was asked.
 */
#include "qel/numeric/internal/compensated_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

namespace qel::numeric {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
// This is 2^-1074. As a one-term tail it is scaled by 8·2^-52 = 2^-49, far below the subnormal
// range, so the relative bound rounds to zero and those rows test the absolute threshold alone.
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();

// The stage decides strictly beyond its bound (2·terms + 6)·2^-52·m, for a finite m and value, values of
// at least 2^-1040 and at most kFilterTerms products. With a vanished tail (m = 0) the value is exact when
// no product underflows, whatever its size, and nothing is decided otherwise.
TEST(CompensatedSign, DecidesOnlyBeyondItsBound) {
  struct Case {
    const char* name;
    double value;
    double tail_magnitude;
    std::size_t terms;
    // What the callback answers; it can affect the outcome only in rows whose tail is zero.
    bool underflow_free;
    // An empty optional means undecided, which is distinct from `RowSign::zero`, a proven zero
    // sum.
    std::optional<RowSign> expected;
  };
  // Exactly representable as 1.5·2^-49, so equality can be tested and `nextafter` gives the very
  // next double. Four terms raise the factor to 14, and a tail of 1 + 2^-52 raises the bound by
  // 1.5 ulp; both overtake a value one ulp above.
  const double bound = 12 * 0x1p-52;  // three terms, m = 1
  const Case cases[] = {
      {"positive, far from zero", 0.5, 1.0, 3, true, RowSign::positive},
      {"negative, far from zero", -0.5, 1.0, 3, true, RowSign::negative},
      {"at the bound", bound, 1.0, 3, true, std::nullopt},
      {"at the bound, negative", -bound, 1.0, 3, true, std::nullopt},
      {"one ulp beyond the bound", std::nextafter(bound, 1.0), 1.0, 3, true, RowSign::positive},
      {"one ulp beyond the bound, negative", -std::nextafter(bound, 1.0), 1.0, 3, true, RowSign::negative},
      {"one more term widens the bound", std::nextafter(bound, 1.0), 1.0, 4, true, std::nullopt},
      {"a tail one ulp larger widens the bound", std::nextafter(bound, 1.0), std::nextafter(1.0, 2.0), 3, true,
       std::nullopt},
      {"zero value, tail left", 0.0, 1.0, 3, true, std::nullopt},
      {"below the absolute threshold", 0x1p-1041, kMinSubnormal, 1, true, std::nullopt},
      {"at the absolute threshold", 0x1p-1040, kMinSubnormal, 1, true, RowSign::positive},
      {"bound underflows to zero", -0x1p-1040, 2 * kMinSubnormal, 1, true, RowSign::negative},
      {"vanished tail: zero", 0.0, 0.0, 3, true, RowSign::zero},
      {"vanished tail: negative zero", -0.0, 0.0, 3, true, RowSign::zero},
      {"vanished tail: subnormal value is exact", kMinSubnormal, 0.0, 3, true, RowSign::positive},
      {"vanished tail: negative subnormal", -kMinSubnormal, 0.0, 3, true, RowSign::negative},
      {"vanished tail, a product underflows: zero", 0.0, 0.0, 3, false, std::nullopt},
      {"vanished tail, a product underflows: subnormal", kMinSubnormal, 0.0, 3, false, std::nullopt},
      {"vanished tail, a product underflows: large value", 1.0, 0.0, 3, false, std::nullopt},
      {"vanished tail, infinite value", kInf, 0.0, 3, true, std::nullopt},
      {"vanished tail, NaN value", kNaN, 0.0, 3, true, std::nullopt},
      {"largest finite value", kMax, 1.0, 3, true, RowSign::positive},
      {"infinite value", -kInf, 1.0, 3, true, std::nullopt},
      {"NaN value", kNaN, 1.0, 3, true, std::nullopt},
      {"infinite tail", 1.0, kInf, 3, true, std::nullopt},
      {"NaN tail", 1.0, kNaN, 3, true, std::nullopt},
      {"at the term limit", 0.5, 1.0, detail::kFilterTerms, true, RowSign::positive},
      {"past the term limit", 0.5, 1.0, detail::kFilterTerms + 1, true, std::nullopt},
      {"past the term limit, vanished tail", 0.0, 0.0, detail::kFilterTerms + 1, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the count restarts for each row.
    int asked = 0;
    const auto underflow_free = [&] {
      ++asked;
      return c.underflow_free;
    };
    // This call must precede the check of `asked`, which it increments through the callback's
    // reference capture.
    EXPECT_EQ(detail::compensated_sign(c.value, c.tail_magnitude, c.terms, underflow_free), c.expected);
    // The products are scanned for underflow only when the tail vanished.
    EXPECT_LE(asked, c.tail_magnitude == 0.0 ? 1 : 0);
  }
}

}  // namespace
}  // namespace qel::numeric
