#include "qel/io/input_error.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "qel/io/plan_file.h"

namespace qel::io {
namespace {

// A fault's line is one line whatever the file holds: member names, the file name and a parser's quote of
// what it read are escaped.
TEST(DescribeInputError, EscapesTextFromOutside) {
  struct Case {
    const char* name;
    std::string text;
    std::string source;
    std::string expected;
  };
  const Case cases[] = {
      {"member name with a line break and a terminal escape",
       "{\"format\": \"qel.plan/1\", \"states\": [[1]], \"controls\": [], \"objective\": 0, "
       "\"x\\nverified     yes\\u001b[2J\": 1}",
       "plan.json", "plan.json: /x\\nverified     yes\\x1b[2J: unknown member"},
      {"file name with a line break", "{\"format\": \"qel.plan/2\"}", "a\nb.json",
       "a\\nb.json: /format: expected \"qel.plan/1\""},
      {"right-to-left override quoted by the parser", "{\"format\": \"\xe2\x80\xae" "ab", "p.json",
       "p.json:1:18: syntax error while parsing value - invalid string: missing closing quote; last read: "
       "'\"\\u{202e}ab'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_plan_text(c.text, c.source);
    ASSERT_TRUE(std::holds_alternative<InputError>(result));
    const std::string line = describe(std::get<InputError>(result));
    EXPECT_EQ(line, c.expected);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

// The pieces of the error keep the text as it stands; only the printed line is escaped.
TEST(DescribeInputError, KeepsTheRawPointer) {
  const auto result = read_plan_text(
      "{\"format\": \"qel.plan/1\", \"states\": [[1]], \"controls\": [], \"objective\": 0, \"a\\u001bb\": 1}",
      "p.json");
  ASSERT_TRUE(std::holds_alternative<InputError>(result));
  EXPECT_EQ(std::get<InputError>(result).pointer, "/a\x1b" "b");
}

}  // namespace
}  // namespace qel::io
