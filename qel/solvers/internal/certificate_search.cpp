/*
 * Turns exact rational row multipliers into a Farkas certificate of binary64 values, and moves
 * programs and certificates between an original and a power-of-two scaling of it. In the first
 * path one uniform row is set aside, the other multipliers are made doubles, the column sums are
 * computed in exact integers, and the row's own multiplier is then picked from the interval the
 * column signs leave. In the second, the exponents are computed first, and the same exponents must
 * serve both to scale the program and to bring its certificate back. Both paths hand a certificate
 * out only after the program's own check accepts it.
 */
#include "qel/solvers/internal/certificate_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <variant>

#include "qel/lp/farkas_certificate.h"
#include "qel/solvers/internal/exact_basis.h"

namespace qel::solvers::detail {
namespace {

// Used as the direction argument of nextafter and never stored as a bound; an absent endpoint is
// an empty optional instead.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The constraints must be stored as a CSR matrix: std::get throws std::bad_variant_access for
// another storage kind.
const numeric::CsrMatrix& csr_of(const lp::LinearProgram& program) {
  return std::get<numeric::CsrMatrix>(program.constraints().storage());
}

// The binary64 value equal to q, when there is one.
std::optional<double> exactly(const mpq_class& q) {
  const double d = q.get_d();
  // The finiteness test comes first because a rational cannot represent an infinity or a NaN.
  if (!std::isfinite(d) || mpq_class(d) != q) return std::nullopt;
  return d;
}

// The largest binary64 value ≤ q, or the least ≥ q (`up`); nullopt beyond binary64's range. mpq_get_d
// truncates toward zero, so one step corrects the side.
std::optional<double> rounded(const mpq_class& q, bool up) {
  double d = q.get_d();
  // The largest finite value is refused along with infinity, because a step outward from it would
  // leave the finite range.
  if (!std::isfinite(d) || std::abs(d) == std::numeric_limits<double>::max()) return std::nullopt;
  const mpq_class back(d);
  // For q = 1/3 truncation already lies below q, so rounding down keeps it and rounding up takes
  // one step. For q = −1/3 it lies above q, and the roles swap.
  if (!up && back > q) d = std::nextafter(d, -kInfinity);
  if (up && back < q) d = std::nextafter(d, kInfinity);
  return d;
}

// Rows whose stored coefficients are all one nonzero value.
std::vector<std::size_t> absorbing_rows(const numeric::CsrMatrix& a) {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < a.rows; ++i) {
    const std::size_t begin = a.offsets[i];
    const std::size_t end = a.offsets[i + 1];
    // A leading zero is excluded because the common value later divides the column sums; an empty
    // row has no such value at all.
    if (begin == end || a.values[begin] == 0.0) continue;
    if (std::all_of(a.values.begin() + static_cast<std::ptrdiff_t>(begin),
                    a.values.begin() + static_cast<std::ptrdiff_t>(end),
                    [&](double v) { return v == a.values[begin]; })) {
      rows.push_back(i);
    }
  }
  return rows;
}

// The other rows' multipliers as binary64 values: the primitive integer multiple of `others` exactly
// (`significand` 0) when each entry fits 53 bits, else each rounded toward zero to `significand` bits;
// shifted so that the largest lies near 2^60. Nullopt when exactness was asked and an entry does not fit.
std::optional<std::vector<double>> other_multipliers(std::span<const mpq_class> others, int significand) {
  // Multiplying by the least common denominator and dividing by the gcd keeps the ratios and makes
  // the integers as small as possible: {2/3, 4/3, 0} gives 2 and 4 over denominator 3, then 1 and
  // 2 after dividing by 2.
  mpz_class denominators = 1;
  for (const mpq_class& v : others) {
    if (sgn(v) != 0) mpz_lcm(denominators.get_mpz_t(), denominators.get_mpz_t(), v.get_den_mpz_t());
  }
  std::vector<mpz_class> z(others.size());
  mpz_class divisor = 0;
  for (std::size_t i = 0; i < others.size(); ++i) {
    if (sgn(others[i]) == 0) continue;
    mpz_divexact(z[i].get_mpz_t(), denominators.get_mpz_t(), others[i].get_den_mpz_t());
    z[i] *= others[i].get_num();
    mpz_gcd(divisor.get_mpz_t(), divisor.get_mpz_t(), z[i].get_mpz_t());
  }
  // The gcd stays 0 when no other row has a nonzero multiplier; returning here also keeps the
  // exact division below from dividing by zero.
  if (sgn(divisor) == 0) return std::nullopt;
  long highest = 0;
  for (mpz_class& v : z) {
    if (sgn(v) == 0) continue;
    mpz_divexact(v.get_mpz_t(), v.get_mpz_t(), divisor.get_mpz_t());
    highest = std::max(highest, static_cast<long>(mpz_sizeinbase(v.get_mpz_t(), 2)));
  }
  // Integers of up to 60 bits are left unshifted. A largest one of 70 bits gives shift 10, and the
  // same shift applies to the whole vector so that the ratios survive.
  const long shift = std::max(0L, highest - 60);
  std::vector<double> result(others.size(), 0.0);
  mpz_class scratch;
  for (std::size_t i = 0; i < z.size(); ++i) {
    if (sgn(z[i]) == 0) continue;
    if (significand == 0) {
      const long bits = static_cast<long>(mpz_sizeinbase(z[i].get_mpz_t(), 2));
      const long trailing = static_cast<long>(mpz_scan1(z[i].get_mpz_t(), 0));
      // What must fit 53 bits is the width without trailing zeros: 12 has 4 bits and 2 trailing
      // zeros, so its odd part 3 needs 2 bits and ldexp(3, 2) restores 12. The second test refuses
      // a lowest bit below the least subnormal, 2^-1074.
      if (bits - trailing > 53 || trailing - shift < -1074) return std::nullopt;
      mpz_fdiv_q_2exp(scratch.get_mpz_t(), z[i].get_mpz_t(), static_cast<mp_bitcnt_t>(trailing));
      result[i] = std::ldexp(scratch.get_d(), static_cast<int>(trailing - shift));
    } else {
      long exponent = 0;
      // The fraction has magnitude in [0.5, 1), so scaling by 2^significand and truncating keeps
      // that many leading bits. With 2 bits, 5 = 0.625 · 2^3 becomes 2.5, then 2, and returns as 2
      // · 2^(3−2) = 4.
      const double fraction = mpz_get_d_2exp(&exponent, z[i].get_mpz_t());
      const double kept = std::trunc(std::ldexp(fraction, significand));
      result[i] = std::ldexp(kept, static_cast<int>(exponent - shift - significand));
    }
    // A nonzero multiplier that underflowed to 0 would silently drop its row from the combination,
    // so the whole vector is refused.
    if (result[i] == 0.0 || !std::isfinite(result[i])) return std::nullopt;
  }
  return result;
}

// The certificate of binary64 row multipliers y whose column combination s = −Aᵀy is exact binary64, when
// every sign names a present endpoint and the program's check accepts it.
std::optional<evidence::FarkasCertificate> certificate_of(const lp::LinearProgram& program,
                                                          std::span<const double> y,
                                                          std::span<const mpq_class> s) {
  const std::size_t m = program.rows().size();
  const std::size_t n = program.variables().size();
  evidence::FarkasCertificate certificate;
  certificate.problem_id = program.problem_id();
  certificate.program_id = program.program_id();
  certificate.row_lower.assign(m, 0.0);
  certificate.row_upper.assign(m, 0.0);
  certificate.variable_lower.assign(n, 0.0);
  certificate.variable_upper.assign(n, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    // Certificate entries are magnitudes: the sign of y picks the lower or upper endpoint, and a
    // zero leaves both entries at 0.
    if (y[i] > 0.0) certificate.row_lower[i] = y[i];
    if (y[i] < 0.0) certificate.row_upper[i] = -y[i];
  }
  for (std::size_t j = 0; j < n; ++j) {
    const std::optional<double> v = exactly(s[j]);
    if (!v) return std::nullopt;
    if (*v > 0.0) certificate.variable_lower[j] = *v;
    if (*v < 0.0) certificate.variable_upper[j] = -*v;
  }
  if (!std::holds_alternative<evidence::FarkasCertificate>(lp::check_farkas_certificate(program, certificate))) {
    return std::nullopt;
  }
  return certificate;
}

// The sign a variable's multiplier s_j may take: +1 only ≥ 0 (lower endpoint only), −1 only ≤ 0, 0 must be
// zero (no endpoint), 2 either.
int allowed_sign(const Interval& bounds) {
  if (bounds.lower && bounds.upper) return 2;
  if (bounds.lower) return 1;
  if (bounds.upper) return -1;
  return 0;
}

// A zero multiplier names no endpoint and so suits every column; with allowed 0, it is the one
// sign that passes.
bool sign_allowed(int sign, int allowed) { return allowed == 2 || sign == 0 || sign == allowed; }

}  // namespace

