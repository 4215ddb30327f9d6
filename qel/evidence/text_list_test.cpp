#include "qel/evidence/text_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qel::evidence {
namespace {

std::vector<std::string> contents(const TextList& list) {
  std::vector<std::string> out;
  for (const Text& text : list) out.push_back(text.str());
  if (list.size() != out.size()) out.push_back("size disagrees with the range");
  return out;
}

// Across the step from the one text held in place to the heap array, every way of filling, copying,
// moving and clearing a list keeps its texts in order, and equality agrees with that of the vectors.
TEST(TextList, KeepsItsTextsInOrderAtEveryLength) {
  const std::vector<std::string> names = {"a", "b", "a long input identity that is not held inline", "d"};
  for (std::size_t length = 0; length <= names.size(); ++length) {
    SCOPED_TRACE(length);
    const std::vector<std::string> expected(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(length));
    TextList pushed;
    for (const std::string& name : expected) pushed.push_back(name);
    EXPECT_EQ(contents(pushed), expected);

    const TextList copied = pushed;
    TextList moved_from = pushed;
    const TextList moved = std::move(moved_from);
    TextList assigned{"an", "earlier", "list"};
    assigned = pushed;
    for (const TextList* list : std::initializer_list<const TextList*>{&copied, &moved, &assigned}) {
      EXPECT_EQ(contents(*list), expected);
      EXPECT_TRUE(*list == pushed);
      const std::span<const Text> view = *list;
      ASSERT_EQ(view.size(), length);
      for (std::size_t i = 0; i < length; ++i) EXPECT_EQ(view[i], expected[i]);
    }

    for (std::size_t other = 0; other <= names.size(); ++other) {
      TextList shorter_or_longer;
      for (std::size_t i = 0; i < other; ++i) shorter_or_longer.push_back(names[i]);
      EXPECT_EQ(shorter_or_longer == pushed, other == length) << other;
    }
    if (length > 0) {
      TextList last_differs;
      for (std::size_t i = 0; i + 1 < length; ++i) last_differs.push_back(expected[i]);
      last_differs.push_back(expected.back() + " ");
      EXPECT_FALSE(last_differs == pushed);
    }

    TextList reused = pushed;
    reused.clear();
    EXPECT_TRUE(reused.empty());
    EXPECT_EQ(reused.begin(), reused.end());
    reused.push_back("again");
    EXPECT_EQ(contents(reused), std::vector<std::string>{"again"});
  }
}

// Built from a braced list, a list holds exactly those texts; assigning a braced list replaces them.
TEST(TextList, BracedLists) {
  TextList list{"x", "y"};
  EXPECT_EQ(contents(list), (std::vector<std::string>{"x", "y"}));
  list = {"z"};
  EXPECT_EQ(contents(list), std::vector<std::string>{"z"});
  list = {};
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.data(), nullptr);
}

}  // namespace
}  // namespace qel::evidence
