// The long randomized check of the exact decisions against GMP rationals, outside the test suite:
//
//   qel_exact_soak [CASES]   (default 10000000 of each kind; QEL_TEST_SEED fixes the seed)
//
// Row signs: rows pushed to degeneracy (whole exponent range, subnormals, both zeros, cancelling pairs,
// right-hand sides on or next to the exact value), decided by the filtered predicate, by its exact path
// alone, by its second filter stage where that decides and, on every eighth row, by the reference
// accumulator. Boundary rows: r the rounded dot product of values of every class, as on an active
// constraint, decided by the filtered predicate and by its second stage where that decides. Long rows,
// one for every thousand cases, through the exact path of long rows. Farkas checks: small programs whose
// certificates cancel exactly, half of them with one multiplier moved by one ulp. Validated verification:
// random plans with every residual placed at its tolerance boundary (qel/testing/boundary_plans.h), each
// residual's decision compared with the rational oracle (CASES / 40 plans, about 30 decisions each). Prints
// the seed, the counts and the mismatches; exits 1 when there is any mismatch.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include "bench/farkas_support.h"
#include "qel/lp/farkas_certificate.h"
#include "qel/numeric/exact_test_support.h"
#include "qel/numeric/row_sign.h"
#include "qel/testing/boundary_plans.h"

namespace {

using namespace qel;

std::uint64_t row_sign_mismatches(std::uint64_t cases, std::uint64_t seed, std::uint64_t& zeros) {
  numeric::testing::HardRows rows(seed);
  numeric::testing::RationalRowSign oracle;
  numeric::ExactAccumulator sum;
  numeric::ExactAccumulator term;
  std::vector<double> a;
  std::vector<double> x;
  double rhs = 0.0;
  std::uint64_t mismatches = 0;
  for (std::uint64_t trial = 0; trial < cases; ++trial) {
    rows.row(1 + rows.pick(8), a, x, rhs);
    const numeric::RowSign expected = oracle(a, x, rhs);
    zeros += expected == numeric::RowSign::zero ? 1 : 0;
    bool same = numeric::dot_sign(a, x, rhs) == expected && numeric::detail::exact_dot_sign(a, x, rhs) == expected &&
                numeric::detail::compensated_dot_sign(a, x, rhs).value_or(expected) == expected;
    if (trial % 8 == 0) {
      const numeric::Matrix m =
          std::get<numeric::Matrix>(numeric::make_dense_matrix({1, a.size(), std::vector<double>(a)}));
      same = same && numeric::exact_row_sign(m, 0, x, rhs, sum, term) == expected;
    }
    if (!same && ++mismatches <= 10) {
      std::printf("row sign mismatch at case %" PRIu64 "\n", trial);
    }
  }
  return mismatches;
}

std::uint64_t boundary_row_mismatches(std::uint64_t cases, std::uint64_t seed, std::uint64_t& decided) {
  numeric::testing::HardRows rows(seed);
  numeric::testing::RationalRowSign oracle;
  std::vector<double> a;
  std::vector<double> x;
  std::uint64_t mismatches = 0;
  for (std::uint64_t trial = 0; trial < cases; ++trial) {
    const std::size_t n = 1 + rows.pick(16);
    a.resize(n);
    x.resize(n);
    double rhs = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      a[j] = rows.value();
      x[j] = rows.value();
      rhs += a[j] * x[j];
    }
    if (!std::isfinite(rhs)) rhs = rows.value();
    const numeric::RowSign expected = oracle(a, x, rhs);
    const std::optional<numeric::RowSign> staged = numeric::detail::compensated_dot_sign(a, x, rhs);
    decided += staged ? 1 : 0;
    if ((numeric::dot_sign(a, x, rhs) != expected || staged.value_or(expected) != expected) && ++mismatches <= 10) {
      std::printf("boundary row mismatch at case %" PRIu64 "\n", trial);
    }
  }
  return mismatches;
}

