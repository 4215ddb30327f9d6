#include "qel/verification/field_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::verification {
namespace {

// Texts either side of the inline capacity, so that every operation is seen with inline and heap storage.
std::vector<std::string> sample_texts() {
  return {"",
          "objective",
          "controls[0].singleton[0]",
          std::string(FieldText::kInlineCapacity - 1, 'a'),
          std::string(FieldText::kInlineCapacity, 'b'),
          std::string(FieldText::kInlineCapacity + 1, 'c'),
          std::string(200, 'd') + "[7]"};
}

// Construction, copies and moves keep the characters; a moved-from text is empty.
TEST(FieldText, KeepsItsCharactersThroughCopiesAndMoves) {
  for (const std::string& text : sample_texts()) {
    SCOPED_TRACE(text.size());
    const FieldText original(text);
    EXPECT_EQ(original.view(), text);
    EXPECT_EQ(original.size(), text.size());
    EXPECT_EQ(original.empty(), text.empty());
    EXPECT_EQ(original.str(), text);
    EXPECT_EQ(std::string(original.begin(), original.end()), text);
    FieldText copy(original);
    EXPECT_EQ(copy, text);
    EXPECT_NE(copy.data(), original.data());
    FieldText moved(std::move(copy));
    EXPECT_EQ(moved, text);
    EXPECT_TRUE(copy.empty());  // a moved-from text is empty by contract
    EXPECT_EQ(copy, "");
  }
}

// Every assignment direction: inline over heap, heap over inline, over itself, and from a moved text.
TEST(FieldText, AssignmentBetweenInlineAndHeapTexts) {
  const std::vector<std::string> texts = sample_texts();
  for (const std::string& from : texts) {
    for (const std::string& to : texts) {
      SCOPED_TRACE(std::to_string(from.size()) + " over " + std::to_string(to.size()));
      FieldText target(to);
      const FieldText source(from);
      target = source;
      EXPECT_EQ(target, from);
      EXPECT_EQ(source, from);
      FieldText donor(from);
      FieldText other(to);
      other = std::move(donor);
      EXPECT_EQ(other, from);
      EXPECT_TRUE(donor.empty());
    }
    FieldText self(from);
    const FieldText& alias = self;
    self = alias;
    EXPECT_EQ(self, from);
    self = std::move(self);
    EXPECT_EQ(self, from);
  }
}

// `joined` runs its parts together, also across the inline capacity.
TEST(FieldText, JoinedRunsThePartsTogether) {
  const std::string long_part(FieldText::kInlineCapacity, 'x');
  struct Case {
    std::string_view first, second, third;
  };
  const Case cases[] = {
      {"", "", ""},
      {"temporal[3]", ".lower", ""},
      {"states[2]", ".inequalities", "[31]"},
      {"", "", "[0]"},
      {long_part, "", ""},
      {long_part, ".", ""},
      {"a", long_part, "b"},
  };
  for (const auto& c : cases) {
    const std::string expected = std::string(c.first) + std::string(c.second) + std::string(c.third);
    SCOPED_TRACE(expected);
    EXPECT_EQ(FieldText::joined(c.first, c.second, c.third), expected);
  }
}

// Parts of every short length land in place, each either side of the lengths copied as two overlapping
// words (8 to 16), with distinct characters so that a misplaced or lost byte shows; indices either side of a
// digit more.
TEST(FieldText, PartsOfEveryShortLengthLandInPlace) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (std::size_t n = 0; n <= 20; ++n) {
    const std::string part = letters.substr(0, n);
    const std::string other = letters.substr(26 - n);
    SCOPED_TRACE(n);
    EXPECT_EQ(FieldText(part), part);
    EXPECT_EQ(FieldText::joined(part, "|", other), part + "|" + other);
    EXPECT_EQ(FieldText::joined(other, part, ""), other + part);
    for (const std::uint64_t index : {0, 9, 10, 99, 100}) {
      EXPECT_EQ(FieldText::indexed(part, other, index), part + other + "[" + std::to_string(index) + "]");
    }
  }
}

// Comparisons read the other side as a view: texts, views, strings and literals, in either order.
TEST(FieldText, ComparesAndPrintsLikeAView) {
  const FieldText field("dynamics[0][0]");
  EXPECT_TRUE(field == "dynamics[0][0]");
  EXPECT_TRUE("dynamics[0][0]" == field);
  EXPECT_TRUE(field == std::string("dynamics[0][0]"));
  EXPECT_TRUE(field == FieldText("dynamics[0][0]"));
  EXPECT_FALSE(field == "dynamics[0][0] ");
  EXPECT_FALSE(field == "dynamics[0][1]");
  EXPECT_TRUE(field != "dynamics[0]");
  EXPECT_TRUE(field < "dynamics[0][1]");
  EXPECT_TRUE(FieldText("a") < FieldText("b"));
  EXPECT_TRUE(FieldText("") < FieldText("a"));
  EXPECT_EQ(field[8], '[');
  std::ostringstream out;
  out << '|' << std::left << std::setw(16) << field << '|' << FieldText(std::string(60, 'z')) << '|';
  EXPECT_EQ(out.str(), "|dynamics[0][0]  |" + std::string(60, 'z') + "|");
}

}  // namespace
}  // namespace qel::verification
