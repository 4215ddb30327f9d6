// The exact sign of a·x − r per term and per row, beside its peers in the same binary: GMP integers in
// fixed point (units of 2^-2148), GMP rationals, the plain rounded dot product, and the reference
// accumulator that feeds r bit by bit.
//
// Random rows are decided by the floating-point filter; rows that cancel to exactly zero take the exact
// path. "per_term" is the time of one row divided by its length; compare it between rows of one length.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "qel/numeric/exact_row.h"
#include "qel/numeric/exact_test_support.h"
#include "qel/numeric/row_sign.h"

namespace {

using namespace qel;

struct Rows {
  std::size_t n = 0;
  std::vector<std::vector<double>> a;
  std::vector<std::vector<double>> x;
  std::vector<double> rhs;
  std::vector<numeric::Matrix> stored;  // each row a as a stored 1 × n matrix, for the reference
};

// Values with exponents close together, so that terms overlap; `cancelling` rows pair every product with
// its opposite and take r = 0, so that the exact value is zero.
Rows make_rows(std::size_t n, std::size_t count, bool cancelling) {
  std::mt19937_64 rng(20261221 + n);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  const auto value = [&] {
    const double v = std::ldexp(mantissa(rng), exponent(rng));
    return (rng() & 1) ? -v : v;
  };
  Rows rows;
  rows.n = n;
  for (std::size_t r = 0; r < count; ++r) {
    std::vector<double> a(n);
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j) {
      a[j] = value();
      x[j] = value();
      if (cancelling && j % 2 == 1) {
        a[j] = -a[j - 1];
        x[j] = x[j - 1];
      }
    }
    if (cancelling && n % 2 == 1) a[n - 1] = 0.0;
    rows.stored.push_back(std::get<numeric::Matrix>(numeric::make_dense_matrix({1, n, a})));
    rows.a.push_back(std::move(a));
    rows.x.push_back(std::move(x));
    rows.rhs.push_back(cancelling ? 0.0 : value());
  }
  return rows;
}

template <class Decide>
void run(benchmark::State& state, bool cancelling, Decide decide) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Rows rows = make_rows(n, n >= 256 ? 16 : 1024, cancelling);
  std::size_t r = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decide(rows, r));
    r = r + 1 == rows.rhs.size() ? 0 : r + 1;
  }
  state.counters["per_term"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void row_sign(benchmark::State& state) {
  run(state, false, [](const Rows& rows, std::size_t r) { return numeric::dot_sign(rows.a[r], rows.x[r], rows.rhs[r]); });
}
void row_sign_cancelling(benchmark::State& state) {
  run(state, true, [](const Rows& rows, std::size_t r) { return numeric::dot_sign(rows.a[r], rows.x[r], rows.rhs[r]); });
}
void row_sign_stored(benchmark::State& state) {
  run(state, false,
      [](const Rows& rows, std::size_t r) { return numeric::row_sign(rows.stored[r], 0, rows.x[r], rows.rhs[r]); });
}
void exact_path(benchmark::State& state) {
  run(state, false, [](const Rows& rows, std::size_t r) {
    return numeric::detail::exact_dot_sign(rows.a[r], rows.x[r], rows.rhs[r]);
  });
}
void reference_accumulator(benchmark::State& state) {
  numeric::ExactAccumulator sum;
  numeric::ExactAccumulator term;
  run(state, false, [&](const Rows& rows, std::size_t r) {
    return numeric::exact_row_sign(rows.stored[r], 0, rows.x[r], rows.rhs[r], sum, term);
  });
}
void gmp_mpz(benchmark::State& state) {
  numeric::testing::FixedPointRowSign mpz;
  run(state, false, [&](const Rows& rows, std::size_t r) { return mpz(rows.a[r], rows.x[r], rows.rhs[r]); });
}
void gmp_mpz_cancelling(benchmark::State& state) {
  numeric::testing::FixedPointRowSign mpz;
  run(state, true, [&](const Rows& rows, std::size_t r) { return mpz(rows.a[r], rows.x[r], rows.rhs[r]); });
}
void gmp_mpq(benchmark::State& state) {
  numeric::testing::RationalRowSign mpq;
  run(state, false, [&](const Rows& rows, std::size_t r) { return mpq(rows.a[r], rows.x[r], rows.rhs[r]); });
}
void double_dot(benchmark::State& state) {
  run(state, false, [](const Rows& rows, std::size_t r) {
    const std::vector<double>& a = rows.a[r];
    const std::vector<double>& x = rows.x[r];
    double s = -rows.rhs[r];
    for (std::size_t j = 0; j < x.size(); ++j) s += a[j] * x[j];
    return s > 0.0;
  });
}

// Per term: rows of 32 to 4096 terms. Per row: rows of one term, where the fixed cost dominates.
#define QEL_ROW_LENGTHS Arg(1)->Arg(32)->Arg(256)->Arg(1024)->Arg(4096)
BENCHMARK(row_sign)->QEL_ROW_LENGTHS;
BENCHMARK(row_sign_stored)->QEL_ROW_LENGTHS;
BENCHMARK(exact_path)->QEL_ROW_LENGTHS;
BENCHMARK(reference_accumulator)->QEL_ROW_LENGTHS;
BENCHMARK(gmp_mpz)->QEL_ROW_LENGTHS;
BENCHMARK(gmp_mpq)->QEL_ROW_LENGTHS;
BENCHMARK(double_dot)->QEL_ROW_LENGTHS;
BENCHMARK(row_sign_cancelling)->QEL_ROW_LENGTHS;
BENCHMARK(gmp_mpz_cancelling)->QEL_ROW_LENGTHS;

}  // namespace

BENCHMARK_MAIN();
