/*
 * Runs parse_count over two tables, one of accepted texts with their values and one of refused
 * texts with the exception type and exact message. The rows sit on the borders between its checks,
 * so moving or reordering a check shows up here.
 */
#include "qel/app/count.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qel::app {
namespace {

// Accepted counts, including the range ends and leading zeros (which are not an overflow).
TEST(ParseCount, AcceptsDecimalCountsInRange) {
  struct Case {
    const char* text;
    std::uint64_t value;
  };
  // In the last text the leading zeros keep the running value at 0, so its length alone cannot
  // trip the overflow test.
  const Case cases[] = {{"1", 1}, {"007", 7}, {"1000000", 1000000}, {"0000000000000000000000001000000", 1000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_count(c.text), c.value);
  }
}

// Each refusal carries the program's own message and exception type, never the library's stoull texts.
TEST(ParseCount, RefusalsInOrderOfTheRules) {
  enum class Kind { invalid_argument, out_of_range };
  struct Case {
    // A std::string keeps the embedded zero byte of one row, where a plain C string would end at
    // the 5.
    std::string text;
    Kind kind;
    const char* message;
  };
  // At its last digit, 18446744073709551616 compares 1844674407370955161 with (max - 6) / 10 =
  // 1844674407370955160 and overflows. Ending in 5, the limit is 1844674407370955161, so it passes
  // and fails the range check instead.
  const Case cases[] = {
      {"", Kind::invalid_argument, "positive decimal count required"},
      {"+5", Kind::invalid_argument, "positive decimal count required"},
      {"-5", Kind::invalid_argument, "positive decimal count required"},
      {" 5", Kind::invalid_argument, "positive decimal count required"},
      {"5x", Kind::invalid_argument, "positive decimal count required"},
      {"1e3", Kind::invalid_argument, "positive decimal count required"},
      {std::string("5\0", 2), Kind::invalid_argument, "positive decimal count required"},
      {"\xd9\xa3", Kind::invalid_argument, "positive decimal count required"},  // Arabic-Indic digit three
      {"99999999999999999999", Kind::out_of_range, "stoull argument out of range"},
      {"18446744073709551616", Kind::out_of_range, "stoull argument out of range"},
      {"18446744073709551615", Kind::invalid_argument, "count outside 1..1000000"},
      {"0", Kind::invalid_argument, "count outside 1..1000000"},
      {"000", Kind::invalid_argument, "count outside 1..1000000"},
      {"1000001", Kind::invalid_argument, "count outside 1..1000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)parse_count(c.text);
      // Reached only when nothing was thrown; the failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& e) {
      // The two exception types are siblings under std::logic_error, so neither handler can hide
      // the other.
      EXPECT_EQ(c.kind, Kind::out_of_range);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.kind, Kind::invalid_argument);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace qel::app
