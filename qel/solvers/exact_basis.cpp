#include "qel/solvers/exact_basis.h"

#include <cmath>
#include <limits>

namespace qel::solvers::detail {
namespace {

constexpr std::size_t kNotBasic = std::numeric_limits<std::size_t>::max();

// The value a nonbasic variable is held at, or nullopt when its status names an absent bound.
std::optional<mpq_class> nonbasic_value(BasisStatus status, const Interval& bounds) {
  switch (status) {
    case BasisStatus::at_lower:
    case BasisStatus::fixed:
      if (!bounds.lower) return std::nullopt;
      return mpq_class(*bounds.lower);
    case BasisStatus::at_upper:
      if (!bounds.upper) return std::nullopt;
      return mpq_class(*bounds.upper);
    case BasisStatus::free_at_zero:
      return mpq_class(0);
    case BasisStatus::basic:
      break;
  }
  return std::nullopt;
}

bool within(const mpq_class& value, const Interval& bounds) {
  if (bounds.lower && value < mpq_class(*bounds.lower)) return false;
  if (bounds.upper && value > mpq_class(*bounds.upper)) return false;
  return true;
}

// Solves the square system M u = rhs in place by Gaussian elimination; false when M is singular.
bool solve_in_place(std::vector<mpq_class>& matrix, std::vector<mpq_class>& rhs, std::size_t size) {
  const auto at = [&](std::size_t i, std::size_t j) -> mpq_class& { return matrix[i * size + j]; };
  for (std::size_t k = 0; k < size; ++k) {
    std::size_t pivot = k;
    while (pivot < size && sgn(at(pivot, k)) == 0) ++pivot;
    if (pivot == size) return false;
    if (pivot != k) {
      for (std::size_t j = k; j < size; ++j) swap(at(k, j), at(pivot, j));
      swap(rhs[k], rhs[pivot]);
    }
    const mpq_class inverse = 1 / at(k, k);
    for (std::size_t i = k + 1; i < size; ++i) {
      if (sgn(at(i, k)) == 0) continue;
      const mpq_class factor = at(i, k) * inverse;
      for (std::size_t j = k + 1; j < size; ++j) {
        if (sgn(at(k, j)) != 0) at(i, j) -= factor * at(k, j);
      }
      rhs[i] -= factor * rhs[k];
      at(i, k) = 0;
    }
  }
  for (std::size_t k = size; k-- > 0;) {
    for (std::size_t j = k + 1; j < size; ++j) {
      if (sgn(at(k, j)) != 0) rhs[k] -= at(k, j) * rhs[j];
    }
    rhs[k] /= at(k, k);
  }
  return true;
}

}  // namespace

std::optional<std::vector<mpq_class>> exact_basic_solution(const LinearForm& form,
                                                           std::span<const BasisStatus> row_status,
                                                           std::span<const BasisStatus> col_status) {
  if (row_status.size() != form.rows || col_status.size() != form.cols) return std::nullopt;
  // Unknowns are the basic variables: structural columns first, then row activities.
  std::vector<std::size_t> unknown_of_col(form.cols, kNotBasic);
  std::vector<std::size_t> unknown_of_row(form.rows, kNotBasic);
  std::size_t unknowns = 0;
  for (std::size_t j = 0; j < form.cols; ++j) {
    if (col_status[j] == BasisStatus::basic) unknown_of_col[j] = unknowns++;
  }
  for (std::size_t i = 0; i < form.rows; ++i) {
    if (row_status[i] == BasisStatus::basic) unknown_of_row[i] = unknowns++;
  }
  if (unknowns != form.rows) return std::nullopt;

  std::vector<mpq_class> x(form.cols);
  for (std::size_t j = 0; j < form.cols; ++j) {
    if (unknown_of_col[j] != kNotBasic) continue;
    std::optional<mpq_class> value = nonbasic_value(col_status[j], form.col_bounds[j]);
    if (!value) return std::nullopt;
    x[j] = std::move(*value);
  }
  // Row i reads Σ_j a_ij x_j − r_i = 0; the known terms move to the right-hand side.
  const std::size_t size = form.rows;
  std::vector<mpq_class> matrix(size * size);
  std::vector<mpq_class> rhs(size);
  for (std::size_t i = 0; i < form.rows; ++i) {
    for (std::size_t k = form.offsets[i]; k < form.offsets[i + 1]; ++k) {
      const std::size_t j = form.indices[k];
      const mpq_class a(form.values[k]);
      if (unknown_of_col[j] != kNotBasic) {
        matrix[i * size + unknown_of_col[j]] += a;
      } else if (sgn(x[j]) != 0) {
        rhs[i] -= a * x[j];
      }
    }
    if (unknown_of_row[i] != kNotBasic) {
      matrix[i * size + unknown_of_row[i]] = -1;
    } else {
      std::optional<mpq_class> activity = nonbasic_value(row_status[i], form.row_bounds[i]);
      if (!activity) return std::nullopt;
      rhs[i] += *activity;
    }
  }
  if (!solve_in_place(matrix, rhs, size)) return std::nullopt;

  for (std::size_t j = 0; j < form.cols; ++j) {
    if (unknown_of_col[j] == kNotBasic) continue;
    x[j] = rhs[unknown_of_col[j]];
    if (!within(x[j], form.col_bounds[j])) return std::nullopt;
  }
  for (std::size_t i = 0; i < form.rows; ++i) {
    if (unknown_of_row[i] != kNotBasic && !within(rhs[unknown_of_row[i]], form.row_bounds[i])) return std::nullopt;
  }
  return x;
}

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Tableaux beyond this many entries are not attempted.
constexpr std::size_t kLargestTableau = std::size_t{1} << 18;
// Pivots between two observations of the run control.
constexpr std::size_t kPivotsPerObservation = 16;

// x_j = base + w[plus] − w[minus], an absent index contributing nothing.
struct Substitution {
  mpq_class base;
  std::size_t plus = kNone;
  std::size_t minus = kNone;
};

// One equality row over the nonnegative w: Σ coefficients · w = rhs.
struct StandardRow {
  std::vector<std::pair<std::size_t, mpq_class>> terms;
  mpq_class rhs;
};

}  // namespace

