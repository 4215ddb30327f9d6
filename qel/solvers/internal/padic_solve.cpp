#include "qel/solvers/internal/padic_solve.h"

#include <flint/flint.h>
#include <flint/fmpq.h>
#include <flint/fmpz.h>
#include <flint/nmod_mat.h>
#include <flint/ulong_extras.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace qel::solvers::detail {
namespace {

__extension__ using Wide = unsigned __int128;
__extension__ using SignedWide = __int128;

// Columns of one block of the factorisation: its trailing update is one FLINT product of an
// (n − k) × 32 by a 32 × (n − k) matrix modulo p.
constexpr slong kBlock = 32;
// Primes tried before a matrix counts as singular.
constexpr int kPrimes = 3;
// Every prime lies in (2^49, 2^50): each lifting step gains more than 49 bits, and a product of two
// residues (below 2^100) summed over up to 2^27 terms stays below 2^127.
constexpr int kBitsPerStep = 49;

// log2 |z| of a nonzero integer.
double log2_of(const mpz_t z) {
  long exponent = 0;
  const double fraction = mpz_get_d_2exp(&exponent, z);
  return static_cast<double>(exponent) + std::log2(std::abs(fraction));
}

// log2 of a Euclidean norm, accumulated as 2^(2·top) · sum so that no term overflows.
struct LogNorm {
  double top = -1e300;
  double sum = 0.0;
  void add(double log2_value) {
    if (log2_value > top) {
      sum = sum * std::exp2(2.0 * (top - log2_value)) + 1.0;
      top = log2_value;
    } else {
      sum += std::exp2(2.0 * (log2_value - top));
    }
  }
  [[nodiscard]] double log2() const { return sum == 0.0 ? -1e300 : top + 0.5 * std::log2(sum); }
};

// (hi · 2^64 + lo) mod p for any hi.
mp_limb_t reduce(Wide s, const nmod_t& mod) {
  auto hi = static_cast<mp_limb_t>(s >> 64);
  const auto lo = static_cast<mp_limb_t>(s);
  if (hi >= mod.n) hi %= mod.n;
  return n_ll_mod_preinv(hi, lo, mod.n, mod.ninv);
}

mp_limb_t mulmod(mp_limb_t a, mp_limb_t b, const nmod_t& mod) { return n_mulmod2_preinv(a, b, mod.n, mod.ninv); }

// Row pivoting LU of `m` modulo its prime, in place: L (unit, below the diagonal) and U (on and above);
// row i of the factors is row perm[i] of the matrix. Blocked so that the run control is observed between
// blocks. 1 done, 0 singular modulo the prime, -1 halted.
int factorise(nmod_mat_t m, std::vector<std::size_t>& perm, ExactWork& work) {
  const slong n = m->r;
  const nmod_t mod = m->mod;
  for (slong k0 = 0; k0 < n; k0 += kBlock) {
    if (work.halted()) return -1;
    const slong k1 = std::min(n, k0 + kBlock);
    // The panel: columns k0 … k1 − 1 of every row from k0 on.
    for (slong k = k0; k < k1; ++k) {
      slong r = k;
      while (r < n && m->rows[r][k] == 0) ++r;
      if (r == n) return 0;
      if (r != k) {
        std::swap(m->rows[r], m->rows[k]);
        std::swap(perm[static_cast<std::size_t>(r)], perm[static_cast<std::size_t>(k)]);
      }
      const mp_limb_t* pivot_row = m->rows[k];
      const mp_limb_t inverse = n_invmod(pivot_row[k], mod.n);
      for (slong i = k + 1; i < n; ++i) {
        mp_limb_t* row = m->rows[i];
        if (row[k] == 0) continue;
        const mp_limb_t l = mulmod(row[k], inverse, mod);
        row[k] = l;
        for (slong j = k + 1; j < k1; ++j) row[j] = nmod_sub(row[j], mulmod(l, pivot_row[j], mod), mod);
      }
    }
    if (k1 == n) break;
    if (work.halted()) return -1;
    // U's rows of the block right of the panel: L11⁻¹ times them.
    for (slong i = k0 + 1; i < k1; ++i) {
      mp_limb_t* row = m->rows[i];
      for (slong k = k0; k < i; ++k) {
        const mp_limb_t l = row[k];
        if (l == 0) continue;
        const mp_limb_t* upper = m->rows[k];
        for (slong j = k1; j < n; ++j) row[j] = nmod_sub(row[j], mulmod(l, upper[j], mod), mod);
      }
    }
    if (work.halted()) return -1;
    // The trailing block less L21 · U12.
    nmod_mat_t l21;
    nmod_mat_t u12;
    nmod_mat_t a22;
    nmod_mat_t product;
    nmod_mat_window_init(l21, m, k1, k0, n, k1);
    nmod_mat_window_init(u12, m, k0, k1, k1, n);
    nmod_mat_window_init(a22, m, k1, k1, n, n);
    nmod_mat_init(product, n - k1, n - k1, mod.n);
    nmod_mat_mul(product, l21, u12);
    nmod_mat_sub(a22, a22, product);
    nmod_mat_clear(product);
    nmod_mat_window_clear(a22);
    nmod_mat_window_clear(u12);
    nmod_mat_window_clear(l21);
  }
  return 1;
}

// x ≡ A⁻¹ y (mod p) from the factors: the forward and back substitutions, each dot product summed in 128
// bits and reduced once.
void solve_modular(const nmod_mat_t m, std::span<const std::size_t> perm, std::span<const mp_limb_t> inverse_diagonal,
                   std::span<const mp_limb_t> y, std::span<mp_limb_t> z, std::span<mp_limb_t> x) {
  const auto n = static_cast<std::size_t>(m->r);
  const nmod_t mod = m->mod;
  for (std::size_t i = 0; i < n; ++i) {
    const mp_limb_t* row = m->rows[i];
    Wide s = 0;
    for (std::size_t j = 0; j < i; ++j) s += static_cast<Wide>(row[j]) * z[j];
    z[i] = nmod_sub(y[perm[i]], reduce(s, mod), mod);
  }
  for (std::size_t i = n; i-- > 0;) {
    const mp_limb_t* row = m->rows[i];
    Wide s = 0;
    for (std::size_t j = i + 1; j < n; ++j) s += static_cast<Wide>(row[j]) * x[j];
    x[i] = mulmod(nmod_sub(z[i], reduce(s, mod), mod), inverse_diagonal[i], mod);
  }
}

void set_wide(mpz_t out, SignedWide v) {
  const bool negative = v < 0;
  const Wide magnitude = negative ? Wide{0} - static_cast<Wide>(v) : static_cast<Wide>(v);
  mpz_set_ui(out, static_cast<unsigned long>(magnitude >> 64));
  mpz_mul_2exp(out, out, 64);
  mpz_add_ui(out, out, static_cast<unsigned long>(magnitude));
  if (negative) mpz_neg(out, out);
}

// The matrix by rows, its nonzero entries only: as int64 those below 2^63 in magnitude, in rows of fewer
// than 2^13 such entries so that a row's sum of products by residues stays below 2^126; the others (rare:
// an entry of a row whose scale is set by a much smaller one) as GMP integers.
struct SparseRows {
  std::vector<std::size_t> small_offsets;
  std::vector<std::size_t> small_columns;
  std::vector<std::int64_t> small;
  std::vector<std::size_t> big_offsets;
  std::vector<std::size_t> big_columns;
  std::vector<mpz_class> big;
  [[nodiscard]] std::size_t entries() const { return small.size() + big.size(); }
};

SparseRows sparse_rows(std::span<const mpz_class> system, std::size_t size, std::size_t width) {
  constexpr std::size_t kLongestSmallRow = std::size_t{1} << 13;
  SparseRows rows;
  rows.small_offsets.push_back(0);
  rows.big_offsets.push_back(0);
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t row_start = rows.small.size();
    for (std::size_t j = 0; j < size; ++j) {
      const mpz_class& a = system[i * width + j];
      if (sgn(a) == 0) continue;
      if (mpz_fits_slong_p(a.get_mpz_t()) != 0 && rows.small.size() - row_start < kLongestSmallRow) {
        rows.small_columns.push_back(j);
        rows.small.push_back(mpz_get_si(a.get_mpz_t()));
      } else {
        rows.big_columns.push_back(j);
        rows.big.push_back(a);
      }
    }
    rows.small_offsets.push_back(rows.small.size());
    rows.big_offsets.push_back(rows.big.size());
  }
  return rows;
}

