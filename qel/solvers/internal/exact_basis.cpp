#include "qel/solvers/internal/exact_basis.h"

#include "qel/solvers/internal/padic_solve.h"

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

// Scratch integers of the elimination, kept per thread so that their limbs are reused from call to call.
thread_local std::vector<mpz_class> t_big;
thread_local std::vector<std::int64_t> t_small;

// Products of two int64 values, and sums of them, reduced modulo 2^128.
__extension__ using Wide = unsigned __int128;

// The inverse of an odd integer modulo 2^64, by Newton's iteration (each step doubles the correct bits;
// an odd d is its own inverse modulo 8).
std::uint64_t inverse_of_odd(std::uint64_t d) {
  std::uint64_t x = d;
  for (int step = 0; step < 5; ++step) x *= 2 - d * x;
  return x;
}

// An exact divisor d as its power of two and the inverse of its odd part modulo 2^64.
struct Divisor {
  int zeros = 0;
  std::uint64_t inverse = 1;
};

Divisor divisor_of(std::int64_t d) {
  const int zeros = std::countr_zero(static_cast<std::uint64_t>(d));
  return {zeros, inverse_of_odd(static_cast<std::uint64_t>(d >> zeros))};
}

// The quotient n / d of an exact division whose quotient fits an int64, from n modulo 2^128 alone: the
// power of two of d is shifted out, then the odd part's inverse modulo 2^64 gives the quotient modulo
// 2^64, which is the quotient itself.
std::int64_t divide_exactly(Wide n, const Divisor& d) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(n >> d.zeros) * d.inverse);
}

Wide wide(std::int64_t v) { return static_cast<Wide>(v); }

// The system scaled to integers: each equation's coefficients by a power of two 2^-lowest (the least
// exponent of its coefficients' odd significands), each right-hand side column by a power of two of its
// own, so that the solutions of column c are the integer solutions divided by 2^shift[c].
struct ScaledSystem {
  std::size_t size = 0;
  std::size_t sides = 0;
  std::vector<long> lowest;  // per equation
  std::vector<long> shift;   // per right-hand side column
};

// Fraction-free (Bareiss) elimination on an integer matrix of `size` rows and size + sides columns held
// as `Entry` (int64 or mpz), then back substitution to the numerators of Cramer's rule over the last
// pivot: every intermediate is an integer minor, so every division is exact. False when singular. On
// return the rhs columns hold the numerators and the last diagonal entry the determinant.
template <typename Entry, typename Ops>
bool eliminate(std::vector<Entry>& a, std::size_t size, std::size_t width, Ops& ops) {
  const auto at = [&](std::size_t i, std::size_t j) -> Entry& { return a[i * width + j]; };
  ops.set_previous_one();
  for (std::size_t k = 0; k < size; ++k) {
    std::size_t pivot = k;
    while (pivot < size && ops.is_zero(at(pivot, k))) ++pivot;
    if (pivot == size) return false;
    if (pivot != k) {
      for (std::size_t j = k; j < width; ++j) std::swap(at(k, j), at(pivot, j));
    }
    for (std::size_t i = k + 1; i < size; ++i) {
      if (ops.is_zero(at(i, k))) {
        // a_ij ← a_kk a_ij / previous pivot.
        for (std::size_t j = k + 1; j < width; ++j) ops.scale(at(i, j), at(k, k));
        continue;
      }
      // a_ij ← (a_kk a_ij − a_ik a_kj) / previous pivot.
      for (std::size_t j = k + 1; j < width; ++j) ops.update(at(i, j), at(k, k), at(i, k), at(k, j));
      ops.clear(at(i, k));
    }
    ops.set_previous(at(k, k));
  }
  // Back substitution, D N_k = ... with D the last pivot: N_k = (D r_k − Σ_{j>k} a_kj N_j) / a_kk, row by
  // row from the last, every right-hand side column at once.
  for (std::size_t k = size; k-- > 0;) {
    ops.set_diagonal(at(k, k));
    for (std::size_t c = size; c < width; ++c) {
      ops.numerator(at(k, c), at(size - 1, size - 1), [&](auto&& subtract) {
        for (std::size_t j = k + 1; j < size; ++j) {
          if (!ops.is_zero(at(k, j))) subtract(at(k, j), at(j, c));
        }
      });
    }
  }
  return true;
}

