// The exact Farkas check per nonzero product, beside GMP rationals forming the same sums in the same
// binary, and the heap allocations of one check (counted by replacing the global allocation functions).
//
// The certificate cancels exactly (row pairs with equal and opposite products), so every product is formed
// and every column decided exactly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <variant>

#include "bench/allocation_counter.h"
#include "bench/farkas_support.h"
#include "qel/lp/farkas_certificate.h"

namespace {

using namespace qel;

// Values with exponents close together (the common case of a model in one set of units).
class ModerateValues {
 public:
  explicit ModerateValues(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t pick(std::uint64_t bound) { return engine_() % bound; }
  double value() {
    const double v = std::ldexp(1.0 + std::ldexp(static_cast<double>(engine_() >> 12), -52),
                                static_cast<int>(pick(61)) - 30);
    return (engine_() & 1) ? -v : v;
  }

 private:
  std::mt19937_64 engine_;
};

// `pairs` row pairs of two entries over 2/5 as many variables, with values of either kind: hard ones over
// the whole exponent range (every column's sum is then thousands of bits wide) or moderate ones.
template <class Values>
bench::FarkasCase make_case(std::size_t pairs) {
  Values values(20261221);
  bench::FarkasCase c = bench::paired_case(values, pairs, pairs / 5 * 2, 2);
  // A strictly positive constant: nonnegative row endpoints, and no multipliers on the variables.
  for (Interval& row : c.definition.rows) row.lower = std::fabs(*row.lower) + 1.0;
  std::fill(c.certificate.variable_lower.begin(), c.certificate.variable_lower.end(), 0.0);
  std::fill(c.certificate.variable_upper.begin(), c.certificate.variable_upper.end(), 0.0);
  return c;
}

// Argument 0: 50,000 moderate pairs (200,000 stored entries); 1: as many hard ones; 2: 800,000 moderate
// pairs, whose 3.2 million products (51 MB of them) no longer fit in a last-level cache.
const bench::FarkasCase& large_case(std::int64_t kind) {
  static const bench::FarkasCase moderate_case = make_case<ModerateValues>(50000);
  static const bench::FarkasCase hard_case = make_case<numeric::testing::HardRows>(50000);
  if (kind == 2) {
    static const bench::FarkasCase huge_case = make_case<ModerateValues>(800000);
    return huge_case;
  }
  return kind == 1 ? hard_case : moderate_case;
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
  const bench::FarkasCase& c = large_case(state.range(0));
  const lp::LinearProgram program = std::get<lp::LinearProgram>(lp::build_linear_program(c.definition));
  const double products = nonzero_products(c);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = qel::bench::allocation_count();
    lp::FarkasCheckResult result = lp::check_farkas_certificate(program, c.certificate);
    allocations += qel::bench::allocation_count() - before;
    if (!std::holds_alternative<evidence::FarkasCertificate>(result)) {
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
  const bench::FarkasCase& c = large_case(state.range(0));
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

BENCHMARK(farkas_check)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(gmp_mpq)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
