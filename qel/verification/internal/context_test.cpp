#include "qel/verification/internal/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "qel/numeric/matrix.h"
#include "qel/testing/values.h"
#include "qel/verification/verification_test_support.h"

// Counts heap allocations so that the arithmetic operations can be shown to allocate nothing.
namespace {
std::uint64_t g_allocations = 0;
}  // namespace

// Out of line, so that the compiler does not pair an inlined malloc with a delete-expression.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qel::verification {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();

// A fixed monotonic clock: tests set the reading and count how often it is read.
Clock::time_point g_now{};
int g_clock_reads = 0;
Clock::time_point fixed_clock() {
  ++g_clock_reads;
  return g_now;
}

// The report parts a context writes, with a context over them that reads the fixed clock.
struct Fixture : test_support::ReportFixture {
  using ReportFixture::ReportFixture;
  VerificationContext context() { return ReportFixture::context(nullptr, &fixed_clock); }
};

using test_support::stops;

// Checks that exactly one stop diagnostic was appended, last, with the given termination and message.
void expect_stop(const Fixture& f, Termination termination, const std::string& message) {
  EXPECT_EQ(f.termination, termination);
  ASSERT_FALSE(f.diagnostics.empty());
  EXPECT_EQ(f.diagnostics.back(), (Diagnostic{Severity::unsupported, "verification", message}));
  int count = 0;
  for (const auto& d : f.diagnostics) count += d.field == "verification" ? 1 : 0;
  EXPECT_EQ(count, 1);
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Products stop on non-finite results first and on exact-zero products of nonzero factors; a subnormal
// product and a product with a zero factor pass unchanged.
TEST(CheckedProduct, StopsOnNonfiniteAndUnderflowOnly) {
  struct Case {
    const char* name;
    double a, b;
    const char* stop;  // null: returns a × b
  };
  const Case cases[] = {
      {"underflow to zero", 1e-200, 1e-200, "nonzero product underflow"},
      {"negative underflow to -0", -1e-200, 1e-200, "nonzero product underflow"},
      {"overflow", 1e200, 1e200, "nonfinite verification arithmetic"},
      {"infinite factor times zero", kInf, 0.0, "nonfinite verification arithmetic"},
      {"NaN factor", kNaN, 1.0, "nonfinite verification arithmetic"},
      {"zero factor", 0.0, 1e300, nullptr},
      {"negative zero factor", -0.0, 5.0, nullptr},
      {"subnormal result", 1e-160, 1e-160, nullptr},
      {"smallest subnormal", kMinSubnormal, 1.0, nullptr},
      {"plain", 3.0, -0.5, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto context = f.context();
    double p = 0;
    const bool stopped = stops([&] { p = checked_product(context, c.a, c.b); });
    if (c.stop) {
      EXPECT_TRUE(stopped);
      expect_stop(f, Termination::numerical_failure, c.stop);
    } else {
      EXPECT_FALSE(stopped);
      EXPECT_EQ(bits(p), bits(c.a * c.b));
      EXPECT_TRUE(f.diagnostics.empty());
      EXPECT_EQ(f.termination, Termination::completed);
    }
  }
}

// checked_finite refuses exactly infinities and NaN and returns everything else bit for bit.
TEST(CheckedFinite, RefusesOnlyNonfiniteValues) {
  for (double x : {0.0, -0.0, kMinSubnormal, -1e308, std::numeric_limits<double>::max()}) {
    Fixture f;
    auto context = f.context();
    EXPECT_EQ(bits(checked_finite(context, x)), bits(x));
  }
  for (double x : {kInf, -kInf, kNaN}) {
    Fixture f;
    auto context = f.context();
    EXPECT_TRUE(stops([&] { (void)checked_finite(context, x); }));
    expect_stop(f, Termination::numerical_failure, "nonfinite verification arithmetic");
  }
}

// The stop flag is read before the deadline, and a deadline equal to the clock reading has passed.
TEST(ObserveStop, CancellationBeforeDeadlineAndInclusiveDeadline) {
  g_now = Clock::time_point(std::chrono::nanoseconds(1000));
  struct Case {
    const char* name;
    bool stop_requested;
    std::optional<std::chrono::nanoseconds> deadline;
    std::optional<Termination> termination;
    const char* message;
  };
  const Case cases[] = {
      {"nothing", false, std::nullopt, std::nullopt, nullptr},
      {"deadline ahead by 1ns", false, std::chrono::nanoseconds(1001), std::nullopt, nullptr},
      {"deadline equal to reading", false, std::chrono::nanoseconds(1000), Termination::resource_limit,
       "deadline observed"},
      {"deadline passed", false, std::chrono::nanoseconds(10), Termination::resource_limit, "deadline observed"},
      {"stop requested", true, std::nullopt, Termination::cancelled, "cancellation observed"},
      {"stop and passed deadline", true, std::chrono::nanoseconds(10), Termination::cancelled,
       "cancellation observed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source source;
    Fixture f;
    f.control.stop = source.get_token();
    if (c.stop_requested) source.request_stop();
    if (c.deadline) f.control.deadline = Clock::time_point(*c.deadline);
    auto context = f.context();
    const bool stopped = stops([&] { observe_stop(context); });
    EXPECT_EQ(stopped, c.termination.has_value());
    if (c.termination) {
      expect_stop(f, *c.termination, c.message);
    } else {
      EXPECT_TRUE(f.diagnostics.empty());
    }
  }
}

// A stop requested while a call runs is seen by the next check, however the row's terms are checked: by
// `observe_stop` and `add_term` at once, and inside a row longer than one block of terms before its end. Rows
// of a dense and a CSR matrix, both longer than kTermsPerStopLook.
TEST(ObserveStop, SeesStopRequestedAfterTheCallBegan) {
  constexpr std::size_t kColumns = 3 * kTermsPerStopLook + 1;
  const std::vector<double> ones(kColumns, 1.0);
  numeric::CsrMatrix csr{1, kColumns, {0, kColumns}, {}, ones};
  for (std::size_t j = 0; j < kColumns; ++j) csr.indices.push_back(j);
  const numeric::Matrix matrices[] = {testing::unwrap(numeric::make_dense_matrix({1, kColumns, ones})),
                                      testing::unwrap(numeric::make_csr_matrix(csr))};
  for (const auto& matrix : matrices) {
    std::stop_source source;
    Fixture f;
    f.control.stop = source.get_token();
    auto context = f.context();
    // Nothing requested yet: the whole row is added.
    EXPECT_EQ(accumulate_products(context, matrix, 0, ones, RowSums{}).sum, static_cast<double>(kColumns));
    source.request_stop();
    EXPECT_TRUE(stops([&] { (void)accumulate_products(context, matrix, 0, ones, RowSums{}); }));
    expect_stop(f, Termination::cancelled, "cancellation observed");
  }
  std::stop_source source;
  Fixture f;
  f.control.stop = source.get_token();
  auto context = f.context();
  RowSums sums;
  add_term(context, sums, 1.0, 2.0);
  source.request_stop();
  EXPECT_TRUE(stops([&] { add_term(context, sums, 1.0, 2.0); }));
  expect_stop(f, Termination::cancelled, "cancellation observed");
  EXPECT_EQ(sums.sum, 2.0);
}

// Without a deadline the clock is never read.
TEST(ObserveStop, ReadsClockOnlyWithDeadline) {
  Fixture f;
  auto context = f.context();
  g_clock_reads = 0;
  observe_stop(context);
  EXPECT_EQ(g_clock_reads, 0);
  f.control.deadline = Clock::time_point::max();
  auto with_deadline = f.context();
  observe_stop(with_deadline);
  EXPECT_EQ(g_clock_reads, 1);
}

// A stop overwrites the termination and keeps everything recorded before it.
TEST(StopVerification, KeepsEarlierRecordsAndOverwritesTermination) {
  Fixture f;
  f.termination = Termination::cancelled;
  auto context = f.context();
  add_diagnostic(context, Severity::refuted, "states[0]", "point belongs to an empty domain");
  EXPECT_TRUE(record_residual(context, "initial[0]", 0.0, 1.0, true));
  EXPECT_TRUE(stops([&] { stop_verification(context, Termination::numerical_failure, "why"); }));
  expect_stop(f, Termination::numerical_failure, "why");
  ASSERT_EQ(f.diagnostics.size(), 2u);
  EXPECT_EQ(f.diagnostics[0].field, "states[0]");
  EXPECT_EQ(f.residuals.size(), 1u);
}

// Terms are added in column order, vector entry as left factor, signed and absolute sums accumulated
// term by term from the given start.
TEST(AccumulateProducts, SumsInColumnOrderFromTheStart) {
  auto matrix = std::get<numeric::Matrix>(numeric::make_dense_matrix({2, 3, {1.0, 1.0, 1.0, 2.0, -3.0, 0.5}}));
  const std::vector<double> y = {1e16, 1.0, -1e16};
  Fixture f;
  auto context = f.context();
  const RowSums row0 = accumulate_products(context, matrix, 0, y, RowSums{});
  // (((0 + 1e16) + 1) + -1e16) loses the 1; any other order would keep it.
  EXPECT_EQ(row0.sum, ((1e16 + 0.0) + 1.0) + -1e16);
  EXPECT_EQ(row0.sum, 0.0);
  EXPECT_EQ(row0.abs_sum, ((1e16 + 0.0) + 1.0) + 1e16);
  const RowSums row1 = accumulate_products(context, matrix, 1, y, RowSums{0.25, 0.25});
  double sum = 0.25, abs_sum = 0.25;
  for (double p : {1e16 * 2.0, 1.0 * -3.0, -1e16 * 0.5}) {
    sum = p + sum;
    abs_sum = std::fabs(p) + abs_sum;
  }
  EXPECT_EQ(bits(row1.sum), bits(sum));
  EXPECT_EQ(bits(row1.abs_sum), bits(abs_sum));
  EXPECT_TRUE(f.residuals.empty());
}

// A CSR row multiplies only its stored entries, yet its sums are bit for bit those of the term-by-term loop
// over every column that reads 0.0 where nothing is stored: random rows with stored and unstored zeros,
// signed zeros in the vector and starts of −0.0, where only the sign of a zero sum can tell them apart.
// Dense handles of the same values, row-major and column-major, give the same bits.
TEST(AccumulateProducts, SparseRowsSumAsTheFullColumnLoop) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const double pool[] = {0.0, -0.0, 1.0, -1.0, 0.5, -3.0, 1e16, -1e16, 0x1p-30, 7.25};
  const auto pick = [&] { return pool[random() % std::size(pool)]; };
  for (int round = 0; round < 400; ++round) {
    const std::size_t rows = 1 + random() % 4;
    const std::size_t cols = 1 + random() % 7;
    numeric::CsrMatrix csr{rows, cols, {0}, {}, {}};
    std::vector<double> dense(rows * cols, 0.0);
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < cols; ++j) {
        if (random() % 2 == 0) continue;  // not stored
        const double value = pick();
        csr.indices.push_back(j);
        csr.values.push_back(value);
        dense[i * cols + j] = value;
      }
      csr.offsets.push_back(csr.values.size());
    }
    std::vector<double> transposed(rows * cols);
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < cols; ++j) transposed[j * rows + i] = dense[i * cols + j];
    }
    const numeric::Matrix sparse = testing::unwrap(numeric::make_csr_matrix(csr));
    const numeric::Matrix row_major = testing::unwrap(numeric::make_dense_matrix({rows, cols, dense}));
    const numeric::Matrix column_major = testing::unwrap(numeric::detail::make_dense_view_matrix(
        {transposed.data(), transposed.size(), rows, cols, 1, static_cast<std::ptrdiff_t>(rows),
         numeric::DenseLayout::column_major}));
    std::vector<double> y(cols);
    for (double& v : y) v = random() % 3 == 0 ? (random() % 2 == 0 ? 0.0 : -0.0) : pick();
    for (std::size_t i = 0; i < rows; ++i) {
      const RowSums start = random() % 2 == 0 ? RowSums{-0.0, 0.0} : RowSums{pick(), 0.5};
      RowSums expected = start;
      for (std::size_t j = 0; j < cols; ++j) {
        const double p = y[j] * sparse.coefficient(i, j);
        expected.sum = p + expected.sum;
        expected.abs_sum = std::fabs(p) + expected.abs_sum;
      }
      for (const numeric::Matrix* matrix : {&sparse, &row_major, &column_major}) {
        Fixture f;
        auto context = f.context();
        const RowSums got = accumulate_products(context, *matrix, i, y, start);
        ASSERT_EQ(bits(got.sum), bits(expected.sum)) << "round " << round << " row " << i;
        ASSERT_EQ(bits(got.abs_sum), bits(expected.abs_sum)) << "round " << round << " row " << i;
      }
    }
  }
}