// Tries the absorbing rows in order, each with up to three precisions and up to three values of b,
// and returns the first certificate accepted. A failed attempt moves on to the next combination,
// so nullopt means that they were all exhausted.
std::optional<evidence::FarkasCertificate> absorbed_certificate(const lp::LinearProgram& program,
                                                                std::span<const mpq_class> y) {
  const numeric::CsrMatrix& a = csr_of(program);
  if (y.size() != a.rows) return std::nullopt;
  std::vector<mpq_class> e(a.cols);
  std::vector<mpz_class> sums(a.cols);
  mpz_class term;
  for (const std::size_t absorbing : absorbing_rows(a)) {
    std::vector<mpq_class> others(y.begin(), y.end());
    // The multiplier given for this row is discarded, since b is chosen afresh below.
    others[absorbing] = 0;
    const mpq_class c(a.values[a.offsets[absorbing]]);
    std::vector<bool> touched(a.cols, false);
    for (std::size_t k = a.offsets[absorbing]; k < a.offsets[absorbing + 1]; ++k) touched[a.indices[k]] = true;
    // Exact integers first (they keep exact orthogonality), then roundings to fewer bits; when the exact
    // ones fit, their rounding to 53 bits is the same.
    bool exact_fits = false;
    // Fewer bits in the multipliers make shorter products with the coefficients, so the column
    // sums have a better chance of being exact binary64 values.
    for (const int significand : {0, 53, 26}) {
      if (significand == 53 && exact_fits) continue;
      std::optional<std::vector<double>> rounded_rows = other_multipliers(others, significand);
      if (!rounded_rows) continue;
      exact_fits = exact_fits || significand == 0;
      std::vector<double>& multipliers = *rounded_rows;
      // e = −Aᵀ (the other rows' multipliers), exactly: integers over 2^shift, shift undoing the least
      // exponent of a product, each column made a rational once.
      long shift = 0;
      for (std::size_t i = 0; i < a.rows; ++i) {
        if (i == absorbing || multipliers[i] == 0.0) continue;
        const long exponent = binary64_parts(multipliers[i]).exponent;
        for (std::size_t k = a.offsets[i]; k < a.offsets[i + 1]; ++k) {
          // The shift makes the later left shifts nonnegative, which matters because their count
          // is cast to an unsigned type. A multiplier exponent of −3 with a coefficient exponent
          // of −52 needs a shift of at least 55.
          if (a.values[k] != 0.0) shift = std::max(shift, -(exponent + binary64_parts(a.values[k]).exponent));
        }
      }
      // The sums are allocated once and shared by the attempts, so the previous attempt's values
      // must be cleared.
      for (mpz_class& v : sums) v = 0;
      for (std::size_t i = 0; i < a.rows; ++i) {
        if (i == absorbing || multipliers[i] == 0.0) continue;
        const Binary64Parts yi = binary64_parts(multipliers[i]);
        for (std::size_t k = a.offsets[i]; k < a.offsets[i + 1]; ++k) {
          if (a.values[k] == 0.0) continue;
          const Binary64Parts aik = binary64_parts(a.values[k]);
          mpz_set_si(term.get_mpz_t(), aik.significand);
          mpz_mul_si(term.get_mpz_t(), term.get_mpz_t(), yi.significand);
          mpz_mul_2exp(term.get_mpz_t(), term.get_mpz_t(),
                       static_cast<mp_bitcnt_t>(aik.exponent + yi.exponent + shift));
          mpz_sub(sums[a.indices[k]].get_mpz_t(), sums[a.indices[k]].get_mpz_t(), term.get_mpz_t());
        }
      }
      for (std::size_t j = 0; j < a.cols; ++j) {
        mpq_set_z(e[j].get_mpq_t(), sums[j].get_mpz_t());
        // Dividing by 2^shift also cancels common factors of two, leaving the canonical rationals
        // that GMP comparisons expect.
        mpq_div_2exp(e[j].get_mpq_t(), e[j].get_mpq_t(), static_cast<mp_bitcnt_t>(shift));
      }
      // The interval of b that keeps every touched column's s_j = e_j − c b of an allowed sign; untouched
      // columns must already have one.
      std::optional<mpq_class> lo;
      // An empty end means b is unbounded on that side; at_most and at_least only ever tighten the
      // interval.
      std::optional<mpq_class> hi;
      bool possible = true;
      const auto at_most = [&](const mpq_class& v) { if (!hi || v < *hi) hi = v; };
      const auto at_least = [&](const mpq_class& v) { if (!lo || v > *lo) lo = v; };
      for (std::size_t j = 0; j < a.cols && possible; ++j) {
        const int allowed = allowed_sign(program.variables()[j]);
        if (!touched[j]) {
          // The absorbing row has no entry in this column, so no choice of b can repair a wrong
          // sign.
          possible = sign_allowed(sgn(e[j]), allowed);
          continue;
        }
        // s_j = 0 at b = e_j / c, and s_j falls as c·b grows: s_j ≥ 0 bounds b above when c > 0.
        const mpq_class edge = e[j] / c;
        // With e_j = 3 and a lower endpoint only, c = 1 needs 3 − b ≥ 0, so b ≤ 3, while c = −1
        // needs 3 + b ≥ 0, so b ≥ −3. A column without endpoints enters both branches below and
        // pins b to the edge; one with both endpoints enters neither.
        const bool positive = sgn(c) > 0;
        if (allowed == 1 || allowed == 0) {
          if (positive) at_most(edge); else at_least(edge);
        }
        if (allowed == -1 || allowed == 0) {
          if (positive) at_least(edge); else at_most(edge);
        }
      }
      const Interval& row = program.rows()[absorbing];
      // A positive b would name the row's lower endpoint and a negative one its upper, so a
      // missing endpoint rules out that sign.
      if (!row.lower) at_most(mpq_class(0));
      if (!row.upper) at_least(mpq_class(0));
      if (!possible || (lo && hi && *lo > *hi)) continue;
      // The edges of the interval, as binary64 values inside it, and 0.
      std::vector<double> choices;
      if (hi) {
        // The upper edge rounds down and the lower edge rounds up, so that rounding moves b
        // inward.
        if (const std::optional<double> b = rounded(*hi, false)) choices.push_back(*b);
      }
      if (lo) {
        if (const std::optional<double> b = rounded(*lo, true)) choices.push_back(*b);
      }
      if ((!lo || *lo <= 0) && (!hi || *hi >= 0)) choices.push_back(0.0);
      for (const double b : choices) {
        // Rounding inward can still overshoot the opposite end of a narrow interval. If b is
        // pinned to 1/3, both neighbours fall outside and are skipped.
        if ((lo && mpq_class(b) < *lo) || (hi && mpq_class(b) > *hi)) continue;
        multipliers[absorbing] = b;
        // Each choice starts again from e, because the subtraction below changes the touched
        // columns.
        std::vector<mpq_class> s = e;
        const mpq_class cb = c * mpq_class(b);
        for (std::size_t j = 0; j < a.cols; ++j) {
          if (touched[j]) s[j] -= cb;
        }
        if (auto certificate = certificate_of(program, multipliers, s)) return certificate;
      }
    }
  }
  return std::nullopt;
}

