// The exact sign of a·x − r per term and per row, beside its peers in the same binary: GMP integers in
// fixed point (units of 2^-2148), GMP rationals, MPFR's correctly rounded sum, Shewchuk's expansions, the
// plain rounded dot product, and the reference accumulator that feeds r bit by bit.
//
// Random rows are decided by the floating-point filter; rows on their boundary (r the rounded dot product)
// by the second, compensated stage; rows that cancel to exactly zero take the exact path. "per_term" is
// the time of one row divided by its length; compare it between rows of one length.
#include <benchmark/benchmark.h>
#include <mpfr.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "qel/reference/exact_row.h"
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

enum class Kind {
  random,      // r an independent value: decided by the first filter
  boundary,    // r the rounded dot product, as on an active constraint: a·x − r within rounding of zero
  cancelling,  // every product paired with its opposite and r = 0: the exact value is zero
};

// Values with exponents close together, so that terms overlap.
Rows make_rows(std::size_t n, std::size_t count, Kind kind) {
  const bool cancelling = kind == Kind::cancelling;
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
    double rhs = cancelling ? 0.0 : value();
    if (kind == Kind::boundary) {
      rhs = 0.0;
      for (std::size_t j = 0; j < n; ++j) rhs += a[j] * x[j];
    }
    rows.stored.push_back(std::get<numeric::Matrix>(numeric::make_dense_matrix({1, n, a})));
    rows.a.push_back(std::move(a));
    rows.x.push_back(std::move(x));
    rows.rhs.push_back(rhs);
  }
  return rows;
}

