// Allocation failure at every allocation of a whole command: each run ends with "qel: out of memory" and
// status 2, or, where the failure is absorbed, exactly as it ends without one; never with an abort or with
// another outcome. (A string stream that cannot grow sets its error state rather than throw, which CLI11 meets
// when it formats an option's default for the help text. The text report is written as it is made, so a
// failure while it is written leaves its first lines on standard output.)
//
// This program replaces the global allocation functions with counting ones; while a countdown is armed, the
// allocation that brings it to zero throws std::bad_alloc (the nothrow forms return null), and every other
// allocation succeeds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "qel/cli/command.h"

namespace {

// Allocations left before the one that fails; negative when none is to fail.
std::atomic<std::int64_t> remaining{-1};

void* allocate(std::size_t size, std::size_t alignment) {
  if (remaining.load(std::memory_order_relaxed) >= 0 && remaining.fetch_sub(1, std::memory_order_relaxed) == 0) {
    throw std::bad_alloc();
  }
  if (size == 0) size = 1;
  void* block = alignment <= alignof(std::max_align_t)
                    ? std::malloc(size)
                    : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(a));
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }

namespace qel::cli {
namespace {

// An output stream over a buffer reserved beforehand, so that writing allocates nothing: what is tested is
// the command, not the growth of a string stream.
class FixedOutput : public std::streambuf {
 public:
  FixedOutput() : data_(std::size_t{1} << 20, '\0') { reset(); }
  void reset() { setp(data_.data(), data_.data() + data_.size()); }
  [[nodiscard]] std::string text() const { return std::string(pbase(), pptr()); }

 private:
  std::string data_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
  bool failed;  // the armed allocation was reached
};

Outcome run_with_failure_at(const std::vector<std::string>& arguments, std::int64_t allocation) {
  static FixedOutput out_buffer;
  static FixedOutput err_buffer;
  out_buffer.reset();
  err_buffer.reset();
  std::ostream out(&out_buffer);
  std::ostream err(&err_buffer);
  std::vector<const char*> argv{"qel"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  remaining.store(allocation, std::memory_order_relaxed);
  const int status = run(static_cast<int>(argv.size()), argv.data(), out, err);
  const bool failed = remaining.exchange(-1, std::memory_order_relaxed) < 0;
  return Outcome{status, out_buffer.text(), err_buffer.text(), allocation >= 0 && failed};
}

// A horizon-2 cut of the example problem and plan, written beside the test, so that the run has a few
// thousand allocations rather than tens of thousands.
class OutOfMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::filesystem::path examples = QEL_EXAMPLES_DIR;
    // One directory per process: CTest runs the tests of this program side by side.
    directory_ = std::filesystem::path(::testing::TempDir()) / ("qel_cli_out_of_memory." + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    nlohmann::json problem = nlohmann::json::parse(std::ifstream(examples / "double_integrator.json"));
    problem["state_times"] = {0.0, 0.1, 0.2};
    const auto cut = [](nlohmann::json& array, std::ptrdiff_t size) {
      array = nlohmann::json::array_t(array.begin(), array.begin() + size);
    };
    cut(problem["controls"]["continuous"], 2);
    cut(problem["states"], 3);
    nlohmann::json plan = nlohmann::json::parse(std::ifstream(examples / "plan_verified.json"));
    cut(plan["states"], 3);
    cut(plan["controls"], 2);
    std::ofstream(directory_ / "problem.json") << problem.dump();
    std::ofstream(directory_ / "plan.json") << plan.dump();
    std::filesystem::copy_file(examples / "inner_box.json", directory_ / "inner.json",
                               std::filesystem::copy_options::overwrite_existing);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(directory_); }

  static std::string file(const char* name) { return (directory_ / name).string(); }

  // Fails the allocation k = 0, 1, 2, … of the command until a run reaches no armed allocation.
  static void fail_every_allocation(const std::vector<std::string>& arguments) {
    const Outcome clean = run_with_failure_at(arguments, -1);
    ASSERT_NE(clean.status, kBadInput) << clean.err;
    std::int64_t points = 0;
    std::int64_t absorbed = 0;
    for (std::int64_t k = 0;; ++k) {
      const Outcome outcome = run_with_failure_at(arguments, k);
      if (!outcome.failed) break;
      ++points;
      if (outcome.status == clean.status && outcome.out == clean.out && outcome.err == clean.err) {
        ++absorbed;
        continue;
      }
      ASSERT_EQ(outcome.status, kBadInput) << "allocation " << k << ": " << outcome.err;
      ASSERT_EQ(outcome.err, "qel: out of memory\n") << "allocation " << k;
    }
    // The whole command was reached: reading, publishing, verifying and writing the report.
    EXPECT_GT(points, 1000);
    EXPECT_LT(absorbed, 10);
  }

  static std::filesystem::path directory_;
};

std::filesystem::path OutOfMemory::directory_;

TEST_F(OutOfMemory, VerifyEndsWithTheMessageAtEveryAllocation) {
  fail_every_allocation({"verify", file("problem.json"), file("plan.json")});
  fail_every_allocation({"verify", "--json", file("problem.json"), file("plan.json")});
}

TEST_F(OutOfMemory, CheckEndsWithTheMessageAtEveryAllocation) {
  fail_every_allocation({"check", file("problem.json"), file("plan.json"), "--stage", "1", "--inner", file("inner.json")});
}

}  // namespace
}  // namespace qel::cli
