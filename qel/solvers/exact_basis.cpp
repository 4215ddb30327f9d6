#include "qel/solvers/exact_basis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <limits>

namespace qel::solvers::detail {
namespace {

constexpr std::size_t kNotBasic = std::numeric_limits<std::size_t>::max();

// The value a nonbasic variable is held at, or nullopt when its status names an absent bound.
std::optional<double> nonbasic_value(BasisStatus status, const Interval& bounds) {
  switch (status) {
    case BasisStatus::at_lower:
    case BasisStatus::fixed:
      return bounds.lower;
    case BasisStatus::at_upper:
      return bounds.upper;
    case BasisStatus::free_at_zero:
      return 0.0;
    case BasisStatus::basic:
      break;
  }
  return std::nullopt;
}

// The sign of value − bound, exact; a zero bound (the usual one) needs no conversion, others reuse one
// scratch rational of the thread.
int compare(const mpq_class& value, double bound) {
  if (bound == 0.0) return sgn(value);
  thread_local mpq_class scratch;
  mpq_set_d(scratch.get_mpq_t(), bound);
  return mpq_cmp(value.get_mpq_t(), scratch.get_mpq_t());
}

bool within(const mpq_class& value, const Interval& bounds) {
  if (bounds.lower && compare(value, *bounds.lower) < 0) return false;
  if (bounds.upper && compare(value, *bounds.upper) > 0) return false;
  return true;
}

// A nonzero binary64 value as an integer significand times 2^exponent (the significand may carry trailing
// zeros).
struct Binary64Parts {
  std::int64_t significand;
  long exponent;
};

// The significand is made odd, so that small dyadic data (integers, short fractions) stays small integers in
// the elimination below.
Binary64Parts parts_of(double a) {
  int e = 0;
  const double f = std::frexp(a, &e);
  const auto significand = static_cast<std::int64_t>(std::ldexp(f, 53));
  if (significand == 0) return {0, 0};
  const int zeros = std::countr_zero(static_cast<std::uint64_t>(significand < 0 ? -significand : significand));
  return {significand / (std::int64_t{1} << zeros), static_cast<long>(e) - 53 + zeros};
}

// One equation of the basis system: Σ coefficient · unknown = Σ constant terms, each term a product of one
// or two binary64 values.
struct Equation {
  std::vector<std::pair<std::size_t, double>> coefficients;  // (unknown, value)
  std::vector<std::pair<double, double>> constants;          // products a × b, summed
};

// Scratch integers of the elimination, kept per thread so that their limbs are reused from call to call.
thread_local std::vector<mpz_class> t_scratch;

// Solves the square system of `equations` exactly; nullopt when it is singular. Each equation is scaled by a
// power of two to integers, then fraction-free (Bareiss) elimination keeps every intermediate an integer
// minor, so no rational is formed until the solutions.
std::optional<std::vector<mpq_class>> solve_exactly(const std::vector<Equation>& equations) {
  const std::size_t size = equations.size();
  if (size == 0) return std::vector<mpq_class>{};
  const std::size_t width = size + 1;
  std::vector<mpz_class>& a = t_scratch;
  if (a.size() < size * width + 2) a.resize(size * width + 2);
  for (std::size_t k = 0; k < size * width; ++k) a[k] = 0;
  mpz_class& product = a[size * width];
  mpz_class& previous = a[size * width + 1];
  const auto at = [&](std::size_t i, std::size_t j) -> mpz_class& { return a[i * width + j]; };
  for (std::size_t i = 0; i < size; ++i) {
    const Equation& equation = equations[i];
    long lowest = std::numeric_limits<long>::max();
    for (const auto& [k, value] : equation.coefficients) lowest = std::min(lowest, parts_of(value).exponent);
    for (const auto& [x, y] : equation.constants) {
      lowest = std::min(lowest, parts_of(x).exponent + parts_of(y).exponent);
    }
    for (const auto& [k, value] : equation.coefficients) {
      const Binary64Parts v = parts_of(value);
      mpz_set_si(product.get_mpz_t(), v.significand);
      mpz_mul_2exp(product.get_mpz_t(), product.get_mpz_t(), static_cast<mp_bitcnt_t>(v.exponent - lowest));
      at(i, k) += product;
    }
    for (const auto& [x, y] : equation.constants) {
      const Binary64Parts u = parts_of(x);
      const Binary64Parts v = parts_of(y);
      mpz_set_si(product.get_mpz_t(), u.significand);
      mpz_mul_si(product.get_mpz_t(), product.get_mpz_t(), v.significand);
      mpz_mul_2exp(product.get_mpz_t(), product.get_mpz_t(),
                   static_cast<mp_bitcnt_t>(u.exponent + v.exponent - lowest));
      at(i, size) += product;
    }
  }
  previous = 1;
  for (std::size_t k = 0; k < size; ++k) {
    std::size_t pivot = k;
    while (pivot < size && sgn(at(pivot, k)) == 0) ++pivot;
    if (pivot == size) return std::nullopt;
    if (pivot != k) {
      for (std::size_t j = k; j < width; ++j) swap(at(k, j), at(pivot, j));
    }
    for (std::size_t i = k + 1; i < size; ++i) {
      for (std::size_t j = k + 1; j < width; ++j) {
        // a_ij ← (a_kk a_ij − a_ik a_kj) / previous pivot, an exact division.
        mpz_mul(at(i, j).get_mpz_t(), at(i, j).get_mpz_t(), at(k, k).get_mpz_t());
        mpz_mul(product.get_mpz_t(), at(i, k).get_mpz_t(), at(k, j).get_mpz_t());
        mpz_sub(at(i, j).get_mpz_t(), at(i, j).get_mpz_t(), product.get_mpz_t());
        mpz_divexact(at(i, j).get_mpz_t(), at(i, j).get_mpz_t(), previous.get_mpz_t());
      }
      at(i, k) = 0;
    }
    previous = at(k, k);
  }
  // Back substitution on D u = N with D the last pivot: every N_k is an integer (Cramer's rule), so each
  // division below is exact. The numerators overwrite the right-hand side column.
  const mpz_class determinant = at(size - 1, size - 1);
  for (std::size_t k = size; k-- > 0;) {
    mpz_class& numerator = at(k, size);
    numerator *= determinant;
    for (std::size_t j = k + 1; j < size; ++j) {
      if (sgn(at(k, j)) == 0) continue;
      mpz_mul(product.get_mpz_t(), at(k, j).get_mpz_t(), at(j, size).get_mpz_t());
      numerator -= product;
    }
    mpz_divexact(numerator.get_mpz_t(), numerator.get_mpz_t(), at(k, k).get_mpz_t());
  }
  std::vector<mpq_class> solution(size);
  for (std::size_t k = 0; k < size; ++k) {
    solution[k] = mpq_class(at(k, size), determinant);
    solution[k].canonicalize();
  }
  return solution;
}

}  // namespace

std::optional<BasisValues> exact_basis_values(const LinearForm& form, std::span<const BasisStatus> row_status,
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

  std::vector<double> held(form.cols, 0.0);  // the values of the nonbasic columns
  for (std::size_t j = 0; j < form.cols; ++j) {
    if (unknown_of_col[j] != kNotBasic) continue;
    const std::optional<double> value = nonbasic_value(col_status[j], form.col_bounds[j]);
    if (!value) return std::nullopt;
    held[j] = *value;
  }
  std::vector<double> activity(form.rows, 0.0);  // the values of the nonbasic rows
  // Row i reads Σ_j a_ij x_j − r_i = 0; the known terms move to the right-hand side.
  std::vector<Equation> equations(form.rows);
  for (std::size_t i = 0; i < form.rows; ++i) {
    Equation& equation = equations[i];
    for (std::size_t k = form.offsets[i]; k < form.offsets[i + 1]; ++k) {
      const std::size_t j = form.indices[k];
      if (unknown_of_col[j] != kNotBasic) {
        equation.coefficients.emplace_back(unknown_of_col[j], form.values[k]);
      } else if (held[j] != 0.0) {
        equation.constants.emplace_back(-form.values[k], held[j]);
      }
    }
    if (unknown_of_row[i] != kNotBasic) {
      equation.coefficients.emplace_back(unknown_of_row[i], -1.0);
    } else {
      const std::optional<double> value = nonbasic_value(row_status[i], form.row_bounds[i]);
      if (!value) return std::nullopt;
      activity[i] = *value;
      if (*value != 0.0) equation.constants.emplace_back(*value, 1.0);
    }
  }
  std::optional<std::vector<mpq_class>> solved = solve_exactly(equations);
  if (!solved) return std::nullopt;

  BasisValues values{std::vector<mpq_class>(form.cols), std::vector<mpq_class>(form.rows)};
  for (std::size_t j = 0; j < form.cols; ++j) {
    if (unknown_of_col[j] == kNotBasic) {
      values.cols[j] = held[j];
    } else {
      values.cols[j] = std::move((*solved)[unknown_of_col[j]]);
    }
  }
  for (std::size_t i = 0; i < form.rows; ++i) {
    if (unknown_of_row[i] == kNotBasic) {
      values.rows[i] = activity[i];
    } else {
      values.rows[i] = std::move((*solved)[unknown_of_row[i]]);
    }
  }
  return values;
}

bool keeps_bounds(const LinearForm& form, const BasisValues& values) {
  for (std::size_t j = 0; j < form.cols; ++j) {
    if (!within(values.cols[j], form.col_bounds[j])) return false;
  }
  for (std::size_t i = 0; i < form.rows; ++i) {
    if (!within(values.rows[i], form.row_bounds[i])) return false;
  }
  return true;
}

std::optional<std::vector<mpq_class>> exact_basic_solution(const LinearForm& form,
                                                           std::span<const BasisStatus> row_status,
                                                           std::span<const BasisStatus> col_status) {
  std::optional<BasisValues> values = exact_basis_values(form, row_status, col_status);
  if (!values || !keeps_bounds(form, *values)) return std::nullopt;
  return std::move(values->cols);
}

std::optional<std::vector<mpq_class>> phase_one_row_multipliers(const LinearForm& form,
                                                                std::span<const BasisStatus> row_status,
                                                                std::span<const BasisStatus> col_status,
                                                                const BasisValues& values) {
  if (row_status.size() != form.rows || col_status.size() != form.cols) return std::nullopt;
  // The phase-1 cost of a basic variable: the side of its bounds it lies beyond.
  const auto cost = [](const mpq_class& value, const Interval& bounds) {
    if (bounds.lower && compare(value, *bounds.lower) < 0) return -1.0;
    if (bounds.upper && compare(value, *bounds.upper) > 0) return 1.0;
    return 0.0;
  };
  // One equation per basic variable, in the unknowns y: A_jᵀ y = c_j for a column, −y_i = c_i for a row.
  std::vector<std::size_t> equation_of_col(form.cols, kNotBasic);
  std::vector<Equation> equations;
  equations.reserve(form.rows);
  bool breaks_a_bound = false;
  for (std::size_t j = 0; j < form.cols; ++j) {
    if (col_status[j] != BasisStatus::basic) continue;
    equation_of_col[j] = equations.size();
    Equation& equation = equations.emplace_back();
    if (const double c = cost(values.cols[j], form.col_bounds[j]); c != 0.0) {
      equation.constants.emplace_back(c, 1.0);
      breaks_a_bound = true;
    }
  }
  for (std::size_t i = 0; i < form.rows; ++i) {
    for (std::size_t k = form.offsets[i]; k < form.offsets[i + 1]; ++k) {
      const std::size_t e = equation_of_col[form.indices[k]];
      if (e != kNotBasic) equations[e].coefficients.emplace_back(i, form.values[k]);
    }
  }
  for (std::size_t i = 0; i < form.rows; ++i) {
    if (row_status[i] != BasisStatus::basic) continue;
    Equation& equation = equations.emplace_back();
    equation.coefficients.emplace_back(i, -1.0);
    if (const double c = cost(values.rows[i], form.row_bounds[i]); c != 0.0) {
      equation.constants.emplace_back(c, 1.0);
      breaks_a_bound = true;
    }
  }
  if (!breaks_a_bound || equations.size() != form.rows) return std::nullopt;
  return solve_exactly(equations);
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

ExactSearch not_attempted() {
  ExactSearch search;
  search.attempted = false;
  return search;
}

ExactSearch stopped_by(Termination termination) {
  ExactSearch search;
  search.stop = termination;
  return search;
}

ExactSearch found(std::vector<mpq_class> point) {
  ExactSearch search;
  search.point = std::move(point);
  return search;
}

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
  if (m != 0 && columns_total > kLargestTableau / m) return not_attempted();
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
  // Scratch rationals of the pivots, reused so that the loop allocates only as numbers grow.
  mpq_class reduced;
  mpq_class ratio;
  mpq_class best;
  mpq_class pivot;
  mpq_class factor;
  mpq_class product;
  for (std::size_t pivots = 0;; ++pivots) {
    if (pivots % kPivotsPerObservation == 0) {
      if (const std::optional<Termination> stop = observe(control)) return stopped_by(*stop);
    }
    // Bland's rule enters the first column whose phase-1 reduced cost is negative; columns after it are not
    // priced.
    std::size_t entering = kNone;
    for (std::size_t j = 0; j < width + m && entering == kNone; ++j) {
      reduced = j >= width ? 1 : 0;
      for (std::size_t r = 0; r < m; ++r) {
        if (basis[r] >= width && sgn(at(r, j)) != 0) reduced -= at(r, j);
      }
      if (sgn(reduced) < 0) entering = j;
    }
    if (entering == kNone) break;
    std::size_t leaving = kNone;
    for (std::size_t r = 0; r < m; ++r) {
      if (sgn(at(r, entering)) <= 0) continue;
      mpq_div(ratio.get_mpq_t(), at(r, columns_total - 1).get_mpq_t(), at(r, entering).get_mpq_t());
      if (leaving == kNone || ratio < best || (ratio == best && basis[r] < basis[leaving])) {
        leaving = r;
        swap(best, ratio);
      }
    }
    if (leaving == kNone) break;  // phase 1 is bounded below by 0; kept for safety
    pivot = at(leaving, entering);
    for (std::size_t j = 0; j < columns_total; ++j) {
      if (sgn(at(leaving, j)) != 0) at(leaving, j) /= pivot;
    }
    for (std::size_t r = 0; r < m; ++r) {
      if (r == leaving || sgn(at(r, entering)) == 0) continue;
      factor = at(r, entering);
      for (std::size_t j = 0; j < columns_total; ++j) {
        if (sgn(at(leaving, j)) == 0) continue;
        mpq_mul(product.get_mpq_t(), factor.get_mpq_t(), at(leaving, j).get_mpq_t());
        mpq_sub(at(r, j).get_mpq_t(), at(r, j).get_mpq_t(), product.get_mpq_t());
      }
    }
    basis[leaving] = entering;
  }

  std::vector<mpq_class> w(width);
  bool has_point = true;
  for (std::size_t r = 0; r < m; ++r) {
    const mpq_class& value = at(r, columns_total - 1);
    if (basis[r] >= width) {
      if (sgn(value) != 0) has_point = false;  // an artificial stays positive
    } else {
      w[basis[r]] = value;
    }
  }
  if (!has_point) {
    ExactSearch none;
    const auto is_equality = [](const Interval& b) { return b.lower && b.upper && *b.lower == *b.upper; };
    const auto is_lower_only = [](const Interval& b) { return b.lower && !b.upper; };
    const bool rows_are_the_forms = std::all_of(form.row_bounds.begin(), form.row_bounds.end(), is_equality) &&
                                    std::all_of(form.col_bounds.begin(), form.col_bounds.end(), is_lower_only);
    if (rows_are_the_forms) {
      // The phase-1 duals yᵀ = c_Bᵀ B⁻¹, B⁻¹ being the artificial columns: their reduced costs are ≥ 0 at
      // the optimum, which is yᵀM_j ≤ 0, and the objective yᵀt' is positive. Undoing the row signs gives y
      // for the form's own rows, which here are the standard rows in order.
      std::vector<mpq_class> y(m);
      for (std::size_t r = 0; r < m; ++r) {
        for (std::size_t i = 0; i < m; ++i) {
          if (basis[i] >= width && sgn(at(i, width + r)) != 0) y[r] += at(i, width + r);
        }
        if (rows[r].rhs < 0) y[r] = -y[r];
      }
      none.row_multipliers = std::move(y);
    }
    return none;
  }
  std::vector<mpq_class> x(form.cols);
  for (std::size_t j = 0; j < form.cols; ++j) {
    x[j] = columns[j].base;
    if (columns[j].plus != kNone) x[j] += w[columns[j].plus];
    if (columns[j].minus != kNone) x[j] -= w[columns[j].minus];
  }
  return found(std::move(x));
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