template <class Decide>
void run(benchmark::State& state, Kind kind, Decide decide) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Rows rows = make_rows(n, n >= 256 ? 16 : 1024, kind);
  std::size_t r = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decide(rows, r));
    r = r + 1 == rows.rhs.size() ? 0 : r + 1;
  }
  state.counters["per_term"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void row_sign(benchmark::State& state) {
  run(state, Kind::random, [](const Rows& rows, std::size_t r) { return numeric::dot_sign(rows.a[r], rows.x[r], rows.rhs[r]); });
}
void row_sign_cancelling(benchmark::State& state) {
  run(state, Kind::cancelling, [](const Rows& rows, std::size_t r) { return numeric::dot_sign(rows.a[r], rows.x[r], rows.rhs[r]); });
}
void row_sign_stored(benchmark::State& state) {
  run(state, Kind::random,
      [](const Rows& rows, std::size_t r) { return numeric::row_sign(rows.stored[r], 0, rows.x[r], rows.rhs[r]); });
}
void exact_path(benchmark::State& state) {
  run(state, Kind::random, [](const Rows& rows, std::size_t r) {
    return numeric::detail::exact_dot_sign(rows.a[r], rows.x[r], rows.rhs[r]);
  });
}
void reference_accumulator(benchmark::State& state) {
  numeric::ExactAccumulator sum;
  numeric::ExactAccumulator term;
  run(state, Kind::random, [&](const Rows& rows, std::size_t r) {
    return numeric::exact_row_sign(rows.stored[r], 0, rows.x[r], rows.rhs[r], sum, term);
  });
}
void gmp_mpz(benchmark::State& state) {
  numeric::testing::FixedPointRowSign mpz;
  run(state, Kind::random, [&](const Rows& rows, std::size_t r) { return mpz(rows.a[r], rows.x[r], rows.rhs[r]); });
}
void gmp_mpz_cancelling(benchmark::State& state) {
  numeric::testing::FixedPointRowSign mpz;
  run(state, Kind::cancelling, [&](const Rows& rows, std::size_t r) { return mpz(rows.a[r], rows.x[r], rows.rhs[r]); });
}
void gmp_mpq(benchmark::State& state) {
  numeric::testing::RationalRowSign mpq;
  run(state, Kind::random, [&](const Rows& rows, std::size_t r) { return mpq(rows.a[r], rows.x[r], rows.rhs[r]); });
}
void double_dot(benchmark::State& state) {
  run(state, Kind::random, [](const Rows& rows, std::size_t r) {
    const std::vector<double>& a = rows.a[r];
    const std::vector<double>& x = rows.x[r];
    double s = -rows.rhs[r];
    for (std::size_t j = 0; j < x.size(); ++j) s += a[j] * x[j];
    return s > 0.0;
  });
}

void row_sign_boundary(benchmark::State& state) {
  run(state, Kind::boundary,
      [](const Rows& rows, std::size_t r) { return numeric::dot_sign(rows.a[r], rows.x[r], rows.rhs[r]); });
}
void gmp_mpz_boundary(benchmark::State& state) {
  numeric::testing::FixedPointRowSign mpz;
  run(state, Kind::boundary, [&](const Rows& rows, std::size_t r) { return mpz(rows.a[r], rows.x[r], rows.rhs[r]); });
}

// MPFR: each product formed exactly in 106 bits, then the correctly rounded sum of the products and −r,
// whose sign is the exact one.
class MpfrRowSign {
 public:
  explicit MpfrRowSign(std::size_t n) : values_(n + 1), pointers_(n + 1) {
    for (std::size_t j = 0; j <= n; ++j) {
      mpfr_init2(values_[j].value, 106);
      pointers_[j] = values_[j].value;
    }
    mpfr_inits2(53, factor_, sum_, static_cast<mpfr_ptr>(nullptr));
  }
  ~MpfrRowSign() {
    for (Value& v : values_) mpfr_clear(v.value);
    mpfr_clears(factor_, sum_, static_cast<mpfr_ptr>(nullptr));
  }
  MpfrRowSign(const MpfrRowSign&) = delete;
  MpfrRowSign& operator=(const MpfrRowSign&) = delete;

  int operator()(const std::vector<double>& a, const std::vector<double>& x, double rhs) {
    const std::size_t n = x.size();
    for (std::size_t j = 0; j < n; ++j) {
      mpfr_set_d(values_[j].value, a[j], MPFR_RNDN);
      mpfr_set_d(factor_, x[j], MPFR_RNDN);
      mpfr_mul(values_[j].value, values_[j].value, factor_, MPFR_RNDN);  // exact in 106 bits
    }
    mpfr_set_d(values_[n].value, -rhs, MPFR_RNDN);
    mpfr_sum(sum_, pointers_.data(), n + 1, MPFR_RNDN);
    return mpfr_sgn(sum_);
  }

 private:
  struct Value {
    mpfr_t value;
  };
  std::vector<Value> values_;
  std::vector<mpfr_ptr> pointers_;
  mpfr_t factor_;
  mpfr_t sum_;
};

void mpfr_sum_boundary(benchmark::State& state) {
  MpfrRowSign mpfr(static_cast<std::size_t>(state.range(0)));
  run(state, Kind::boundary, [&](const Rows& rows, std::size_t r) { return mpfr(rows.a[r], rows.x[r], rows.rhs[r]); });
}

// Shewchuk's expansions: each product split into two components by a fused multiply-add, each component
// grown into a nonoverlapping expansion of increasing magnitude (zero components dropped); the sign is
// that of the largest component.
class ExpansionRowSign {
 public:
  int operator()(const std::vector<double>& a, const std::vector<double>& x, double rhs) {
    expansion_.clear();
    grow(-rhs);
    for (std::size_t j = 0; j < x.size(); ++j) {
      const double p = a[j] * x[j];
      grow(std::fma(a[j], x[j], -p));
      grow(p);
    }
    return expansion_.empty() ? 0 : (expansion_.back() > 0.0 ? 1 : -1);
  }

 private:
  void grow(double b) {
    std::size_t kept = 0;
    for (const double e : expansion_) {
      const double sum = b + e;
      const double z = sum - b;
      const double error = (b - (sum - z)) + (e - z);
      b = sum;
      if (error != 0.0) expansion_[kept++] = error;
    }
    expansion_.resize(kept);
    if (b != 0.0) expansion_.push_back(b);
  }

  std::vector<double> expansion_;
};

void expansion_boundary(benchmark::State& state) {
  ExpansionRowSign expansion;
  run(state, Kind::boundary,
      [&](const Rows& rows, std::size_t r) { return expansion(rows.a[r], rows.x[r], rows.rhs[r]); });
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
BENCHMARK(row_sign_boundary)->QEL_ROW_LENGTHS;
BENCHMARK(gmp_mpz_boundary)->QEL_ROW_LENGTHS;
BENCHMARK(mpfr_sum_boundary)->QEL_ROW_LENGTHS;
BENCHMARK(expansion_boundary)->QEL_ROW_LENGTHS;
BENCHMARK(row_sign_cancelling)->QEL_ROW_LENGTHS;
BENCHMARK(gmp_mpz_cancelling)->QEL_ROW_LENGTHS;

}  // namespace

BENCHMARK_MAIN();