// Exact integer arithmetic of the elimination in int64, each result reduced modulo 2^128 and divided
// exactly; valid when every minor of the scaled system fits an int64 (checked before by Hadamard's bound).
struct SmallOps {
  Divisor previous;
  Divisor diagonal;
  void set_previous_one() { previous = Divisor{}; }
  void set_previous(std::int64_t p) { previous = divisor_of(p); }
  void set_diagonal(std::int64_t p) { diagonal = divisor_of(p); }
  static bool is_zero(std::int64_t v) { return v == 0; }
  static void clear(std::int64_t& v) { v = 0; }
  void scale(std::int64_t& v, std::int64_t pivot) const {
    if (v != 0) v = divide_exactly(wide(v) * wide(pivot), previous);
  }
  void update(std::int64_t& v, std::int64_t pivot, std::int64_t left, std::int64_t top) const {
    v = divide_exactly(wide(v) * wide(pivot) - wide(left) * wide(top), previous);
  }
  // N = (D r − Σ a_kj N_j) / a_kk, a_kk the last diagonal entry set.
  template <typename Terms>
  void numerator(std::int64_t& r, std::int64_t determinant, Terms&& terms) const {
    Wide n = wide(r) * wide(determinant);
    terms([&](std::int64_t coefficient, std::int64_t solved) { n -= wide(coefficient) * wide(solved); });
    r = divide_exactly(n, diagonal);
  }
};

// The same arithmetic on GMP integers, with one scratch product.
struct BigOps {
  mpz_class& previous;
  mpz_class& product;
  void set_previous_one() { previous = 1; }
  const mpz_class* diagonal = nullptr;
  void set_previous(const mpz_class& p) { previous = p; }
  void set_diagonal(const mpz_class& p) { diagonal = &p; }
  static bool is_zero(const mpz_class& v) { return sgn(v) == 0; }
  static void clear(mpz_class& v) { v = 0; }
  void scale(mpz_class& v, const mpz_class& pivot) const {
    if (sgn(v) == 0) return;
    mpz_mul(v.get_mpz_t(), v.get_mpz_t(), pivot.get_mpz_t());
    mpz_divexact(v.get_mpz_t(), v.get_mpz_t(), previous.get_mpz_t());
  }
  void update(mpz_class& v, const mpz_class& pivot, const mpz_class& left, const mpz_class& top) const {
    mpz_mul(v.get_mpz_t(), v.get_mpz_t(), pivot.get_mpz_t());
    mpz_mul(product.get_mpz_t(), left.get_mpz_t(), top.get_mpz_t());
    mpz_sub(v.get_mpz_t(), v.get_mpz_t(), product.get_mpz_t());
    mpz_divexact(v.get_mpz_t(), v.get_mpz_t(), previous.get_mpz_t());
  }
  template <typename Terms>
  void numerator(mpz_class& r, const mpz_class& determinant, Terms&& terms) const {
    mpz_mul(r.get_mpz_t(), r.get_mpz_t(), determinant.get_mpz_t());
    terms([&](const mpz_class& coefficient, const mpz_class& solved) {
      mpz_submul(r.get_mpz_t(), coefficient.get_mpz_t(), solved.get_mpz_t());
    });
    mpz_divexact(r.get_mpz_t(), r.get_mpz_t(), diagonal->get_mpz_t());
  }
};

// The integer solutions N of each right-hand side column, over D · 2^shift.
IntegerSolutions solutions_of(const ScaledSystem& scaled, const mpz_class& determinant, const auto& numerator) {
  IntegerSolutions solutions;
  solutions.denominator = determinant;
  solutions.shift = scaled.shift;
  solutions.numerators.assign(scaled.sides, std::vector<mpz_class>(scaled.size));
  for (std::size_t c = 0; c < scaled.sides; ++c) {
    for (std::size_t k = 0; k < scaled.size; ++k) numerator(solutions.numerators[c][k], k, c);
  }
  return solutions;
}

// The solutions of every right-hand side, or nullopt when the system is singular.
using Solved = std::optional<IntegerSolutions>;

__extension__ using SignedWide = __int128;