ExactSearch exact_feasible_point(const LinearForm& form, const RunControl& control) {
  std::size_t width = 0;  // number of w variables so far
  std::vector<Substitution> columns(form.cols);
  std::vector<StandardRow> rows;
  for (std::size_t j = 0; j < form.cols; ++j) {
    const Interval& b = form.col_bounds[j];
    Substitution& x = columns[j];
    if (b.lower && b.upper && *b.lower == *b.upper) {
      x.base = *b.lower;
    } else if (b.lower) {
      x.base = *b.lower;
      x.plus = width++;
      if (b.upper) {
        const std::size_t slack = width++;
        rows.push_back({{{x.plus, mpq_class(1)}, {slack, mpq_class(1)}}, mpq_class(*b.upper) - x.base});
      }
    } else if (b.upper) {
      x.base = *b.upper;
      x.minus = width++;
    } else {
      x.plus = width++;
      x.minus = width++;
    }
  }
  for (std::size_t i = 0; i < form.rows; ++i) {
    const Interval& b = form.row_bounds[i];
    if (!b.lower && !b.upper) continue;
    StandardRow row;
    mpq_class constant = 0;
    for (std::size_t k = form.offsets[i]; k < form.offsets[i + 1]; ++k) {
      const Substitution& x = columns[form.indices[k]];
      const mpq_class a(form.values[k]);
      constant += a * x.base;
      if (x.plus != kNone) row.terms.emplace_back(x.plus, a);
      if (x.minus != kNone) row.terms.emplace_back(x.minus, -a);
    }
    if (b.lower && b.upper && *b.lower == *b.upper) {
      row.rhs = mpq_class(*b.lower) - constant;
    } else if (b.lower) {
      const std::size_t surplus = width++;
      row.terms.emplace_back(surplus, mpq_class(-1));
      row.rhs = mpq_class(*b.lower) - constant;
      if (b.upper) {
        const std::size_t slack = width++;
        rows.push_back({{{surplus, mpq_class(1)}, {slack, mpq_class(1)}}, mpq_class(*b.upper) - mpq_class(*b.lower)});
      }
    } else {
      row.terms.emplace_back(width++, mpq_class(1));
      row.rhs = mpq_class(*b.upper) - constant;
    }
    rows.push_back(std::move(row));
  }

  // Phase 1: minimise the sum of one artificial per row, rows signed so that every right-hand side is ≥ 0.
  const std::size_t m = rows.size();
  const std::size_t columns_total = width + m + 1;
  if (m != 0 && columns_total > kLargestTableau / m) return {std::nullopt, std::nullopt, false};
  std::vector<mpq_class> tableau(m * columns_total);
  const auto at = [&](std::size_t r, std::size_t j) -> mpq_class& { return tableau[r * columns_total + j]; };
  for (std::size_t r = 0; r < m; ++r) {
    const int sign = rows[r].rhs < 0 ? -1 : 1;
    for (const auto& [j, a] : rows[r].terms) at(r, j) += sign * a;
    at(r, width + r) = 1;
    at(r, columns_total - 1) = sign * rows[r].rhs;
  }
  std::vector<std::size_t> basis(m);
  for (std::size_t r = 0; r < m; ++r) basis[r] = width + r;
  std::vector<mpq_class> reduced(width + m);
  for (std::size_t pivots = 0;; ++pivots) {
    if (pivots % kPivotsPerObservation == 0) {
      if (const std::optional<Termination> stop = observe(control)) return {std::nullopt, *stop};
    }
    // Reduced costs of the phase-1 objective; Bland's rule enters the first negative one.
    for (std::size_t j = 0; j < width + m; ++j) reduced[j] = j >= width ? 1 : 0;
    for (std::size_t r = 0; r < m; ++r) {
      if (basis[r] < width) continue;
      for (std::size_t j = 0; j < width + m; ++j) {
        if (sgn(at(r, j)) != 0) reduced[j] -= at(r, j);
      }
    }
    std::size_t entering = kNone;
    for (std::size_t j = 0; j < width + m && entering == kNone; ++j) {
      if (sgn(reduced[j]) < 0) entering = j;
    }
    if (entering == kNone) break;
    std::size_t leaving = kNone;
    mpq_class best;
    for (std::size_t r = 0; r < m; ++r) {
      if (sgn(at(r, entering)) <= 0) continue;
      mpq_class ratio = at(r, columns_total - 1) / at(r, entering);
      if (leaving == kNone || ratio < best || (ratio == best && basis[r] < basis[leaving])) {
        leaving = r;
        best = std::move(ratio);
      }
    }
    if (leaving == kNone) break;  // phase 1 is bounded below by 0; kept for safety
    const mpq_class pivot = at(leaving, entering);
    for (std::size_t j = 0; j < columns_total; ++j) {
      if (sgn(at(leaving, j)) != 0) at(leaving, j) /= pivot;
    }
    for (std::size_t r = 0; r < m; ++r) {
      if (r == leaving || sgn(at(r, entering)) == 0) continue;
      const mpq_class factor = at(r, entering);
      for (std::size_t j = 0; j < columns_total; ++j) {
        if (sgn(at(leaving, j)) != 0) at(r, j) -= factor * at(leaving, j);
      }
    }
    basis[leaving] = entering;
  }

  std::vector<mpq_class> w(width);
  for (std::size_t r = 0; r < m; ++r) {
    const mpq_class& value = at(r, columns_total - 1);
    if (basis[r] >= width) {
      if (sgn(value) != 0) return {};  // an artificial stays positive: no point exists
    } else {
      w[basis[r]] = value;
    }
  }
  std::vector<mpq_class> x(form.cols);
  for (std::size_t j = 0; j < form.cols; ++j) {
    x[j] = columns[j].base;
    if (columns[j].plus != kNone) x[j] += w[columns[j].plus];
    if (columns[j].minus != kNone) x[j] -= w[columns[j].minus];
  }
  return {std::move(x), std::nullopt};
}