// r ← (r − A x) / p, exactly.
void lift(const SparseRows& a, std::span<const mp_limb_t> x, mp_limb_t p, std::span<mpz_class> r, mpz_class& scratch) {
  for (std::size_t i = 0; i < r.size(); ++i) {
    SignedWide s = 0;
    for (std::size_t k = a.small_offsets[i]; k < a.small_offsets[i + 1]; ++k) {
      s += static_cast<SignedWide>(a.small[k]) * static_cast<SignedWide>(x[a.small_columns[k]]);
    }
    set_wide(scratch.get_mpz_t(), s);
    for (std::size_t k = a.big_offsets[i]; k < a.big_offsets[i + 1]; ++k) {
      mpz_addmul_ui(scratch.get_mpz_t(), a.big[k].get_mpz_t(), x[a.big_columns[k]]);
    }
    mpz_sub(r[i].get_mpz_t(), r[i].get_mpz_t(), scratch.get_mpz_t());
    mpz_divexact_ui(r[i].get_mpz_t(), r[i].get_mpz_t(), p);
  }
}

// Σ digit(lo + s) p^s over s < count, splitting in halves: powers[j] = p^(2^j).
template <typename Digit>
void combine(mpz_class& out, const Digit& digit, std::size_t lo, std::size_t count,
             const std::vector<mpz_class>& powers) {
  if (count == 1) {
    mpz_set_ui(out.get_mpz_t(), digit(lo));
    return;
  }
  const std::size_t half = std::bit_floor(count - 1);
  mpz_class high;
  combine(out, digit, lo, half, powers);
  combine(high, digit, lo + half, count - half, powers);
  mpz_addmul(out.get_mpz_t(), high.get_mpz_t(), powers[static_cast<std::size_t>(std::countr_zero(half))].get_mpz_t());
}

