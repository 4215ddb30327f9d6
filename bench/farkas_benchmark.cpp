// The exact Farkas check per nonzero product, beside GMP rationals forming the same sums in the same
// binary, and the heap allocations of one check (counted by replacing the global allocation functions).
//
// The certificate cancels exactly (row pairs with equal and opposite products over the whole exponent
// range), so every product is formed and every column decided exactly.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <variant>

#include "bench/farkas_support.h"
#include "qel/lp/farkas_certificate.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qel;

// 50,000 row pairs of two entries over 20,000 variables: 200,000 stored entries.
const bench::FarkasCase& large_case() {
  static const bench::FarkasCase c = [] {
    numeric::testing::HardRows values(20261221);
    return bench::paired_case(values, 50000, 20000, 2);
  }();
  return c;
}

// Products whose two factors are nonzero: the ones either engine must form.
double nonzero_products(const bench::FarkasCase& c) {
  const auto& d = c.definition;
  const auto& y = c.certificate;
  const auto both = [](double a, double b) { return a != 0.0 && b != 0.0 ? 1 : 0; };
  std::size_t count = 0;
  for (std::size_t i = 0; i < d.rows.size(); ++i) {
    for (std::size_t k = d.constraints.offsets[i]; k < d.constraints.offsets[i + 1]; ++k) {
      count += both(d.constraints.values[k], y.row_lower[i]) + both(d.constraints.values[k], y.row_upper[i]);
    }
    if (d.rows[i].lower) count += both(*d.rows[i].lower, y.row_lower[i]);
    if (d.rows[i].upper) count += both(*d.rows[i].upper, y.row_upper[i]);
  }
  for (std::size_t j = 0; j < d.variables.size(); ++j) {
    count += both(1.0, y.variable_lower[j]) + both(1.0, y.variable_upper[j]);
    if (d.variables[j].lower) count += both(*d.variables[j].lower, y.variable_lower[j]);
    if (d.variables[j].upper) count += both(*d.variables[j].upper, y.variable_upper[j]);
  }
  return static_cast<double>(count);
}

void farkas_check(benchmark::State& state) {
  const bench::FarkasCase& c = large_case();
  const lp::LinearProgram program = std::get<lp::LinearProgram>(lp::build_linear_program(c.definition));
  const double products = nonzero_products(c);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    lp::FarkasCheckResult result = lp::check_farkas_certificate(program, c.certificate);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    if (!std::holds_alternative<sets::FarkasCertificate>(result)) {
      state.SkipWithError("certificate refused");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.counters["per_product"] =
      benchmark::Counter(products, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocations_per_call"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["allocations_per_product"] =
      benchmark::Counter(static_cast<double>(allocations) / products, benchmark::Counter::kAvgIterations);
}

void gmp_mpq(benchmark::State& state) {
  const bench::FarkasCase& c = large_case();
  const double products = nonzero_products(c);
  bench::RationalFarkasVerdict oracle;
  for (auto _ : state) {
    if (oracle(c.definition, c.certificate) != bench::FarkasVerdict::accepted) {
      state.SkipWithError("certificate refused");
      break;
    }
  }
  state.counters["per_product"] =
      benchmark::Counter(products, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(farkas_check)->Unit(benchmark::kMillisecond);
BENCHMARK(gmp_mpq)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