std::optional<BinaryScales> equilibrating_scales(const lp::LinearProgram& program) {
  const numeric::CsrMatrix& a = csr_of(program);
  BinaryScales scales{std::vector<int>(a.rows, 0), std::vector<int>(a.cols, 0)};
  std::vector<int> column_top(a.cols, std::numeric_limits<int>::min());
  for (std::size_t i = 0; i < a.rows; ++i) {
    // The least int marks a row without nonzero coefficients, whose scale then stays 0; column_top
    // uses the same marker.
    int top = std::numeric_limits<int>::min();
    for (std::size_t k = a.offsets[i]; k < a.offsets[i + 1]; ++k) {
      if (a.values[k] != 0.0) top = std::max(top, std::ilogb(a.values[k]));
    }
    if (top != std::numeric_limits<int>::min()) scales.rows[i] = -top;
    for (std::size_t k = a.offsets[i]; k < a.offsets[i + 1]; ++k) {
      if (a.values[k] == 0.0) continue;
      int& column = column_top[a.indices[k]];
      // The row's scale must be final here, since columns are measured after row scaling. For a
      // row {8, 3} the row scale is −3, giving 1 and 0.375. If the columns hold nothing else,
      // their scales are 0 and 2, giving 1 and 1.5. Scaled entries are below 2 before this step,
      // so column scales are never negative and a row's largest coefficient stays in [1, 2).
      column = std::max(column, std::ilogb(a.values[k]) + scales.rows[i]);
    }
  }
  for (std::size_t j = 0; j < a.cols; ++j) {
    if (column_top[j] != std::numeric_limits<int>::min()) scales.cols[j] = -column_top[j];
  }
  const auto zero = [](int v) { return v == 0; };
  if (std::all_of(scales.rows.begin(), scales.rows.end(), zero) &&
      std::all_of(scales.cols.begin(), scales.cols.end(), zero)) {
    return std::nullopt;
  }
  return scales;
}