// The elimination in int64 when it applies: the scaled matrix's entries fit 62 bits and Hadamard's bound
// H (the product over the rows of max(1, the row's Euclidean norm)) puts its minors below 2^60. A minor
// with one right-hand side column r is at most ‖r‖₁ H (expanding along that column), so the constants'
// column, whose entries may be wide, is split into signed digits of b bits with size · 2^b · H < 2^61,
// each digit column solved as a right-hand side of its own; the solution is linear in the right-hand
// side, so the digits' numerators recombine into the column's. Nullopt when it does not apply (the GMP
// elimination then runs).
std::optional<Solved> solve_small(std::span<const Equation> equations, std::span<const UnitSide> units,
                                  const ScaledSystem& scaled) {
  const std::size_t size = scaled.size;
  constexpr SignedWide kWideLimit = SignedWide{1} << 124;
  thread_local std::vector<std::int64_t> matrix;
  thread_local std::vector<SignedWide> constants;
  matrix.assign(size * size, 0);
  constants.assign(size, 0);
  for (std::size_t i = 0; i < size; ++i) {
    for (const auto& [k, value] : equations[i].coefficients) {
      if (value == 0.0) continue;
      const Binary64Parts v = binary64_parts(value);
      const long shift = v.exponent - scaled.lowest[i];
      if (shift + std::bit_width(static_cast<std::uint64_t>(v.significand < 0 ? -v.significand : v.significand)) > 61) {
        return std::nullopt;
      }
      const std::int64_t entry = matrix[i * size + k] + v.significand * (std::int64_t{1} << shift);
      if (entry >= (std::int64_t{1} << 62) || entry <= -(std::int64_t{1} << 62)) return std::nullopt;
      matrix[i * size + k] = entry;
    }
    for (const auto& [x, y] : equations[i].constants) {
      if (x == 0.0 || y == 0.0) continue;
      const Binary64Parts u = binary64_parts(x);
      const Binary64Parts v = binary64_parts(y);
      const long shift = u.exponent + v.exponent - scaled.lowest[i] + scaled.shift[0];
      const SignedWide product = SignedWide{u.significand} * v.significand;  // below 2^106
      if (shift > 124 - 106) return std::nullopt;
      constants[i] += product * (SignedWide{1} << shift);
      if (constants[i] >= kWideLimit || constants[i] <= -kWideLimit) return std::nullopt;
    }
  }
  double log2_bound = 0.0;
  double largest_constant = 0.0;
  for (std::size_t i = 0; i < size; ++i) {
    double squares = 0.0;
    for (std::size_t j = 0; j < size; ++j) {
      const auto entry = static_cast<double>(matrix[i * size + j]);
      squares += entry * entry;
    }
    if (squares > 1.0) log2_bound += 0.5 * std::log2(squares);
    largest_constant = std::max(largest_constant, std::abs(static_cast<double>(constants[i])));
  }
  // Half a bit of margin each for the rounding of the estimate.
  if (!(log2_bound < 60.0)) return std::nullopt;
  const double room = 60.5 - log2_bound - std::log2(static_cast<double>(size));
  const int digit_bits = static_cast<int>(std::floor(room));
  if (digit_bits < 8) return std::nullopt;
  int digits = 0;
  if (largest_constant != 0.0) {
    const int bits = static_cast<int>(std::ceil(std::log2(largest_constant))) + 1;
    digits = std::max(1, (bits + digit_bits - 1) / digit_bits);
  }
  const std::size_t sides = static_cast<std::size_t>(digits) + units.size();
  const std::size_t width = size + sides;
  std::vector<std::int64_t>& a = t_small;
  a.assign(size * width, 0);
  const SignedWide digit_mask = (SignedWide{1} << digit_bits) - 1;
  for (std::size_t i = 0; i < size; ++i) {
    std::copy_n(matrix.begin() + static_cast<std::ptrdiff_t>(i * size), size,
                a.begin() + static_cast<std::ptrdiff_t>(i * width));
    const SignedWide magnitude = constants[i] < 0 ? -constants[i] : constants[i];
    for (int d = 0; d < digits; ++d) {
      const auto digit = static_cast<std::int64_t>((magnitude >> (d * digit_bits)) & digit_mask);
      a[i * width + size + static_cast<std::size_t>(d)] = constants[i] < 0 ? -digit : digit;
    }
  }
  for (std::size_t c = 0; c < units.size(); ++c) {
    a[units[c].equation * width + size + static_cast<std::size_t>(digits) + c] = units[c].sign;
  }
  SmallOps ops;
  if (!eliminate(a, size, width, ops)) return Solved{};
  const mpz_class determinant(static_cast<long>(a[(size - 1) * width + size - 1]));
  return solutions_of(scaled, determinant, [&](mpz_class& out, std::size_t k, std::size_t c) {
    const std::int64_t* row = &a[k * width + size];
    if (c > 0) {
      out = static_cast<long>(row[static_cast<std::size_t>(digits) + c - 1]);
      return;
    }
    // Horner's rule over the digits' numerators, the most significant first.
    out = 0;
    for (int d = digits; d-- > 0;) {
      mpz_mul_2exp(out.get_mpz_t(), out.get_mpz_t(), static_cast<mp_bitcnt_t>(digit_bits));
      const std::int64_t n = row[d];
      if (n >= 0) {
        mpz_add_ui(out.get_mpz_t(), out.get_mpz_t(), static_cast<unsigned long>(n));
      } else {
        mpz_sub_ui(out.get_mpz_t(), out.get_mpz_t(), static_cast<unsigned long>(-(n + 1)) + 1UL);
      }
    }
  });
}

}  // namespace

