// qel_exact_oracle_soak [CASES]: random cases of the exact row sign and of the Farkas certificate check,
// each decided again in GMP rational arithmetic; prints the counts and exits 1 on the first mismatch. A
// long-running check kept outside the default suite (CASES defaults to 10^7 of each). The seed is printed
// and can be fixed with QEL_TEST_SEED.
//
// Row cases draw values across the whole binary64 range and, half of the time, a right-hand side equal to
// the binary64-rounded value of the row, so that the exact sign hangs on the rounding error. Certificate
// cases build small programs with dyadic data and mostly balanced multipliers, so that every step of the
// check, acceptance included, is decided often.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/gmp_oracle.h"
#include "qel/lp/farkas_certificate.h"
#include "qel/lp/linear_program.h"
#include "qel/numeric/exact_accumulator.h"
#include "qel/numeric/exact_row.h"
#include "qel/numeric/matrix.h"

namespace {

using namespace qel;

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t bits() { return engine_(); }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(bits() % n); }
  bool coin() { return (bits() & 1) != 0; }
  // A finite double: raw bits, a small dyadic, or a value near a power of two.
  double finite() {
    switch (below(3)) {
      case 0: {
        double v = std::bit_cast<double>(bits());
        return std::isfinite(v) ? v : 1.0;
      }
      case 1:
        return static_cast<double>(static_cast<int>(below(41)) - 20) / static_cast<double>(1u << below(6));
      default:
        return std::ldexp(1.0 + static_cast<double>(below(1024)) * 0x1p-52, static_cast<int>(below(200)) - 100) *
               (coin() ? 1.0 : -1.0);
    }
  }
  double dyadic() { return static_cast<double>(static_cast<int>(below(9)) - 4) / static_cast<double>(1u << below(3)); }

 private:
  std::mt19937_64 engine_;
};

bool row_case(Draw& draw, numeric::ExactAccumulator& sum, numeric::ExactAccumulator& term) {
  const std::size_t n = draw.below(9);
  std::vector<double> a(n), x(n);
  double rounded = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    a[j] = draw.below(4) == 0 ? 0.0 : draw.finite();
    x[j] = draw.finite();
    rounded += a[j] * x[j];
  }
  const double rhs = draw.coin() && std::isfinite(rounded) ? rounded : draw.finite();
  const auto made = numeric::make_dense_matrix({1, n, a});
  const numeric::Matrix matrix = std::get<numeric::Matrix>(made);
  const numeric::RowSign sign = numeric::exact_row_sign(matrix, 0, x, rhs, sum, term);

  fuzz::Rational value;
  for (std::size_t j = 0; j < n; ++j) value.add_product(a[j], x[j]);
  value.add_product(rhs, 1.0, true);
  const int expected = value.sign();
  return (expected < 0 && sign == numeric::RowSign::negative) || (expected == 0 && sign == numeric::RowSign::zero) ||
         (expected > 0 && sign == numeric::RowSign::positive);
}

std::vector<Interval> bounds(Draw& draw, std::size_t count) {
  std::vector<Interval> b(count);
  for (Interval& interval : b) {
    const double lower = draw.dyadic();
    if (draw.below(4) != 0) interval.lower = lower;
    if (draw.below(4) != 0) interval.upper = lower + std::abs(draw.dyadic());
  }
  return b;
}

std::vector<double> multipliers(Draw& draw, std::size_t count) {
  std::vector<double> y(count, 0.0);
  for (double& v : y) {
    if (draw.coin()) v = std::abs(draw.below(8) == 0 ? draw.finite() : draw.dyadic());
  }
  return y;
}

// True when the check and the oracle agree; `verdict` is the oracle's step, or "accepted".
bool farkas_case(Draw& draw, std::string& verdict) {
  const std::size_t m = 1 + draw.below(4), n = 1 + draw.below(4);
  lp::LinearProgramDefinition definition{"problem", "program", std::vector<double>(n, 0.0), 0.0,
                                         numeric::CsrMatrix{m, n, {0}, {}, {}}, bounds(draw, n), bounds(draw, m)};
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (draw.coin()) {
        definition.constraints.indices.push_back(j);
        definition.constraints.values.push_back(draw.below(8) == 0 ? draw.finite() : draw.dyadic());
      }
    }
    definition.constraints.offsets.push_back(definition.constraints.indices.size());
  }
  const auto built = lp::build_linear_program(definition);
  const lp::LinearProgram& program = std::get<lp::LinearProgram>(built);

  sets::FarkasCertificate c{"problem", draw.below(64) == 0 ? "other" : "program", multipliers(draw, m),
                            multipliers(draw, m), multipliers(draw, n), multipliers(draw, n)};
  // Balance the columns with the variable multipliers where the binary64 combination is exact.
  if (draw.below(8) != 0) {
    for (std::size_t j = 0; j < n; ++j) {
      double combined = 0.0;
      fuzz::Rational exact;
      for (std::size_t i = 0; i < m; ++i) {
        const double a = program.constraints().coefficient(i, j);
        combined += a * c.row_lower[i] - a * c.row_upper[i];
        exact.add_product(a, c.row_lower[i]);
        exact.add_product(a, c.row_upper[i], true);
      }
      if (!std::isfinite(combined)) continue;
      exact.add_product(combined, 1.0, true);
      if (exact.sign() != 0) continue;
      c.variable_lower[j] = combined < 0.0 ? -combined : 0.0;
      c.variable_upper[j] = combined > 0.0 ? combined : 0.0;
    }
  }
  verdict = fuzz::expected_farkas_finding(program, c);
  const auto checked = lp::check_farkas_certificate(program, c);
  if (const auto* findings = std::get_if<std::vector<Diagnostic>>(&checked)) {
    return findings->size() == 1 && findings->front().field == verdict;
  }
  if (verdict.empty()) verdict = "accepted";
  return verdict == "accepted";
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t cases = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const char* given = std::getenv("QEL_TEST_SEED");
  const std::uint64_t seed = given != nullptr ? std::strtoull(given, nullptr, 10) : std::random_device{}();
  std::printf("QEL_TEST_SEED=%llu\n", static_cast<unsigned long long>(seed));
  Draw draw(seed);

  numeric::ExactAccumulator sum;
  numeric::ExactAccumulator term;
  for (std::uint64_t k = 0; k < cases; ++k) {
    if (!row_case(draw, sum, term)) {
      std::printf("row sign mismatch at case %llu\n", static_cast<unsigned long long>(k));
      return 1;
    }
  }
  std::printf("row sign: %llu cases, 0 mismatches\n", static_cast<unsigned long long>(cases));

  std::uint64_t accepted = 0;
  std::string verdict;
  for (std::uint64_t k = 0; k < cases; ++k) {
    if (!farkas_case(draw, verdict)) {
      std::printf("Farkas mismatch at case %llu (expected %s)\n", static_cast<unsigned long long>(k), verdict.c_str());
      return 1;
    }
    accepted += verdict == "accepted" ? 1 : 0;
  }
  std::printf("Farkas check: %llu cases (%llu accepted), 0 mismatches\n", static_cast<unsigned long long>(cases),
              static_cast<unsigned long long>(accepted));
  return 0;
}