namespace {

// v · 2^k when that is exact (no overflow, no bit lost below the subnormals).
std::optional<double> exact_scale(double v, int k) {
  // Scaling back reveals lost bits: 3 · 2^-1074 halved rounds to 2 · 2^-1074, which doubles to 4 ·
  // 2^-1074 and not the original, so it is refused.
  const double scaled = std::ldexp(v, k);
  if (!std::isfinite(scaled) || std::ldexp(scaled, -k) != v) return std::nullopt;
  return scaled;
}

std::optional<Interval> scaled_interval(const Interval& bounds, int k) {
  Interval result;
  if (bounds.lower) {
    const std::optional<double> v = exact_scale(*bounds.lower, k);
    if (!v) return std::nullopt;
    result.lower = v;
  }
  if (bounds.upper) {
    const std::optional<double> v = exact_scale(*bounds.upper, k);
    if (!v) return std::nullopt;
    result.upper = v;
  }
  return result;
}

}  // namespace

std::optional<lp::LinearProgram> scaled_program(const lp::LinearProgram& program, const BinaryScales& scales) {
  const numeric::CsrMatrix& a = csr_of(program);
  lp::LinearProgramDefinition definition;
  definition.problem_id = program.problem_id();
  definition.program_id = program.program_id();
  definition.objective.assign(a.cols, 0.0);
  // Copying the matrix keeps its sparsity pattern; the loop below overwrites just the values.
  definition.constraints = a;
  for (std::size_t i = 0; i < a.rows; ++i) {
    for (std::size_t k = a.offsets[i]; k < a.offsets[i + 1]; ++k) {
      const std::optional<double> v =
          exact_scale(a.values[k], scales.rows[i] + scales.cols[a.indices[k]]);
      if (!v) return std::nullopt;
      definition.constraints.values[k] = *v;
    }
    const std::optional<Interval> bounds = scaled_interval(program.rows()[i], scales.rows[i]);
    if (!bounds) return std::nullopt;
    definition.rows.push_back(*bounds);
  }
  for (std::size_t j = 0; j < a.cols; ++j) {
    // The scaled variable is x_j · 2^-cols[j], which cancels the factor on its column. With column
    // scale 2, the term 3x with x ≤ 8 becomes 12x' with x' ≤ 2, and both reach 24.
    const std::optional<Interval> bounds = scaled_interval(program.variables()[j], -scales.cols[j]);
    if (!bounds) return std::nullopt;
    definition.variables.push_back(*bounds);
  }
  lp::LinearProgramOrDiagnostics built = lp::build_linear_program(definition);
  if (!std::holds_alternative<lp::LinearProgram>(built)) return std::nullopt;
  return std::get<lp::LinearProgram>(std::move(built));
}

