#include "qel/core/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qel {
namespace {

// A copy shares the characters of its source, so copying never allocates; reading gives the same bytes.
TEST(Text, CopiesShareOneString) {
  const Text original(std::string(40, 'q'));
  const Text copy = original;
  EXPECT_EQ(copy.data(), original.data());
  EXPECT_EQ(&copy.str(), &original.str());
  EXPECT_EQ(copy.str(), std::string(40, 'q'));
  EXPECT_EQ(copy.size(), 40U);
}

// Comparison is byte-wise on content, with Text and every kind of string on either side; texts built
// apart from equal bytes are equal, and embedded zero bytes count.
TEST(Text, ComparesByContent) {
  const Text a("app01-stage-reference");
  const Text b(std::string("app01-stage-reference"));
  const std::string s = "app01-stage-reference";
  const std::string_view v = s;
  EXPECT_NE(a.data(), b.data());
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == s && s == a);
  EXPECT_TRUE(a == v && v == a);
  EXPECT_TRUE(a == "app01-stage-reference" && "app01-stage-reference" == a);
  EXPECT_FALSE(a == "app01-stage-referencf");
  EXPECT_FALSE(a == "app01-stage-referenc");

  const Text zero(std::string_view("a\0b", 3));
  EXPECT_EQ(zero.size(), 3U);
  EXPECT_FALSE(zero == "a");
  EXPECT_TRUE(zero == std::string_view("a\0b", 3));

  // Byte-wise order: a prefix first, bytes as unsigned.
  EXPECT_LT(Text("ab"), Text("abc"));
  EXPECT_LT(Text("abc"), "abd");
  EXPECT_LT(Text("z"), std::string("\xc3\xa9"));
}

// The empty text holds nothing and equals every empty string; clearing and appending make new texts and
// leave other copies as they were.
TEST(Text, EmptyClearAndAppend) {
  const Text empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size(), 0U);
  EXPECT_TRUE(empty == "");
  EXPECT_TRUE(empty == Text(std::string()));
  EXPECT_TRUE(Text("").empty());
  EXPECT_STREQ(empty.c_str(), "");

  Text edited("p");
  const Text kept = edited;
  edited += "'";
  EXPECT_EQ(edited, "p'");
  EXPECT_EQ(kept, "p");
  edited.clear();
  EXPECT_TRUE(edited.empty());
  EXPECT_EQ(kept, "p");
}

// A Text reads where a std::string or a std::string_view is expected, and prints as its characters.
TEST(Text, ReadsAsAString) {
  const Text text("qel.singleton");
  const std::string& as_string = text;
  const std::string_view as_view = text;
  const std::string copied = text;
  EXPECT_EQ(as_string, "qel.singleton");
  EXPECT_EQ(as_view, "qel.singleton");
  EXPECT_EQ(copied, "qel.singleton");
  EXPECT_EQ(std::string(text.begin(), text.end()), "qel.singleton");
  std::ostringstream out;
  out << text;
  EXPECT_EQ(out.str(), "qel.singleton");
}

// Assignments, self-assignments and moves keep every holder's text and free the string with its last
// holder (the sanitizer build reports a leak or a second release); a moved-from text is empty.
TEST(Text, AssignAndMoveKeepEveryHolder) {
  Text a(std::string(32, 'a'));
  Text b(std::string(32, 'b'));
  const char* const a_bytes = a.data();
  b = a;
  EXPECT_EQ(b.data(), a_bytes);
  Text& same = a;
  a = same;
  EXPECT_EQ(a.data(), a_bytes);
  a = std::move(same);
  EXPECT_EQ(a.data(), a_bytes);

  Text moved(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(moved.data(), a_bytes);
  b = Text("other");
  EXPECT_EQ(b, "other");
  EXPECT_EQ(moved, std::string(32, 'a'));
  b = std::move(moved);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(b.data(), a_bytes);
  a = b;
  b.clear();
  EXPECT_EQ(a, std::string(32, 'a'));
}

// Copies made and dropped on several threads at once leave the shared string intact.
TEST(Text, CopiesOnSeveralThreads) {
  const Text shared(std::string(64, 's'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 10000; ++i) {
        const Text copy = shared;
        if (copy.size() != 64) std::abort();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared, std::string(64, 's'));
}

}  // namespace
}  // namespace qel