// Long rows (256 to 1279 terms), one in a thousand cases: HardRows rows, and rows of cancelling pairs left
// exactly zero or one subnormal unit away, by the filtered predicate and its exact path alone.
std::uint64_t long_row_mismatches(std::uint64_t cases, std::uint64_t seed, std::uint64_t& zeros) {
  numeric::testing::HardRows rows(seed);
  numeric::testing::RationalRowSign oracle;
  std::vector<double> a;
  std::vector<double> x;
  double rhs = 0.0;
  std::uint64_t mismatches = 0;
  for (std::uint64_t trial = 0; trial < cases; ++trial) {
    const std::size_t n = 256 + rows.pick(1024);
    rows.row(n, a, x, rhs);
    if (trial % 2 == 0) {
      for (std::size_t j = 1; j < n; j += 2) {
        a[j] = -a[j - 1];
        x[j] = x[j - 1];
      }
      if (n % 2 == 1) a[n - 1] = 0.0;
      rhs = trial % 4 == 0 ? 0.0 : (rows.pick(2) == 0 ? 1 : -1) * std::numeric_limits<double>::denorm_min();
    }
    const numeric::RowSign expected = oracle(a, x, rhs);
    zeros += expected == numeric::RowSign::zero ? 1 : 0;
    if ((numeric::dot_sign(a, x, rhs) != expected || numeric::detail::exact_dot_sign(a, x, rhs) != expected) &&
        ++mismatches <= 10) {
      std::printf("long row mismatch at case %" PRIu64 "\n", trial);
    }
  }
  return mismatches;
}

bench::FarkasVerdict verdict_of(const lp::FarkasCheckResult& result) {
  if (std::holds_alternative<evidence::FarkasCertificate>(result)) return bench::FarkasVerdict::accepted;
  const auto& diagnostics = std::get<std::vector<Diagnostic>>(result);
  if (diagnostics.size() == 1 && diagnostics.front().field == "lp.infeasibility.stationarity") {
    return bench::FarkasVerdict::stationarity;
  }
  if (diagnostics.size() == 1 && diagnostics.front().field == "lp.infeasibility.contradiction") {
    return bench::FarkasVerdict::contradiction;
  }
  std::printf("unexpected Farkas finding %s\n", diagnostics.empty() ? "(none)" : diagnostics.front().field.c_str());
  std::exit(1);
}

std::uint64_t farkas_mismatches(std::uint64_t cases, std::uint64_t seed, std::uint64_t (&verdicts)[3]) {
  numeric::testing::HardRows values(seed);
  bench::RationalFarkasVerdict oracle;
  std::uint64_t mismatches = 0;
  for (std::uint64_t trial = 0; trial < cases; ++trial) {
    bench::FarkasCase c = bench::paired_case(values, 1 + values.pick(3), 1 + values.pick(4), 1 + values.pick(3));
    if (values.pick(2) == 0) {  // one ulp up on a multiplier of a present endpoint
      std::vector<double*> present;
      for (double& y : c.certificate.row_lower) present.push_back(&y);
      for (std::size_t j = 0; j < c.definition.variables.size(); ++j) {
        if (c.definition.variables[j].lower) present.push_back(&c.certificate.variable_lower[j]);
      }
      double& chosen = *present[values.pick(present.size())];
      chosen = std::nextafter(chosen, std::numeric_limits<double>::infinity());
      if (!std::isfinite(chosen)) chosen = 0.0;
    }
    const auto built = lp::build_linear_program(c.definition);
    const auto* program = std::get_if<lp::LinearProgram>(&built);
    if (program == nullptr) {
      std::printf("generated program refused at case %" PRIu64 "\n", trial);
      std::exit(1);
    }
    const bench::FarkasVerdict expected = oracle(c.definition, c.certificate);
    ++verdicts[static_cast<int>(expected)];
    if (verdict_of(lp::check_farkas_certificate(*program, c.certificate)) != expected && ++mismatches <= 10) {
      std::printf("Farkas mismatch at case %" PRIu64 "\n", trial);
    }
  }
  return mismatches;
}

