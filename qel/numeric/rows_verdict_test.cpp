#include "qel/numeric/rows_verdict.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <vector>

#include "qel/testing/builders.h"

namespace qel::numeric {
namespace {

using qel::testing::dense;
using qel::testing::vec;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Each class of rows at a point; the first row that fails decides, and its sign is exact (1e16 + 1 rounds
// to 1e16 in binary64, yet the row is violated by 1).
TEST(RowsVerdict, FirstFailingRowDecidesExactly) {
  struct Case {
    const char* name;
    RowClass row_class;
    std::size_t rows;
    std::vector<double> a;  // two columns, row-major
    std::vector<double> rhs;
    std::vector<double> point;
    RowsVerdict expected;
  };
  const Case cases[] = {
      {"no rows", RowClass::inequality, 0, {}, {}, {1.0, 2.0}, RowsVerdict::hold},
      {"no equality rows", RowClass::equality, 0, {}, {}, {1.0, 2.0}, RowsVerdict::hold},
      {"below and on the bound", RowClass::inequality, 2, {1, 0, 0, 1}, {2, 2}, {1.0, 2.0}, RowsVerdict::hold},
      {"above the bound", RowClass::inequality, 2, {1, 0, 0, 1}, {2, 1.5}, {1.0, 2.0}, RowsVerdict::violated},
      {"equality met", RowClass::equality, 1, {1, 1}, {3}, {1.0, 2.0}, RowsVerdict::hold},
      {"equality below", RowClass::equality, 1, {1, 1}, {4}, {1.0, 2.0}, RowsVerdict::violated},
      {"equality above", RowClass::equality, 1, {1, 1}, {2}, {1.0, 2.0}, RowsVerdict::violated},
      {"lost in binary64", RowClass::inequality, 1, {1, 1}, {1e16}, {1e16, 1.0}, RowsVerdict::violated},
      {"equality lost in binary64", RowClass::equality, 1, {1, 1}, {1e16}, {1e16, 1.0}, RowsVerdict::violated},
      {"non-finite coordinate", RowClass::inequality, 1, {1, 0}, {5}, {kInf, 2.0}, RowsVerdict::out_of_range},
      {"violated before out of range", RowClass::inequality, 2, {0, 1, 1, 0}, {0, 0}, {kInf, 2.0},
       RowsVerdict::violated},
      {"out of range before violated", RowClass::inequality, 2, {1, 0, 0, 1}, {0, 0}, {kInf, 2.0},
       RowsVerdict::out_of_range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix m = dense(c.rows, 2, c.a);
    const Vector r = vec(c.rhs);
    EXPECT_EQ(rows_verdict(m, r, c.point, c.row_class), c.expected);
    EXPECT_EQ(rows_verdict(m, r, c.point, c.row_class, [] { return false; }), c.expected);
  }
}

// The stop predicate is asked before each row and not at all without rows; a stop ends the walk at once.
TEST(RowsVerdict, StopIsAskedBeforeEachRow) {
  const Matrix m = dense(3, 1, {1.0, 1.0, 1.0});
  const Vector r = vec({5.0, 5.0, 5.0});
  const std::vector<double> point{1.0};
  for (int stop_at = 0; stop_at < 3; ++stop_at) {
    SCOPED_TRACE(stop_at);
    int asked = 0;
    EXPECT_EQ(rows_verdict(m, r, point, RowClass::inequality, [&] { return asked++ == stop_at; }),
              RowsVerdict::stopped);
    EXPECT_EQ(asked, stop_at + 1);
  }
  int asked = 0;
  EXPECT_EQ(rows_verdict(m, r, point, RowClass::inequality, [&] { return ++asked, false; }), RowsVerdict::hold);
  EXPECT_EQ(asked, 3);
  asked = 0;
  EXPECT_EQ(rows_verdict(dense(0, 1, {}), vec({}), point, RowClass::equality, [&] { return ++asked, false; }),
            RowsVerdict::hold);
  EXPECT_EQ(asked, 0);

  // A row that fails ends the walk before the next question.
  asked = 0;
  EXPECT_EQ(rows_verdict(m, vec({5.0, 0.0, 5.0}), point, RowClass::inequality, [&] { return ++asked, false; }),
            RowsVerdict::violated);
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace qel::numeric