std::optional<std::vector<double>> binary64_multiples(std::span<const mpq_class> values) {
  mpz_class denominators = 1;
  for (const mpq_class& v : values) {
    if (sgn(v) != 0) mpz_lcm(denominators.get_mpz_t(), denominators.get_mpz_t(), v.get_den_mpz_t());
  }
  std::vector<mpz_class> integers(values.size());
  mpz_class divisor = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (sgn(values[i]) == 0) continue;
    integers[i] = values[i].get_num() * (denominators / values[i].get_den());
    mpz_gcd(divisor.get_mpz_t(), divisor.get_mpz_t(), integers[i].get_mpz_t());
  }
  std::vector<double> result(values.size(), 0.0);
  if (sgn(divisor) == 0) return result;

  // Each entry is odd × 2^t; it is a binary64 value when the odd part has at most 53 bits and the shifted
  // exponent range fits.
  long highest = 0;
  for (mpz_class& z : integers) {
    if (sgn(z) == 0) continue;
    mpz_divexact(z.get_mpz_t(), z.get_mpz_t(), divisor.get_mpz_t());
    const long bits = static_cast<long>(mpz_sizeinbase(z.get_mpz_t(), 2));
    const long trailing = static_cast<long>(mpz_scan1(z.get_mpz_t(), 0));
    if (bits - trailing > std::numeric_limits<double>::digits) return std::nullopt;
    if (bits > highest) highest = bits;
  }
  const long shift = highest > 1000 ? highest - 1000 : 0;
  for (std::size_t i = 0; i < integers.size(); ++i) {
    const mpz_class& z = integers[i];
    if (sgn(z) == 0) continue;
    const long trailing = static_cast<long>(mpz_scan1(z.get_mpz_t(), 0));
    if (trailing - shift < -1074) return std::nullopt;
    // Exact: the odd part fits the significand, and the scaled exponent neither overflows nor drops a bit.
    mpz_class odd;
    mpz_fdiv_q_2exp(odd.get_mpz_t(), z.get_mpz_t(), static_cast<mp_bitcnt_t>(trailing));
    result[i] = std::ldexp(mpz_get_d(odd.get_mpz_t()), static_cast<int>(trailing - shift));
  }
  return result;
}

}  // namespace qel::solvers::detail
