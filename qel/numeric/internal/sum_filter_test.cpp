#include "qel/numeric/internal/sum_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

namespace qel::numeric {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The filter decides only strictly beyond its bound (terms + 5)·2^-52·magnitude, only for finite
// magnitudes, values of at least 2^-1040 and at most kFilterTerms products, and then gives the value's sign.
TEST(FilteredSign, DecidesOnlyBeyondItsBound) {
  struct Case {
    const char* name;
    double value;
    double magnitude;
    std::size_t terms;
    std::optional<RowSign> expected;
  };
  const double bound = 8 * 0x1p-52;  // three terms, magnitude 1
  const Case cases[] = {
      {"positive, far from zero", 0.5, 1.0, 3, RowSign::positive},
      {"negative, far from zero", -0.5, 1.0, 3, RowSign::negative},
      {"at the bound", bound, 1.0, 3, std::nullopt},
      {"just beyond the bound", std::nextafter(bound, 1.0), 1.0, 3, RowSign::positive},
      {"just beyond the bound, negative", -std::nextafter(bound, 1.0), 1.0, 3, RowSign::negative},
      {"one more term widens the bound", std::nextafter(bound, 1.0), 1.0, 4, std::nullopt},
      {"zero", 0.0, 1.0, 3, std::nullopt},
      {"below the absolute threshold", 0x1p-1041, 0x1p-1041, 1, std::nullopt},
      {"at the absolute threshold", 0x1p-1040, 0x1p-1040, 1, RowSign::positive},
      {"infinite magnitude", 1.0, kInf, 3, std::nullopt},
      {"NaN magnitude", 1.0, kNaN, 3, std::nullopt},
      {"NaN value", kNaN, 1.0, 3, std::nullopt},
      {"at the term limit", 0.5, 1.0, detail::kFilterTerms, RowSign::positive},
      {"past the term limit", 0.5, 1.0, detail::kFilterTerms + 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::filtered_sign(c.value, c.magnitude, c.terms), c.expected);
  }
}

}  // namespace
}  // namespace qel::numeric
