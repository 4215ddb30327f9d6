#include "qel/io/json_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>

#include "qel/io/plan_file.h"
#include "qel/io/problem_file.h"

namespace qel::io {
namespace {

std::string outcome(const InputResult<JsonTree>& result) {
  if (const auto* error = std::get_if<InputError>(&result)) return describe(*error);
  return "ok";
}

template <class T>
std::string read_outcome(const InputResult<T>& result) {
  if (const auto* error = std::get_if<InputError>(&result)) return describe(*error);
  return "ok";
}

// An object with `count` distinct members and, when `repeat` is given, that member's name once more at the end.
std::string wide_object(int count, int repeat) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  if (repeat >= 0) text += "\"m" + std::to_string(repeat) + "\": 0, ";
  return text + "\"last\": 0}";
}

// A name repeated within one object is refused at the repeated name, with its pointer; equal names are
// compared as the texts they decode to, and names may repeat across objects.
TEST(JsonTree, RefusesARepeatedMemberName) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"format":"qel.plan/1","states":[[0]],"controls":[],"objective":5,"objective":0})",
       "f.json:1:67: /objective: duplicate member"},
      {"{\n  \"a\": 1,\n  \"b\": [{\"c\": 1,\n    \"c\": 2}]}", "f.json:4:5: /b/0/c: duplicate member"},
      {R"({"a": [[], {"x": {}, "y": {"z": 1, "z": 1}}]})", "f.json:1:36: /a/1/y/z: duplicate member"},
      {R"({"x/y~": 1, "x\/y~": 2})", "f.json:1:13: /x~1y~0: duplicate member"},
      {R"({"ab": 1, "a\u0062": 2})", "f.json:1:11: /ab: duplicate member"},
      {R"({"\"": 1, "\\": 1, "\"": 2})", "f.json:1:20: /\": duplicate member"},
      {R"({"": 1, "": 2})", "f.json:1:9: /: duplicate member"},
      {wide_object(40, 3), "f.json:1:422: /m3: duplicate member"},
      {wide_object(15, 14), "f.json:1:147: /m14: duplicate member"},
      {wide_object(16, 0), "f.json:1:158: /m0: duplicate member"},
      {wide_object(1000, -1), "ok"},
      {R"({"a": {"a": 1}, "b": {"a": 2}, "A": 3})", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(outcome(parse_tree(c.text, "f.json")), c.expected);
  }
}

// Every reader refuses a repeated member before it reads the document's content.
TEST(JsonTree, EveryReaderRefusesARepeatedMember) {
  EXPECT_EQ(read_outcome(read_plan_text(
                R"({"format":"qel.plan/1","states":[[0]],"controls":[],"objective":5,"objective":0})", "p.json")),
            "p.json:1:67: /objective: duplicate member");
  EXPECT_EQ(read_outcome(read_set_text(R"({"kind": "singleton", "id": "p", "id": "q", "dimension": 1, "point": [0]})",
                                       "s.json")),
            "s.json:1:34: /id: duplicate member");
  EXPECT_EQ(read_outcome(read_problem_text(R"({"format": "qel.problem/1", "format": "qel.problem/1"})", "q.json")),
            "q.json:1:29: /format: duplicate member");
}

// The integer literal -0 is the number −0.0, and still an integer where one is taken.
TEST(JsonTree, ReadsMinusZeroAsNegativeZero) {
  const auto parsed = parse_tree(R"([-0, 0, -0.0, -7, 18446744073709551615])", "f.json");
  ASSERT_EQ(outcome(parsed), "ok");
  const JsonValue root = std::get<JsonTree>(parsed).root();
  ASSERT_EQ(root.size(), 5u);
  EXPECT_TRUE(root[0].is_number_float());
  EXPECT_TRUE(root[0].is_number_integer());
  EXPECT_EQ(root[0].integer(), 0);
  EXPECT_TRUE(std::signbit(root[0].number()));
  EXPECT_TRUE(root[1].is_number_unsigned());
  EXPECT_TRUE(std::signbit(root[2].number()));
  EXPECT_EQ(root[3].integer(), -7);
  EXPECT_EQ(root[4].unsigned_integer(), 18446744073709551615u);
  // Converted to an nlohmann::json document, it stays a negative zero.
  EXPECT_TRUE(std::signbit(json_of(root[0]).get<double>()));

  const auto plan = read_plan_text(R"({"format": "qel.plan/1", "states": [[-0, 0]], "controls": [], "objective": -0})",
                                   "p.json");
  ASSERT_EQ(read_outcome(plan), "ok");
  EXPECT_TRUE(std::signbit(std::get<PlanFile>(plan).witness.states[0][0]));
  EXPECT_FALSE(std::signbit(std::get<PlanFile>(plan).witness.states[0][1]));
  EXPECT_TRUE(std::signbit(std::get<PlanFile>(plan).witness.original_objective));
  const auto set = read_set_text(R"({"kind": "whole_space", "id": "all", "dimension": -0})", "s.json");
  EXPECT_EQ(read_outcome(set), "ok");
}

constexpr const char* kPlan = R"({"format": "qel.plan/1", "states": [[1], [2]], "controls": [[0.5]], "objective": 3})";

// Whatever is readable is read to its end: a pipe, a FIFO, a file opened elsewhere, and a stream cut short
// is located as a file would be.
class JsonStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    // One directory per process: CTest runs the tests of this program side by side.
    directory_ = std::filesystem::path(::testing::TempDir()) / ("qel_io_json_streams." + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Writes `text` into the write end of a pipe from another thread, in small pieces, and closes it.
  static std::thread writer(int fd, std::string text) {
    return std::thread([fd, text = std::move(text)] {
      for (std::size_t at = 0; at < text.size(); at += 7) {
        if (::write(fd, text.data() + at, std::min<std::size_t>(7, text.size() - at)) < 0) break;
      }
      ::close(fd);
    });
  }

  std::filesystem::path directory_;
};

TEST_F(JsonStreams, ReadsAPipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::thread feed = writer(ends[1], kPlan);
  std::FILE* stream = ::fdopen(ends[0], "rb");
  const auto plan = read_plan_stream(stream, "<stdin>");
  std::fclose(stream);
  feed.join();
  ASSERT_EQ(read_outcome(plan), "ok");
  EXPECT_EQ(std::get<PlanFile>(plan).witness.states, (std::vector<std::vector<double>>{{1}, {2}}));
}

TEST_F(JsonStreams, ReadsAFifoByItsPath) {
  const auto fifo = directory_ / "plan.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread feed([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) writer(fd, std::string(kPlan).substr(0, 40)).join();
  });
  const auto plan = read_plan_file(fifo);
  feed.join();
  EXPECT_EQ(read_outcome(plan),
            fifo.string() + ":1:41: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal");
}

TEST_F(JsonStreams, ReadsAFileDescriptorPath) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::thread feed = writer(ends[1], std::string(kPlan) + "\n\n");
  const auto plan = read_plan_file("/dev/fd/" + std::to_string(ends[0]));
  ::close(ends[0]);
  feed.join();
  EXPECT_EQ(read_outcome(plan), "ok");
}

}  // namespace
}  // namespace qel::io