struct Words {
  std::mt19937_64 engine;
  std::uint64_t next() { return engine(); }
};

struct ValidatedCounts {
  std::uint64_t plans = 0;
  std::uint64_t refused = 0;  // generated problems that publication refused
  std::uint64_t decisions = 0;
  std::uint64_t exact = 0;
  std::uint64_t disagreements = 0;
};

std::uint64_t validated_mismatches(std::uint64_t plans, std::uint64_t seed, ValidatedCounts& counts) {
  Words words{std::mt19937_64(seed)};
  std::uint64_t mismatches = 0;
  for (std::uint64_t trial = 0; trial < plans; ++trial) {
    const testing::OracleComparison result = testing::compare_with_oracle(testing::boundary_case(words));
    ++counts.plans;
    if (!result.published) {
      ++counts.refused;
      continue;
    }
    counts.decisions += result.decisions;
    counts.exact += result.counts.exact_decisions;
    counts.disagreements += result.counts.rounded_disagreements;
    if (!result.same && ++mismatches <= 10) {
      std::printf("validated decision mismatch at plan %" PRIu64 " (%s)\n", trial,
                  result.first_difference.empty() ? "report" : result.first_difference.c_str());
    }
  }
  return mismatches;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t cases = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const std::uint64_t seed = numeric::testing::test_seed();
  std::printf("seed QEL_TEST_SEED=%" PRIu64 ", %" PRIu64 " cases of each kind\n", seed, cases);
  std::uint64_t zeros = 0;
  const std::uint64_t row_mismatches = row_sign_mismatches(cases, seed, zeros);
  std::printf("row sign: %" PRIu64 " cases (%" PRIu64 " exactly zero), %" PRIu64 " mismatches\n", cases, zeros,
              row_mismatches);
  std::fflush(stdout);
  std::uint64_t decided = 0;
  const std::uint64_t boundary = boundary_row_mismatches(cases, seed + 2, decided);
  std::printf("boundary rows: %" PRIu64 " cases (%" PRIu64 " decided by the second stage), %" PRIu64 " mismatches\n",
              cases, decided, boundary);
  std::fflush(stdout);
  std::uint64_t long_zeros = 0;
  const std::uint64_t long_cases = cases / 1000;
  const std::uint64_t long_rows = long_row_mismatches(long_cases, seed + 3, long_zeros);
  std::printf("long rows: %" PRIu64 " cases (%" PRIu64 " exactly zero), %" PRIu64 " mismatches\n", long_cases,
              long_zeros, long_rows);
  std::fflush(stdout);
  std::uint64_t verdicts[3] = {0, 0, 0};
  const std::uint64_t farkas = farkas_mismatches(cases, seed + 1, verdicts);
  std::printf("Farkas check: %" PRIu64 " cases (%" PRIu64 " accepted, %" PRIu64 " stationarity, %" PRIu64
              " contradiction), %" PRIu64 " mismatches\n",
              cases, verdicts[0], verdicts[1], verdicts[2], farkas);
  std::fflush(stdout);
  ValidatedCounts validated;
  const std::uint64_t plan_mismatches = validated_mismatches(cases / 40, seed + 2, validated);
  std::printf("validated verification: %" PRIu64 " plans (%" PRIu64 " refused by publication), %" PRIu64
              " decisions (%" PRIu64 " exact, %" PRIu64 " where rounding disagreed), %" PRIu64 " plans mismatched\n",
              validated.plans, validated.refused, validated.decisions, validated.exact, validated.disagreements,
              plan_mismatches);
  return row_mismatches == 0 && boundary == 0 && long_rows == 0 && farkas == 0 && plan_mismatches == 0 ? 0 : 1;
}
