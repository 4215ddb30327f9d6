/*
 * Checks parse_json and read_json_file by comparing their outcome, as one line of text, with the
 * expected message, so wording and position are pinned together. The parse tests feed strings
 * straight in; the file tests write small files into a temporary directory that the fixture
 * creates before a test and removes after it. A change in nlohmann-json's descriptions would show
 * here too.
 */
#include "qel/io/json_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

namespace qel::io {
namespace {

// Reduces a result to describe()'s line or "ok"; the parsed value itself is not looked at.
std::string outcome(const InputResult<nlohmann::json>& result) {
  if (const auto* error = std::get_if<InputError>(&result)) return describe(*error);
  return "ok";
}

// Malformed text is reported once, at the line and byte column where the parser stopped.
TEST(ParseJson, LocatesEverySyntaxFault) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "f.json:1:1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"[1,]", "f.json:1:4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"{\"a\": 1\n  \"b\": 2}",
       "f.json:2:5: syntax error while parsing object - unexpected string literal; expected '}'"},
      {"[0.5,\n1e400]", "f.json:2:5: number overflow parsing '1e400'"},
      {"{} x",
       "f.json:1:4: syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input"},
      {"[\"a",
       "f.json:1:4: syntax error while parsing value - invalid string: missing closing quote; last read: '\"a'"},
      {"{\"states\": [[1, 2], [3,",
       "f.json:1:24: syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(parse_json(c.text, "f.json")), c.expected);
  }
}

// Nesting is refused at the bracket that passes the limit, however deep the document goes, so a hostile
// document can neither exhaust the stack nor build a huge tree.
TEST(ParseJson, BoundsNesting) {
  const std::size_t limit = kMaxNestingDepth;
  // Exactly 64 levels still parse, and one more is refused at its own bracket.
  EXPECT_EQ(outcome(parse_json(std::string(limit, '[') + std::string(limit, ']'), "f.json")), "ok");
  EXPECT_EQ(outcome(parse_json(std::string(limit + 1, '[') + std::string(limit + 1, ']'), "f.json")),
            "f.json:1:65: nesting deeper than 64 levels");
  // No closing bracket exists here, yet the nesting fault is reported, so the parser stopped
  // before the end of input.
  EXPECT_EQ(outcome(parse_json(std::string(1000000, '['), "f.json")), "f.json:1:65: nesting deeper than 64 levels");
  EXPECT_EQ(outcome(parse_json("{\"a\":\n" + std::string(1000000, '['), "f.json")),
            "f.json:2:64: nesting deeper than 64 levels");
}

class ReadJsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::path(::testing::TempDir()) / "qel_io_read_json_file";
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = directory_ / name;
    // The temporary stream is closed at the end of the statement, so its text is flushed before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path directory_;
};

// Files that cannot be read give one message naming the file; a readable file is parsed as text is.
TEST_F(ReadJsonFile, NamesTheFileInEveryFault) {
  const auto missing = directory_ / "missing.json";
  EXPECT_EQ(outcome(read_json_file(missing)), missing.string() + ": cannot open file: No such file or directory");
  EXPECT_EQ(outcome(read_json_file(directory_)), directory_.string() + ": is a directory, not a file");
  const auto empty = write("empty.json", "");
  EXPECT_EQ(outcome(read_json_file(empty)), empty.string() +
                                                ":1:1: syntax error while parsing value - unexpected end of input; "
                                                "expected '[', '{', or a literal");
  const auto good = write("good.json", "{\"a\": [1, 2.5]}");
  const auto document = read_json_file(good);
  // Asserted, because std::get would throw if the result held an InputError.
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(document));
  EXPECT_EQ(std::get<nlohmann::json>(document)["a"][1].get<double>(), 2.5);
}

}  // namespace
}  // namespace qel::io