// FLINT integers for the reconstruction, cleared on every path.
struct Fmpz {
  fmpz_t value;
  Fmpz() { fmpz_init(value); }
  ~Fmpz() { fmpz_clear(value); }
  Fmpz(const Fmpz&) = delete;
  Fmpz& operator=(const Fmpz&) = delete;
};

struct NmodMatrix {
  nmod_mat_t value;
  NmodMatrix(slong n, mp_limb_t p) { nmod_mat_init(value, n, n, p); }
  ~NmodMatrix() { nmod_mat_clear(value); }
  NmodMatrix(const NmodMatrix&) = delete;
  NmodMatrix& operator=(const NmodMatrix&) = delete;
};

LiftedSolution ended(LiftEnd end) {
  LiftedSolution solution;
  solution.end = end;
  return solution;
}

}  // namespace

LiftedSolution padic_solve(std::span<const mpz_class> system, std::size_t size, std::size_t width, ExactWork& work) {
  const std::size_t n = size;
  const std::size_t sides = width - size;
  if (work.halted()) return ended(LiftEnd::halted);

  // Hadamard's bound on |det A| (rows), and on each Cramer numerator (a column of A replaced by b: each row's
  // norm at most that of the row with b_i beside it), as log2.
  double determinant_bits = 0.0;
  std::vector<double> numerator_bits(sides, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    LogNorm row;
    for (std::size_t j = 0; j < n; ++j) {
      if (sgn(system[i * width + j]) != 0) row.add(log2_of(system[i * width + j].get_mpz_t()));
    }
    determinant_bits += std::max(0.0, row.log2());
    for (std::size_t c = 0; c < sides; ++c) {
      LogNorm with_side = row;
      if (sgn(system[i * width + n + c]) != 0) with_side.add(log2_of(system[i * width + n + c].get_mpz_t()));
      numerator_bits[c] += std::max(0.0, with_side.log2());
    }
  }
  // One bit of margin each for the estimates' rounding, and one for 2·N·D < p^steps.
  const double largest_numerator = *std::max_element(numerator_bits.begin(), numerator_bits.end());
  const auto d_bits = static_cast<unsigned long>(std::ceil(determinant_bits)) + 1;
  const auto steps = static_cast<std::size_t>(
      std::ceil((std::ceil(largest_numerator) + 1.0 + static_cast<double>(d_bits) + 1.0) / kBitsPerStep));
  const auto nd = static_cast<double>(n);
  const SparseRows a = sparse_rows(system, n, width);
  const double per_step = static_cast<double>(sides) * (nd * nd + static_cast<double>(a.entries()) + 4.0 * nd);
  // Past 2^26 rows a dot product of residues could pass 2^128; such a system is far past the bound anyway.
  const double estimate = n >= (std::size_t{1} << 26) ? std::numeric_limits<double>::infinity()
                                                      : nd * nd * nd / 3.0 + static_cast<double>(steps) * per_step;
  if (work.refuses(estimate)) return ended(LiftEnd::halted);

  mp_limb_t p = UWORD(1) << 49;
  std::vector<std::size_t> perm(n);
  for (int attempt = 0;; ++attempt) {
    if (attempt == kPrimes) return ended(LiftEnd::singular);
    p = n_nextprime(p, 1);
    NmodMatrix lu(static_cast<slong>(n), p);
    for (std::size_t i = 0; i < n; ++i) {
      perm[i] = i;
      for (std::size_t j = 0; j < n; ++j) {
        nmod_mat_entry(lu.value, i, j) = mpz_fdiv_ui(system[i * width + j].get_mpz_t(), p);
      }
    }
    const int factored = factorise(lu.value, perm, work);
    if (factored < 0) return ended(LiftEnd::halted);
    if (factored == 0) continue;

    std::vector<mp_limb_t> inverse_diagonal(n);
    for (std::size_t i = 0; i < n; ++i) inverse_diagonal[i] = n_invmod(lu.value->rows[i][i], p);
    // digits[(c · steps + s) · n + i]: digit s of entry i of solution c.
    std::vector<mp_limb_t> digits(sides * steps * n);
    std::vector<mp_limb_t> y(n);
    std::vector<mp_limb_t> z(n);
    std::vector<mpz_class> r(n);
    mpz_class scratch;
    for (std::size_t c = 0; c < sides; ++c) {
      for (std::size_t i = 0; i < n; ++i) r[i] = system[i * width + n + c];
      for (std::size_t s = 0; s < steps; ++s) {
        if (work.halted()) return ended(LiftEnd::halted);
        for (std::size_t i = 0; i < n; ++i) y[i] = mpz_fdiv_ui(r[i].get_mpz_t(), p);
        const std::span<mp_limb_t> x(digits.data() + (c * steps + s) * n, n);
        solve_modular(lu.value, perm, inverse_diagonal, y, z, x);
        lift(a, x, p, r, scratch);
      }
    }

    // The solutions modulo M = p^steps, each the unique fraction within the bounds congruent to it.
    std::vector<mpz_class> powers{mpz_class(static_cast<unsigned long>(p))};
    while ((std::size_t{1} << powers.size()) < steps) powers.push_back(powers.back() * powers.back());
    mpz_class modulus;
    mpz_ui_pow_ui(modulus.get_mpz_t(), p, steps);
    const mpz_class half = modulus / 2;
    Fmpz f_modulus;
    Fmpz f_value;
    Fmpz f_numerator_bound;
    Fmpz f_denominator_bound;
    Fmpz f_numerator;
    Fmpz f_denominator;
    fmpz_set_mpz(f_modulus.value, modulus.get_mpz_t());
    fmpz_one(f_denominator_bound.value);
    fmpz_mul_2exp(f_denominator_bound.value, f_denominator_bound.value, d_bits);

    LiftedSolution solution;
    solution.end = LiftEnd::solved;
    solution.denominator = 1;
    solution.numerators.assign(sides, std::vector<mpz_class>(n));
    mpz_class value;
    mpz_class bound;
    mpz_class numerator;
    mpz_class factor;
    for (std::size_t c = 0; c < sides; ++c) {
      const auto n_bits = static_cast<unsigned long>(std::ceil(numerator_bits[c])) + 1;
      mpz_ui_pow_ui(bound.get_mpz_t(), 2, n_bits);
      fmpz_set_mpz(f_numerator_bound.value, bound.get_mpz_t());
      for (std::size_t i = 0; i < n; ++i) {
        if (work.halted()) return ended(LiftEnd::halted);
        const auto digit = [&](std::size_t s) { return digits[(c * steps + s) * n + i]; };
        combine(value, digit, 0, steps, powers);
        // With the common denominator d of the entries so far, d·value reduced to (−M/2, M/2] is the
        // numerator over d when it lies within the bound: the fraction is then the unique one.
        mpz_mul(numerator.get_mpz_t(), value.get_mpz_t(), solution.denominator.get_mpz_t());
        mpz_mod(numerator.get_mpz_t(), numerator.get_mpz_t(), modulus.get_mpz_t());
        if (numerator > half) numerator -= modulus;
        if (mpz_cmpabs(numerator.get_mpz_t(), bound.get_mpz_t()) > 0) {
          fmpz_set_mpz(f_value.value, value.get_mpz_t());
          if (_fmpq_reconstruct_fmpz_2(f_numerator.value, f_denominator.value, f_value.value, f_modulus.value,
                                       f_numerator_bound.value, f_denominator_bound.value) == 0) {
            // Not reachable when the bounds hold; declining is the safe answer.
            return ended(LiftEnd::singular);
          }
          mpz_class denominator;
          fmpz_get_mpz(numerator.get_mpz_t(), f_numerator.value);
          fmpz_get_mpz(denominator.get_mpz_t(), f_denominator.value);
          // The common denominator grows to lcm(d, denominator); the entries so far scale with it.
          mpz_class common;
          mpz_lcm(common.get_mpz_t(), solution.denominator.get_mpz_t(), denominator.get_mpz_t());
          mpz_divexact(factor.get_mpz_t(), common.get_mpz_t(), solution.denominator.get_mpz_t());
          for (std::vector<mpz_class>& column : solution.numerators) {
            for (mpz_class& earlier : column) earlier *= factor;
          }
          mpz_divexact(factor.get_mpz_t(), common.get_mpz_t(), denominator.get_mpz_t());
          numerator *= factor;
          solution.denominator = std::move(common);
        }
        solution.numerators[c][i] = numerator;
      }
    }
    return solution;
  }
}

}  // namespace qel::solvers::detail