std::optional<IntegerSolutions> solve_exactly_in_integers(std::span<const Equation> equations,
                                                         std::span<const UnitSide> units, ExactWork& work) {
  if (work.halted()) return std::nullopt;
  const std::size_t size = equations.size();
  ScaledSystem scaled;
  scaled.size = size;
  scaled.sides = 1 + units.size();
  if (size == 0) {
    IntegerSolutions empty;
    empty.denominator = 1;
    empty.shift.assign(scaled.sides, 0);
    empty.numerators.assign(scaled.sides, {});
    return empty;
  }
  const std::size_t width = size + scaled.sides;

  // The scale of each equation, and of the constants' column: the least shift that makes every term an
  // integer. A unit side needs its equation's scale undone.
  scaled.lowest.assign(size, std::numeric_limits<long>::max());
  long constants_shift = std::numeric_limits<long>::min();
  for (std::size_t i = 0; i < size; ++i) {
    for (const auto& [k, value] : equations[i].coefficients) {
      if (value != 0.0) scaled.lowest[i] = std::min(scaled.lowest[i], binary64_parts(value).exponent);
    }
    if (scaled.lowest[i] == std::numeric_limits<long>::max()) return std::nullopt;  // a zero row
    for (const auto& [x, y] : equations[i].constants) {
      if (x == 0.0 || y == 0.0) continue;
      const long exponent = binary64_parts(x).exponent + binary64_parts(y).exponent;
      constants_shift = std::max(constants_shift, scaled.lowest[i] - exponent);
    }
  }
  scaled.shift.resize(scaled.sides);
  scaled.shift[0] = constants_shift == std::numeric_limits<long>::min() ? 0 : constants_shift;
  for (std::size_t c = 0; c < units.size(); ++c) scaled.shift[c + 1] = scaled.lowest[units[c].equation];

  if (std::optional<Solved> solved = solve_small(equations, units, scaled)) return std::move(*solved);

  std::vector<mpz_class>& big = t_big;
  if (big.size() < size * width + 2) big.resize(size * width + 2);
  for (std::size_t k = 0; k < size * width; ++k) big[k] = 0;
  mpz_class& product = big[size * width];
  mpz_class& previous = big[size * width + 1];
  const auto at = [&](std::size_t i, std::size_t j) -> mpz_class& { return big[i * width + j]; };
  for (std::size_t i = 0; i < size; ++i) {
    for (const auto& [k, value] : equations[i].coefficients) {
      if (value == 0.0) continue;
      const Binary64Parts v = binary64_parts(value);
      mpz_set_si(product.get_mpz_t(), v.significand);
      mpz_mul_2exp(product.get_mpz_t(), product.get_mpz_t(), static_cast<mp_bitcnt_t>(v.exponent - scaled.lowest[i]));
      at(i, k) += product;
    }
    for (const auto& [x, y] : equations[i].constants) {
      if (x == 0.0 || y == 0.0) continue;
      const Binary64Parts u = binary64_parts(x);
      const Binary64Parts v = binary64_parts(y);
      mpz_set_si(product.get_mpz_t(), u.significand);
      mpz_mul_si(product.get_mpz_t(), product.get_mpz_t(), v.significand);
      mpz_mul_2exp(product.get_mpz_t(), product.get_mpz_t(),
                   static_cast<mp_bitcnt_t>(u.exponent + v.exponent - scaled.lowest[i] + scaled.shift[0]));
      at(i, size) += product;
    }
  }
  for (std::size_t c = 0; c < units.size(); ++c) at(units[c].equation, size + 1 + c) = units[c].sign;
  if (size > kLargestBareissSystem) {
    LiftedSolution lifted = padic_solve(std::span<const mpz_class>(big.data(), size * width), size, width, work);
    if (lifted.end != LiftEnd::solved) return std::nullopt;
    IntegerSolutions solutions;
    solutions.denominator = std::move(lifted.denominator);
    solutions.shift = scaled.shift;
    solutions.numerators = std::move(lifted.numerators);
    return solutions;
  }
  BigOps ops{previous, product};
  if (!eliminate(big, size, width, ops)) return std::nullopt;
  const mpz_class determinant = at(size - 1, size - 1);
  return solutions_of(scaled, determinant, [&](mpz_class& out, std::size_t k, std::size_t c) {
    out = at(k, size + c);
  });
}

std::optional<std::vector<std::vector<mpq_class>>> solve_exactly(std::span<const Equation> equations,
                                                                 std::span<const UnitSide> units) {
  ExactWork unbounded;
  return solve_exactly(equations, units, unbounded);
}

std::optional<std::vector<std::vector<mpq_class>>> solve_exactly(std::span<const Equation> equations,
                                                                 std::span<const UnitSide> units, ExactWork& work) {
  std::optional<IntegerSolutions> integers = solve_exactly_in_integers(equations, units, work);
  if (!integers) return std::nullopt;
  std::vector<std::vector<mpq_class>> solutions(integers->numerators.size());
  for (std::size_t c = 0; c < solutions.size(); ++c) {
    solutions[c].resize(integers->numerators[c].size());
    for (std::size_t k = 0; k < solutions[c].size(); ++k) {
      // Reducing a fraction of a large basis takes a long gcd.
      if (work.halted()) return std::nullopt;
      mpq_class& x = solutions[c][k];
      x.get_num() = std::move(integers->numerators[c][k]);
      if (sgn(x.get_num()) == 0) continue;
      x.get_den() = integers->denominator;
      const long shift = integers->shift[c];
      if (shift >= 0) {
        mpz_mul_2exp(x.get_den_mpz_t(), x.get_den_mpz_t(), static_cast<mp_bitcnt_t>(shift));
      } else {
        mpz_mul_2exp(x.get_num_mpz_t(), x.get_num_mpz_t(), static_cast<mp_bitcnt_t>(-shift));
      }
      x.canonicalize();
    }
  }
  return solutions;
}