// A sum of −0.0 meets unstored columns: one whose vector entry is +0 or positive turns it into +0.0, as the
// term y[j] × 0.0 does in the full loop; entries that are all negative or −0 leave it −0.0.
TEST(AccumulateProducts, UnstoredColumnsTurnANegativeZeroSumAsTheirTermsWould) {
  const numeric::Matrix first_only = testing::unwrap(numeric::make_csr_matrix({1, 3, {0, 1}, {0}, {-0.0}}));
  struct Case {
    const char* name;
    std::vector<double> y;
    std::uint64_t sum_bits;
  };
  const Case cases[] = {
      {"all unstored entries negative", {1.0, -2.0, -0.0}, bits(-0.0)},
      {"a positive unstored entry", {1.0, -2.0, 4.0}, bits(0.0)},
      {"a +0 unstored entry", {1.0, 0.0, -1.0}, bits(0.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto context = f.context();
    EXPECT_EQ(bits(accumulate_products(context, first_only, 0, c.y, RowSums{-0.0, 0.0}).sum), c.sum_bits);
  }
}

// The stop check runs once per term, so a deadline reached in the middle of a row stops at that term.
TEST(AccumulateProducts, PollsOncePerTerm) {
  auto matrix = std::get<numeric::Matrix>(numeric::make_dense_matrix({1, 4, {1.0, 1.0, 1.0, 1.0}}));
  const std::vector<double> y = {1.0, 2.0, 3.0, 4.0};
  Fixture f;
  f.control.deadline = Clock::time_point(std::chrono::nanoseconds(1000));
  g_now = Clock::time_point(std::chrono::nanoseconds(0));
  auto context = f.context();
  // The clock passes the deadline from its third reading on.
  context.clock = [] {
    ++g_clock_reads;
    return g_clock_reads >= 3 ? Clock::time_point(std::chrono::nanoseconds(1000)) : g_now;
  };
  g_clock_reads = 0;
  EXPECT_TRUE(stops([&] { (void)accumulate_products(context, matrix, 0, y, RowSums{}); }));
  EXPECT_EQ(g_clock_reads, 3);
  expect_stop(f, Termination::resource_limit, "deadline observed");
}

// A signed or absolute sum that overflows stops, as does a product underflow inside a row.
TEST(AccumulateProducts, StopsOnRowArithmeticFailures) {
  struct Case {
    const char* name;
    std::vector<double> coefficients;
    std::vector<double> y;
    const char* message;
  };
  const Case cases[] = {
      {"signed sum overflow", {1.0, 1.0}, {1e308, 1e308}, "nonfinite verification arithmetic"},
      {"absolute sum overflow", {1.0, -1.0}, {1e308, 1e308}, "nonfinite verification arithmetic"},
      {"term underflow", {1.0, 1e-200}, {1.0, 1e-200}, "nonzero product underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto matrix = std::get<numeric::Matrix>(numeric::make_dense_matrix({1, c.y.size(), c.coefficients}));
    Fixture f;
    auto context = f.context();
    EXPECT_TRUE(stops([&] { (void)accumulate_products(context, matrix, 0, c.y, RowSums{}); }));
    expect_stop(f, Termination::numerical_failure, c.message);
  }
}

// The tolerance is relative × scale + absolute with relative as the left factor, the test is inclusive,
// and only a strict unsatisfied residual sets violation_seen.
TEST(RecordResidual, ToleranceAndSatisfaction) {
  struct Case {
    const char* name;
    double absolute, relative, violation, scale;
    bool strict;
    bool satisfied;
    bool violation_seen;
  };
  const Case cases[] = {
      {"zero violation, zero tolerances", 0.0, 0.0, 0.0, 0.0, true, true, false},
      {"tiniest violation, zero tolerances", 0.0, 0.0, kMinSubnormal, 0.0, true, false, true},
      {"tiniest violation, not strict", 0.0, 0.0, kMinSubnormal, 0.0, false, false, false},
      {"zero relative with subnormal scale", 1e-8, 0.0, 1e-8, kMinSubnormal, true, true, false},
      {"violation equal to tolerance", 1e-8, 1e-8, 2e-8, 1.0, true, true, false},
      {"violation just above tolerance", 1e-8, 1e-8, std::nextafter(1e-8 * 3.0 + 1e-8, 1.0), 3.0, true, false, true},
      {"negative-zero tolerances", -0.0, -0.0, 0.0, 7.0, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.absolute, c.relative);
    auto context = f.context();
    EXPECT_EQ(record_residual(context, "objective", c.violation, c.scale, c.strict), c.satisfied);
    ASSERT_EQ(f.residuals.size(), 1u);
    const ResidualEntry& e = f.residuals[0];
    EXPECT_EQ(e.field, "objective");
    EXPECT_EQ(bits(e.violation), bits(c.violation));
    EXPECT_EQ(bits(e.scale), bits(c.scale));
    EXPECT_EQ(bits(e.tolerance), bits(c.relative * c.scale + c.absolute));
    EXPECT_EQ(e.satisfied, c.satisfied);
    EXPECT_EQ(context.violation_seen, c.violation_seen);
    EXPECT_FALSE(context.unestablished_seen);
  }
}

// Stops inside record_residual leave no entry: tolerance underflow, non-finite inputs, and a stop
// request, which is observed before the limit.
TEST(RecordResidual, StopsBeforeAppending) {
  struct Case {
    const char* name;
    double relative, violation, scale;
    std::uint64_t limit;
    bool cancel;
    Termination termination;
    const char* message;
  };
  const Case cases[] = {
      {"tolerance product underflow", 1e-8, 0.0, kMinSubnormal, 10, false, Termination::numerical_failure,
       "nonzero product underflow"},
      {"infinite scale", 1e-8, 0.0, kInf, 10, false, Termination::numerical_failure,
       "nonfinite verification arithmetic"},
      {"NaN violation", 1e-8, kNaN, 1.0, 10, false, Termination::numerical_failure,
       "nonfinite verification arithmetic"},
      {"tolerance overflow", 1e300, 0.0, 1e300, 10, false, Termination::numerical_failure,
       "nonfinite verification arithmetic"},
      {"limit zero", 1e-8, 0.0, 1.0, 0, false, Termination::resource_limit, "residual count limit reached"},
      {"limit before arithmetic", 1e-8, kNaN, kInf, 0, false, Termination::resource_limit,
       "residual count limit reached"},
      {"cancel wins over limit", 1e-8, 0.0, 1.0, 0, true, Termination::cancelled, "cancellation observed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(1e-8, c.relative, c.limit);
    std::stop_source source;
    f.control.stop = source.get_token();
    if (c.cancel) source.request_stop();
    auto context = f.context();
    EXPECT_TRUE(stops([&] { record_residual(context, "initial[0]", c.violation, c.scale, true); }));
    EXPECT_TRUE(f.residuals.empty());
    EXPECT_FALSE(context.violation_seen);
    expect_stop(f, c.termination, c.message);
  }
}

// With a limit of 1 the first residual is recorded and the second stops, so exactly `limit` entries exist.
TEST(RecordResidual, LimitOneRecordsOneEntry) {
  Fixture f(1e-8, 1e-8, 1);
  auto context = f.context();
  EXPECT_TRUE(record_residual(context, "initial[0]", 0.0, 2.0, true));
  EXPECT_TRUE(stops([&] { record_residual(context, "initial[1]", 0.0, 2.0, true); }));
  ASSERT_EQ(f.residuals.size(), 1u);
  EXPECT_EQ(f.residuals[0].field, "initial[0]");
  expect_stop(f, Termination::resource_limit, "residual count limit reached");
}

// record_difference records |a − b| against max(|a|, |b|) and stops when the difference overflows.
TEST(RecordDifference, ViolationAndScale) {
  Fixture f;
  auto context = f.context();
  EXPECT_FALSE(record_difference(context, "initial[0]", 5.0, 3.0, true));
  EXPECT_TRUE(record_difference(context, "initial[1]", -2.0, -2.0, false));
  ASSERT_EQ(f.residuals.size(), 2u);
  EXPECT_EQ(f.residuals[0], (ResidualEntry{"initial[0]", 2.0, 5.0, 1e-8 * 5.0 + 1e-8, false}));
  EXPECT_EQ(f.residuals[1], (ResidualEntry{"initial[1]", 0.0, 2.0, 1e-8 * 2.0 + 1e-8, true}));
  EXPECT_TRUE(context.violation_seen);
  EXPECT_TRUE(stops([&] { record_difference(context, "initial[2]", 1e308, -1e308, true); }));
  EXPECT_EQ(f.residuals.size(), 2u);
  expect_stop(f, Termination::numerical_failure, "nonfinite verification arithmetic");
}

// note_unestablished sets its flag and appends an unsupported finding; add_diagnostic sets no flag.
TEST(Diagnostics, NoteUnestablishedSetsFlag) {
  Fixture f;
  auto context = f.context();
  add_diagnostic(context, Severity::refuted, "states[1]", "point belongs to an empty domain");
  EXPECT_FALSE(context.unestablished_seen);
  EXPECT_FALSE(context.violation_seen);
  note_unestablished(context, "controls[0]", "unknown set representation");
  EXPECT_TRUE(context.unestablished_seen);
  EXPECT_THAT(f.diagnostics,
              ::testing::ElementsAre(Diagnostic{Severity::refuted, "states[1]", "point belongs to an empty domain"},
                                     Diagnostic{Severity::unsupported, "controls[0]", "unknown set representation"}));
}

// Paths are the base with unpadded decimal indices; nested paths compose by plain appending.
TEST(IndexedPath, Composition) {
  EXPECT_EQ(indexed_path(indexed_path("controls", 0) + ".singleton", 0), "controls[0].singleton[0]");
  EXPECT_EQ(indexed_path(indexed_path("dynamics", 0), 0), "dynamics[0][0]");
  EXPECT_EQ(indexed_path(indexed_path("states", 2) + ".inequalities", 0), "states[2].inequalities[0]");
  EXPECT_EQ(indexed_path("temporal", 10), "temporal[10]");
  EXPECT_EQ(indexed_path("", 907), "[907]");
  EXPECT_EQ(indexed_path("x", std::numeric_limits<std::uint64_t>::max()), "x[18446744073709551615]");
  EXPECT_EQ(indexed_path("controls[0]", ".singleton", 0), "controls[0].singleton[0]");
  EXPECT_EQ(indexed_path("states[2]", ".inequalities", 31), "states[2].inequalities[31]");
  EXPECT_EQ(indexed_path("x", "", 7), "x[7]");
  // Either side of the longest text that a string holds without the heap (15 characters).
  EXPECT_EQ(indexed_path("abcdefghijk", 99), "abcdefghijk[99]");
  EXPECT_EQ(indexed_path("abcdefghijk", 100), "abcdefghijk[100]");
  EXPECT_EQ(indexed_path("abcdef", "ghijk", 99), "abcdefghijk[99]");
  EXPECT_EQ(indexed_path("abcdef", "ghijkl", 99), "abcdefghijkl[99]");
  EXPECT_EQ(indexed_path("", "", 0), "[0]");
}

// A residual's field is the same text as the path, and a path of up to FieldText::kInlineCapacity characters
// is made without a heap block; one character more takes exactly one.
TEST(IndexedField, SameTextAsThePathAndInlineUpToCapacity) {
  struct Case {
    const char* base;
    const char* member;
    std::uint64_t index;
    std::uint64_t allocations;
  };
  const std::string base36(36, 'b');  // with "[0]" 39 characters, with "[10]" 40, with "[100]" 41
  const Case cases[] = {
      {"controls[0]", ".singleton", 0, 0},
      {"states[699]", ".inequalities", 0, 0},
      {"initial", "", 3, 0},
      {"", "", 0, 0},
      {"x", "", std::numeric_limits<std::uint64_t>::max(), 0},
      {base36.c_str(), "", 0, 0},
      {base36.c_str(), "", 10, 0},
      {base36.c_str(), "", 100, 1},
      {"states[12345678]", ".inequalities", 12345678901234567890u, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(indexed_path(c.base, c.member, c.index));
    const std::uint64_t before = g_allocations;
    const FieldText field = indexed_field(c.base, c.member, c.index);
    EXPECT_EQ(g_allocations - before, c.allocations);
    EXPECT_EQ(field, indexed_path(c.base, c.member, c.index));
    EXPECT_EQ(field.size(), indexed_path(c.base, c.member, c.index).size());
  }
}

// Hex digits are the full bit pattern, lower case, most significant nibble first, appended to the text.
TEST(AppendHexBits, BitPatterns) {
  struct Case {
    double x;
    const char* digits;
  };
  const Case cases[] = {
      {1.0, "3ff0000000000000"},
      {-0.0, "8000000000000000"},
      {0.0, "0000000000000000"},
      {kMinSubnormal, "0000000000000001"},
      {-2.5, "c004000000000000"},
      {kInf, "7ff0000000000000"},
      {std::bit_cast<double>(std::uint64_t{0x0123456789abcdef}), "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    std::string text = "p:";
    append_hex_bits(text, c.x);
    EXPECT_EQ(text, std::string("p:") + c.digits);
  }
}

// −0.0 counts as nonnegative; NaN, infinities and negative values do not. An empty span is all finite.
TEST(Predicates, FiniteNonnegativeAndAllFinite) {
  EXPECT_TRUE(is_finite_nonnegative(0.0));
  EXPECT_TRUE(is_finite_nonnegative(-0.0));
  EXPECT_TRUE(is_finite_nonnegative(kMinSubnormal));
  EXPECT_FALSE(is_finite_nonnegative(-kMinSubnormal));
  EXPECT_FALSE(is_finite_nonnegative(kInf));
  EXPECT_FALSE(is_finite_nonnegative(kNaN));
  EXPECT_FALSE(is_finite_nonnegative(-1e-9));
  EXPECT_TRUE(all_finite({}));
  const std::vector<double> finite = {0.0, -1e308, kMinSubnormal};
  EXPECT_TRUE(all_finite(finite));
  for (double bad : {kInf, -kInf, kNaN}) {
    const std::vector<double> values = {1.0, 2.0, bad};
    EXPECT_FALSE(all_finite(values));
  }
}

// positive_part never yields −0.0.
TEST(Predicates, PositivePartIsNeverNegativeZero) {
  EXPECT_EQ(bits(positive_part(-0.0)), bits(0.0));
  EXPECT_EQ(bits(positive_part(-3.0)), bits(0.0));
  EXPECT_EQ(bits(positive_part(0.0)), bits(0.0));
  EXPECT_EQ(positive_part(2.5), 2.5);
}

// The arithmetic path, including the stop check with a deadline, allocates nothing.
TEST(Allocation, ArithmeticPathAllocatesNothing) {
  auto matrix = std::get<numeric::Matrix>(numeric::make_dense_matrix({1, 3, {1.0, -2.0, 3.0}}));
  const std::vector<double> y = {0.5, 0.25, 0.125};
  Fixture f;
  f.control.deadline = Clock::time_point::max();
  auto context = f.context();
  const std::uint64_t before = g_allocations;
  RowSums sums = accumulate_products(context, matrix, 0, y, RowSums{});
  add_term(context, sums, 2.0, 3.0);
  const double p = checked_product(context, sums.sum, 2.0);
  const double q = checked_finite(context, p);
  observe_stop(context);
  EXPECT_EQ(g_allocations, before);
  EXPECT_EQ(q, ((0.5 * 1.0 + 0.25 * -2.0) + 0.125 * 3.0 + 6.0) * 2.0);
}

}  // namespace
}  // namespace qel::verification