std::optional<evidence::FarkasCertificate> unscaled_certificate(const lp::LinearProgram& program,
                                                                const BinaryScales& scales,
                                                                const evidence::FarkasCertificate& scaled) {
  evidence::FarkasCertificate certificate = scaled;
  certificate.problem_id = program.problem_id();
  certificate.program_id = program.program_id();
  // The sizes are compared before the loops, which index the certificate by the lengths of the
  // scales.
  if (certificate.row_lower.size() != scales.rows.size() || certificate.row_upper.size() != scales.rows.size() ||
      certificate.variable_lower.size() != scales.cols.size() ||
      certificate.variable_upper.size() != scales.cols.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < scales.rows.size(); ++i) {
    for (double* v : {&certificate.row_lower[i], &certificate.row_upper[i]}) {
      const std::optional<double> back = exact_scale(*v, scales.rows[i]);
      if (!back) return std::nullopt;
      *v = *back;
    }
  }
  for (std::size_t j = 0; j < scales.cols.size(); ++j) {
    for (double* v : {&certificate.variable_lower[j], &certificate.variable_upper[j]}) {
      // Column scaling multiplied s_j by 2^cols[j], so the inverse exponent undoes it: with column
      // scale 2, a scaled multiplier of 12 returns as 3.
      const std::optional<double> back = exact_scale(*v, -scales.cols[j]);
      if (!back) return std::nullopt;
      *v = *back;
    }
  }
  // The check runs against the original program, so acceptance on the scaled one is not relied on.
  if (!std::holds_alternative<evidence::FarkasCertificate>(lp::check_farkas_certificate(program, certificate))) {
    return std::nullopt;
  }
  return certificate;
}

}  // namespace qel::solvers::detail