std::optional<BasisValues> exact_basis_values(const LinearForm& form, std::span<const BasisStatus> row_status,
                                              std::span<const BasisStatus> col_status) {
  ExactWork unbounded;
  return exact_basis_values(form, row_status, col_status, unbounded);
}

std::optional<BasisValues> exact_basis_values(const LinearForm& form, std::span<const BasisStatus> row_status,
                                              std::span<const BasisStatus> col_status, ExactWork& work) {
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
  std::optional<std::vector<std::vector<mpq_class>>> solutions = solve_exactly(equations, {}, work);
  if (!solutions) return std::nullopt;
  std::vector<mpq_class>* solved = &solutions->front();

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

namespace {

// The phase-1 system of a basis: one equation per basic variable in the unknowns y, A_jᵀ y = c_j for a
// column and −y_i = c_i for a row, c the phase-1 cost (the side of its bounds the variable lies beyond),
// and the broken bounds as unit costs. Nullopt when no bound is broken or the statuses name the wrong
// count of basic variables.
struct PhaseOneSystem {
  std::vector<Equation> equations;
  std::vector<UnitSide> broken;
};

std::optional<PhaseOneSystem> phase_one_system(const LinearForm& form, std::span<const BasisStatus> row_status,
                                               std::span<const BasisStatus> col_status, const BasisValues& values) {
  if (row_status.size() != form.rows || col_status.size() != form.cols) return std::nullopt;
  const auto cost = [](const mpq_class& value, const Interval& bounds) {
    if (bounds.lower && compare(value, *bounds.lower) < 0) return -1;
    if (bounds.upper && compare(value, *bounds.upper) > 0) return 1;
    return 0;
  };
  PhaseOneSystem system;
  std::vector<Equation>& equations = system.equations;
  std::vector<std::size_t> equation_of_col(form.cols, kNotBasic);
  equations.reserve(form.rows);
  const auto account = [&](int c) {
    if (c == 0) return;
    equations.back().constants.emplace_back(static_cast<double>(c), 1.0);
    system.broken.push_back({equations.size() - 1, c});
  };
  for (std::size_t j = 0; j < form.cols; ++j) {
    if (col_status[j] != BasisStatus::basic) continue;
    equation_of_col[j] = equations.size();
    equations.emplace_back();
    account(cost(values.cols[j], form.col_bounds[j]));
  }
  for (std::size_t i = 0; i < form.rows; ++i) {
    for (std::size_t k = form.offsets[i]; k < form.offsets[i + 1]; ++k) {
      const std::size_t e = equation_of_col[form.indices[k]];
      if (e != kNotBasic) equations[e].coefficients.emplace_back(i, form.values[k]);
    }
  }
  for (std::size_t i = 0; i < form.rows; ++i) {
    if (row_status[i] != BasisStatus::basic) continue;
    equations.emplace_back().coefficients.emplace_back(i, -1.0);
    account(cost(values.rows[i], form.row_bounds[i]));
  }
  if (system.broken.empty() || equations.size() != form.rows) return std::nullopt;
  return system;
}

}  // namespace

std::vector<std::vector<mpz_class>> phase_one_candidates(const LinearForm& form,
                                                         std::span<const BasisStatus> row_status,
                                                         std::span<const BasisStatus> col_status,
                                                         const BasisValues& values) {
  ExactWork unbounded;
  return phase_one_candidates(form, row_status, col_status, values, unbounded);
}

std::vector<std::vector<mpz_class>> phase_one_candidates(const LinearForm& form,
                                                         std::span<const BasisStatus> row_status,
                                                         std::span<const BasisStatus> col_status,
                                                         const BasisValues& values, ExactWork& work) {
  std::optional<PhaseOneSystem> system = phase_one_system(form, row_status, col_status, values);
  if (!system) return {};
  std::vector<UnitSide>& broken = system->broken;
  // With one broken bound the full cost is that bound's own.
  if (broken.size() == 1) broken.clear();
  if (broken.size() > kSingleBoundCandidates) broken.resize(kSingleBoundCandidates);
  std::optional<IntegerSolutions> solutions = solve_exactly_in_integers(system->equations, broken, work);
  if (!solutions) return {};
  // N / (D · 2^shift) times |D| · 2^shift: the numerators, negated when D < 0.
  if (sgn(solutions->denominator) < 0) {
    for (std::vector<mpz_class>& numerators : solutions->numerators) {
      for (mpz_class& n : numerators) mpz_neg(n.get_mpz_t(), n.get_mpz_t());
    }
  }
  return std::move(solutions->numerators);
}

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Tableaux beyond this many entries are not attempted.
constexpr std::size_t kLargestTableau = std::size_t{1} << 18;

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

// The form brought to M w = t, w ≥ 0: every column written as a substitution, every bounded row as an
// equality with its surplus or slack, and a range of either kind given a second row for its upper end.
struct StandardForm {
  std::vector<Substitution> columns;
  std::vector<StandardRow> rows;
  std::size_t width = 0;  // number of w variables
};

StandardForm standard_form(const LinearForm& form) {
  StandardForm standard;
  std::size_t& width = standard.width;
  std::vector<StandardRow>& rows = standard.rows;
  standard.columns.resize(form.cols);
  for (std::size_t j = 0; j < form.cols; ++j) {
    const Interval& b = form.col_bounds[j];
    Substitution& x = standard.columns[j];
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
      const Substitution& x = standard.columns[form.indices[k]];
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
  return standard;
}

// The phase-1 tableau of a standard form: one artificial per row, rows signed so that every right-hand
// side is ≥ 0, the w columns first, then the artificials, then the right-hand side. It is kept
// fraction-free: integers T over one denominator D (the basis's determinant in the rows scaled to
// integers), so that no rational is reduced while pivoting; the actual tableau is T / D. Row r is first
// scaled to integers by k_r > 0, its artificial keeping coefficient 1; a Farkas combination y' of the
// scaled rows is y = k y' of the rows. That artificial is k_r times the unscaled row's residual, so it
// costs K / k_r (K the least common multiple of the k_r): phase 1 then minimises K times the sum of the
// unscaled residuals. With equal costs it would weigh each row by its k_r, which follows the denominators
// of the right-hand side, and its duals would carry those ratios (60 bits and more where a full-mantissa
// target meets short coefficients) into the Farkas multipliers.
struct PhaseOneTableau {
  std::size_t m = 0;
  std::size_t width = 0;
  std::size_t columns_total = 0;  // width + m + 1
  std::vector<mpz_class> entries;
  std::vector<mpz_class> row_scale;
  std::vector<mpz_class> cost;     // the artificials' phase-1 costs K / k_r
  std::vector<std::size_t> basis;  // the variable basic in each row
  mpz_class denominator = 1;

  mpz_class& at(std::size_t r, std::size_t j) { return entries[r * columns_total + j]; }
  [[nodiscard]] const mpz_class& at(std::size_t r, std::size_t j) const { return entries[r * columns_total + j]; }
  [[nodiscard]] std::size_t rhs() const { return columns_total - 1; }
};

PhaseOneTableau phase_one_tableau(const StandardForm& standard) {
  PhaseOneTableau t;
  t.m = standard.rows.size();
  t.width = standard.width;
  t.columns_total = t.width + t.m + 1;
  t.entries.resize(t.m * t.columns_total);
  t.row_scale.assign(t.m, 1);
  mpq_class scaled;
  for (std::size_t r = 0; r < t.m; ++r) {
    const StandardRow& row = standard.rows[r];
    mpz_class& k = t.row_scale[r];
    for (const auto& term : row.terms) mpz_lcm(k.get_mpz_t(), k.get_mpz_t(), term.second.get_den_mpz_t());
    mpz_lcm(k.get_mpz_t(), k.get_mpz_t(), row.rhs.get_den_mpz_t());
    const int sign = row.rhs < 0 ? -1 : 1;
    for (const auto& [j, a] : row.terms) {
      scaled = a * k;
      t.at(r, j) += sign * scaled.get_num();
    }
    t.at(r, t.width + r) = 1;
    scaled = row.rhs * k;
    t.at(r, t.rhs()) = sign * scaled.get_num();
  }
  mpz_class common = 1;
  for (const mpz_class& k : t.row_scale) mpz_lcm(common.get_mpz_t(), common.get_mpz_t(), k.get_mpz_t());
  t.cost.resize(t.m);
  for (std::size_t r = 0; r < t.m; ++r) {
    mpz_divexact(t.cost[r].get_mpz_t(), common.get_mpz_t(), t.row_scale[r].get_mpz_t());
  }
  t.basis.resize(t.m);
  for (std::size_t r = 0; r < t.m; ++r) t.basis[r] = t.width + r;
  return t;
}

// Pivots the tableau to its phase-1 optimum by Bland's rule; false when the run control stops the search
// or refuses its work first.
bool pivot_to_optimum(PhaseOneTableau& t, ExactWork& work) {
  const std::size_t m = t.m;
  const std::size_t width = t.width;
  // Scratch integers of the pivots, reused so that the loop allocates only as numbers grow.
  mpz_class reduced;
  mpz_class left;
  mpz_class right;
  mpz_class pivot;
  mpz_class factor;
  // The limbs of GMP arithmetic spent so far, counted pivot by pivot: each row is combined with the
  // leaving row entry by entry.
  double spent = 0.0;
  for (;;) {
    if (work.halted()) return false;
    const int sign = sgn(t.denominator);
    // Bland's rule enters the first column whose phase-1 reduced cost, (c_j D − Σ c_B(r) T_rj) / D over the
    // basic artificials' rows, is negative; columns after it are not priced.
    std::size_t entering = kNone;
    for (std::size_t j = 0; j < width + m && entering == kNone; ++j) {
      reduced = 0;
      if (j >= width) mpz_mul(reduced.get_mpz_t(), t.cost[j - width].get_mpz_t(), t.denominator.get_mpz_t());
      for (std::size_t r = 0; r < m; ++r) {
        if (t.basis[r] >= width && sgn(t.at(r, j)) != 0) {
          mpz_submul(reduced.get_mpz_t(), t.cost[t.basis[r] - width].get_mpz_t(), t.at(r, j).get_mpz_t());
        }
      }
      if (sgn(reduced) * sign < 0) entering = j;
    }
    if (entering == kNone) return true;
    // The ratio test over the rows whose actual entry T_re / D is positive; T_r,rhs / T_re compared by cross
    // products, both divisors of the sign of D.
    std::size_t leaving = kNone;
    for (std::size_t r = 0; r < m; ++r) {
      if (sgn(t.at(r, entering)) * sign <= 0) continue;
      if (leaving != kNone) {
        mpz_mul(left.get_mpz_t(), t.at(r, t.rhs()).get_mpz_t(), t.at(leaving, entering).get_mpz_t());
        mpz_mul(right.get_mpz_t(), t.at(leaving, t.rhs()).get_mpz_t(), t.at(r, entering).get_mpz_t());
        const int order = mpz_cmp(left.get_mpz_t(), right.get_mpz_t());
        if (order > 0 || (order == 0 && t.basis[r] > t.basis[leaving])) continue;
      }
      leaving = r;
    }
    if (leaving == kNone) return true;  // phase 1 is bounded below by 0; kept for safety
    pivot = t.at(leaving, entering);
    std::size_t limbs = 0;
    for (std::size_t j = 0; j < t.columns_total; ++j) limbs += mpz_size(t.at(leaving, j).get_mpz_t());
    spent += static_cast<double>(limbs + 1) * static_cast<double>(m);
    if (work.refuses(spent)) return false;
    // T_rj ← (p T_rj − T_re T_lj) / D for every other row (exact: the results are minors); the pivot row
    // stays, and p becomes the denominator.
    for (std::size_t r = 0; r < m; ++r) {
      if (r == leaving) continue;
      // A row of a large tableau with long entries is the unit of work between two observations.
      if (work.halted()) return false;
      factor = t.at(r, entering);
      for (std::size_t j = 0; j < t.columns_total; ++j) {
        mpz_class& v = t.at(r, j);
        if (sgn(v) == 0 && sgn(t.at(leaving, j)) == 0) continue;
        mpz_mul(v.get_mpz_t(), v.get_mpz_t(), pivot.get_mpz_t());
        if (sgn(factor) != 0) mpz_submul(v.get_mpz_t(), factor.get_mpz_t(), t.at(leaving, j).get_mpz_t());
        mpz_divexact(v.get_mpz_t(), v.get_mpz_t(), t.denominator.get_mpz_t());
      }
    }
    t.denominator = pivot;
    t.basis[leaving] = entering;
  }
}

// The phase-1 duals yᵀ = c_Bᵀ B⁻¹, B⁻¹ being the artificial columns: their reduced costs are ≥ 0 at the
// optimum, which is yᵀM_j ≤ 0, and the objective yᵀt' is positive. Undoing the row signs and scales gives
// y for the standard rows.
std::vector<mpq_class> phase_one_duals(const PhaseOneTableau& t, const StandardForm& standard) {
  std::vector<mpq_class> y(t.m);
  mpz_class sum;
  for (std::size_t r = 0; r < t.m; ++r) {
    sum = 0;
    for (std::size_t i = 0; i < t.m; ++i) {
      if (t.basis[i] >= t.width) {
        mpz_addmul(sum.get_mpz_t(), t.cost[t.basis[i] - t.width].get_mpz_t(), t.at(i, t.width + r).get_mpz_t());
      }
    }
    sum *= t.row_scale[r];
    if (standard.rows[r].rhs < 0) sum = -sum;
    y[r] = mpq_class(sum, t.denominator);
    y[r].canonicalize();
  }
  return y;
}

// What the optimal tableau shows: the point its basic solution gives, or none when an artificial stays
// positive, with the form's row multipliers when its rows are the standard rows in order (every row an
// equality, every column with a lower bound only).
ExactSearch read_outcome(const LinearForm& form, const StandardForm& standard, const PhaseOneTableau& t) {
  std::vector<mpq_class> w(t.width);
  bool has_point = true;
  for (std::size_t r = 0; r < t.m; ++r) {
    if (t.basis[r] >= t.width) {
      if (sgn(t.at(r, t.rhs())) != 0) has_point = false;  // an artificial stays positive
    } else {
      w[t.basis[r]] = mpq_class(t.at(r, t.rhs()), t.denominator);
      w[t.basis[r]].canonicalize();
    }
  }
  ExactSearch search;
  if (!has_point) {
    const auto is_equality = [](const Interval& b) { return b.lower && b.upper && *b.lower == *b.upper; };
    const auto is_lower_only = [](const Interval& b) { return b.lower && !b.upper; };
    if (std::all_of(form.row_bounds.begin(), form.row_bounds.end(), is_equality) &&
        std::all_of(form.col_bounds.begin(), form.col_bounds.end(), is_lower_only)) {
      search.row_multipliers = phase_one_duals(t, standard);
    }
    return search;
  }
  std::vector<mpq_class> x(form.cols);
  for (std::size_t j = 0; j < form.cols; ++j) {
    const Substitution& column = standard.columns[j];
    x[j] = column.base;
    if (column.plus != kNone) x[j] += w[column.plus];
    if (column.minus != kNone) x[j] -= w[column.minus];
  }
  search.point = std::move(x);
  return search;
}

}  // namespace

ExactSearch exact_feasible_point(const LinearForm& form, const RunControl& control) {
  ExactWork work;
  work.control = control;
  ExactSearch search = exact_feasible_point(form, work);
  search.stop = work.stop;
  if (work.exceeded) search.attempted = false;
  return search;
}

ExactSearch exact_feasible_point(const LinearForm& form, ExactWork& work) {
  if (work.halted()) return ExactSearch{};
  const StandardForm standard = standard_form(form);
  const std::size_t m = standard.rows.size();
  if (m != 0 && standard.width + m + 1 > kLargestTableau / m) {
    ExactSearch search;
    search.attempted = false;
    return search;
  }
  PhaseOneTableau tableau = phase_one_tableau(standard);
  if (!pivot_to_optimum(tableau, work)) return ExactSearch{};
  return read_outcome(form, standard, tableau);
}

std::vector<mpz_class> integer_multiple(std::span<const mpq_class> values) {
  mpz_class denominators = 1;
  for (const mpq_class& v : values) {
    if (sgn(v) != 0) mpz_lcm(denominators.get_mpz_t(), denominators.get_mpz_t(), v.get_den_mpz_t());
  }
  std::vector<mpz_class> integers(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (sgn(values[i]) == 0) continue;
    mpz_divexact(integers[i].get_mpz_t(), denominators.get_mpz_t(), values[i].get_den_mpz_t());
    integers[i] *= values[i].get_num();
  }
  return integers;
}

std::optional<std::vector<double>> binary64_multiples(std::span<const mpq_class> values) {
  const std::vector<mpz_class> integers = integer_multiple(values);
  return binary64_multiples(std::span<const mpz_class>(integers));
}

std::optional<std::vector<double>> binary64_multiples(std::span<const mpz_class> values) {
  mpz_class divisor = 0;
  for (const mpz_class& z : values) {
    if (sgn(z) != 0) mpz_gcd(divisor.get_mpz_t(), divisor.get_mpz_t(), z.get_mpz_t());
  }
  std::vector<double> result(values.size(), 0.0);
  if (sgn(divisor) == 0) return result;

  // Each entry is odd × 2^t; it is a binary64 value when the odd part has at most 53 bits and the shifted
  // exponent range fits.
  mpz_class z;
  long highest = 0;
  for (const mpz_class& value : values) {
    if (sgn(value) == 0) continue;
    mpz_divexact(z.get_mpz_t(), value.get_mpz_t(), divisor.get_mpz_t());
    const long bits = static_cast<long>(mpz_sizeinbase(z.get_mpz_t(), 2));
    const long trailing = static_cast<long>(mpz_scan1(z.get_mpz_t(), 0));
    if (bits - trailing > std::numeric_limits<double>::digits) return std::nullopt;
    if (bits > highest) highest = bits;
  }
  const long shift = highest > 1000 ? highest - 1000 : 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (sgn(values[i]) == 0) continue;
    mpz_divexact(z.get_mpz_t(), values[i].get_mpz_t(), divisor.get_mpz_t());
    const long trailing = static_cast<long>(mpz_scan1(z.get_mpz_t(), 0));
    if (trailing - shift < -1074) return std::nullopt;
    // Exact: the odd part fits the significand, and the scaled exponent neither overflows nor drops a bit.
    mpz_fdiv_q_2exp(z.get_mpz_t(), z.get_mpz_t(), static_cast<mp_bitcnt_t>(trailing));
    result[i] = std::ldexp(mpz_get_d(z.get_mpz_t()), static_cast<int>(trailing - shift));
  }
  return result;
}

}  // namespace qel::solvers::detail
