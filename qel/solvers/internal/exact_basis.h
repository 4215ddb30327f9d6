// Exact rational evaluation of a simplex basis, and the binary64 form of an exact multiplier vector.
//
// A floating-point simplex ends with a basis: every variable (structural column or row activity) is either
// basic or held at a bound. `exact_basis_values` recomputes the basic solution of that basis in exact
// arithmetic, and `keeps_bounds` accepts it only when it satisfies every row and column bound exactly, so a
// decision built on it never depends on the rounding of the solver that proposed the basis; `phase_one_candidates` gives the
// exact Farkas candidates of a basis that breaks a bound. `binary64_multiples` finds, for an exact vector, a
// positive multiple whose every entry is a binary64 value, when one exists that is found by clearing
// denominators and common factors.
//
// `exact_feasible_point` settles, without any floating-point help, the programs where that basis does not
// hold.
//
// The basis systems are solved by fraction-free elimination in int64 when Hadamard's bound allows, on GMP
// integers when they are small, and by p-adic lifting (padic_solve.h) otherwise; results come as GMP
// rationals or integers on the heap. They serve the solver adapters only, never the library's checks.
//
// Every entry that solves a system takes the query's `ExactWork`: the run control is observed throughout
// the solve, and a solve whose estimated work passes the bound is not attempted. Such a call returns
// nullopt (or nothing) with `work` saying why; the overloads without it never stop.
#pragma once

#include <gmpxx.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qel/core/interval.h"
#include "qel/core/run_control.h"
#include "qel/core/status.h"
#include "qel/solvers/internal/exact_work.h"

namespace qel::solvers::detail {

// A linear system as the adapters hand it to a solver: l_r ≤ A x ≤ u_r and l_v ≤ x ≤ u_v, A in compressed
// sparse rows, objective c (minimised).
struct LinearForm {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<std::size_t> offsets;  // rows + 1 entries
  std::vector<std::size_t> indices;
  std::vector<double> values;
  std::vector<Interval> row_bounds;
  std::vector<Interval> col_bounds;
  std::vector<double> objective;
};

// Where a variable stands in a basis.
enum class BasisStatus : std::uint8_t {
  basic = 0,
  at_lower = 1,
  at_upper = 2,
  free_at_zero = 3,  // a nonbasic variable without bounds, held at 0
  fixed = 4,         // a nonbasic variable whose two bounds agree
};

// The exact values of every variable of a basis's basic solution: nonbasic variables at their bound (0 when
// free), basic ones solved from A x − r = 0 in rational arithmetic.
struct BasisValues {
  std::vector<mpq_class> cols;  // the structural variables x
  std::vector<mpq_class> rows;  // the row activities r = A x
};

// The basic solution of the statuses, bounds not checked. Nullopt when the statuses do not form a basis
// (wrong count, a bound the status names is absent) or when the basis matrix is exactly singular.
[[nodiscard]] std::optional<BasisValues> exact_basis_values(const LinearForm& form,
                                                            std::span<const BasisStatus> row_status,
                                                            std::span<const BasisStatus> col_status,
                                                            ExactWork& work);
[[nodiscard]] std::optional<BasisValues> exact_basis_values(const LinearForm& form,
                                                            std::span<const BasisStatus> row_status,
                                                            std::span<const BasisStatus> col_status);

// Whether every structural value and row activity keeps its bounds exactly.
[[nodiscard]] bool keeps_bounds(const LinearForm& form, const BasisValues& values);

// At most this many single-bound candidates come after the full phase-1 multipliers.
inline constexpr std::size_t kSingleBoundCandidates = 8;

// Candidate Farkas combinations of a basis whose exact basic solution `values` breaks bounds, from one exact
// elimination. First the row multipliers y of the phase-1 optimality: with the phase-1 costs c_B (+1 for a
// basic variable above its upper bound, −1 below its lower bound, 0 otherwise), y solves Bᵀ y = c_B exactly,
// B the basis's columns of [A | −I] for (x, r). When the basis is phase-1 optimal (every nonbasic reduced cost
// has the sign its bound allows), y signs the rows and −Aᵀy the variables of a Farkas combination: row lower
// endpoints where y > 0, upper where y < 0, and the same for the variables; whether y certifies anything is
// left to the caller's exact check. Then, when more than one bound is broken, the multipliers of each broken
// bound's cost alone (up to `kSingleBoundCandidates`, in the order of the basic variables, columns first).
// A basis GLPK left at a point feasible within its tolerance is rarely phase-1 optimal for the full cost,
// while a single broken bound often has a tableau row that no nonbasic variable can mend: that row is a
// certificate by itself. Each candidate comes as integers, a positive multiple of its y (a Farkas
// combination is one up to positive scale). Empty when the solution breaks no bound or the basis is
// singular.
[[nodiscard]] std::vector<std::vector<mpz_class>> phase_one_candidates(const LinearForm& form,
                                                                       std::span<const BasisStatus> row_status,
                                                                       std::span<const BasisStatus> col_status,
                                                                       const BasisValues& values, ExactWork& work);
[[nodiscard]] std::vector<std::vector<mpz_class>> phase_one_candidates(const LinearForm& form,
                                                                       std::span<const BasisStatus> row_status,
                                                                       std::span<const BasisStatus> col_status,
                                                                       const BasisValues& values);

// One equation of a square system: Σ coefficient · unknown = Σ constant terms, each term a product of two
// binary64 values.
struct Equation {
  std::vector<std::pair<std::size_t, double>> coefficients;  // (unknown, value)
  std::vector<std::pair<double, double>> constants;          // products a × b, summed
};

// A right-hand side beside the equations' constants: `sign` (±1) in one equation, 0 in the others.
struct UnitSide {
  std::size_t equation;
  int sign;
};

// Solves the square system of `equations` exactly for the constants and for each unit side, in that
// order; nullopt when the system is singular. Each equation is scaled by a power of two to integers
// (every right-hand side column by one of its own), then fraction-free (Bareiss) elimination keeps every
// intermediate an integer minor, so no rational is formed until the solutions. When Hadamard's bound puts
// the matrix's minors below 2^60, and those with a right-hand side digit column below 2^61, the elimination
// runs in int64 with exact modular division; else, up to `kLargestBareissSystem` equations, on GMP integers;
// else by p-adic lifting. All give the same exact solutions.
[[nodiscard]] std::optional<std::vector<std::vector<mpq_class>>> solve_exactly(std::span<const Equation> equations,
                                                                               std::span<const UnitSide> units,
                                                                               ExactWork& work);
[[nodiscard]] std::optional<std::vector<std::vector<mpq_class>>> solve_exactly(std::span<const Equation> equations,
                                                                               std::span<const UnitSide> units);

// Systems of at most this many equations that the int64 elimination cannot take are eliminated on GMP
// integers; larger ones are lifted p-adically, which is faster from there on (full-mantissa systems: GMP
// 37 µs against 55 µs at 12 equations, 105 µs against 89 µs at 16).
inline constexpr std::size_t kLargestBareissSystem = 14;

// The same solutions as integers: entry k of solution c is numerators[c][k] / (denominator · 2^shift[c]),
// not reduced; the denominator is nonzero (the determinant, or a positive divisor of it).
struct IntegerSolutions {
  mpz_class denominator;
  std::vector<long> shift;
  std::vector<std::vector<mpz_class>> numerators;
};
[[nodiscard]] std::optional<IntegerSolutions> solve_exactly_in_integers(std::span<const Equation> equations,
                                                                        std::span<const UnitSide> units,
                                                                        ExactWork& work);

// A finite binary64 value as an odd integer significand times 2^exponent; zero as {0, 0}. Small dyadic data
// (integers, short fractions) so stays small integers. Read from the encoding: a normal value is
// (2^52 + fraction) · 2^(biased − 1075), a subnormal one fraction · 2^-1074.
struct Binary64Parts {
  std::int64_t significand;
  long exponent;
};

inline Binary64Parts binary64_parts(double a) {
  const auto bits = std::bit_cast<std::uint64_t>(a);
  const auto biased = static_cast<long>((bits >> 52) & 0x7ff);
  std::uint64_t significand = bits & ((std::uint64_t{1} << 52) - 1);
  long exponent = -1074;
  if (biased != 0) {
    significand |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  if (significand == 0) return {0, 0};
  const int zeros = std::countr_zero(significand);
  const auto odd = static_cast<std::int64_t>(significand >> zeros);
  return {(bits >> 63) != 0 ? -odd : odd, exponent + zeros};
}

// What the exact feasibility search found: a point, no point (the system is infeasible), or a stop.
struct ExactSearch {
  std::optional<std::vector<mpq_class>> point;  // exact values of the structural variables
  std::optional<Termination> stop;              // set when the run control stopped the search
  bool attempted = true;                         // false when the system was too large to try
  // When no point exists and every row of the form is an equality and every column has a lower bound only:
  // one multiplier per row, y, with yᵀA_j ≤ 0 for every column j and yᵀ(t − A l) > 0 (t the rows' values,
  // l the columns' lower bounds), read from the final phase-1 tableau.
  std::optional<std::vector<mpq_class>> row_multipliers;
};

// Decides in exact rational arithmetic whether the form's bounds admit a point: phase 1 of a dense primal
// simplex with Bland's rule (which cannot cycle) on the form brought to M w = t, w ≥ 0, each row scaled to
// integers, on a fraction-free integer tableau (integers over the basis's determinant, so no rational is
// reduced while pivoting), observing the run control before every pivot and every row a pivot updates.
// The objective is ignored. Systems whose dense tableau would exceed 2^18 entries are not attempted; a
// search whose GMP work (the limbs of each pivot row times the rows it updates, summed) passes
// `kLargestExactWork` ends there, `work.exceeded` set. On a stop or that end the result holds nothing and
// `work` says why. Used when the floating-point basis did not hold.
[[nodiscard]] ExactSearch exact_feasible_point(const LinearForm& form, ExactWork& work);
// The same under a run control alone: a stop is returned in `stop`, an exceeded bound as not attempted.
[[nodiscard]] ExactSearch exact_feasible_point(const LinearForm& form, const RunControl& control);

// A positive integer multiple of `values`: each times the least common multiple of their denominators.
[[nodiscard]] std::vector<mpz_class> integer_multiple(std::span<const mpq_class> values);

// A positive multiple of `values` whose entries are all binary64 values, exactly: the values times the least
// common multiple of their denominators, divided by the greatest common divisor of the results, and shifted
// by a power of two into the binary64 range. Nullopt when an entry then needs more than 53 significant bits
// or falls out of range. An all-zero input comes back as zeros.
[[nodiscard]] std::optional<std::vector<double>> binary64_multiples(std::span<const mpq_class> values);
// The same for integers: divided by their greatest common divisor, then shifted into range.
[[nodiscard]] std::optional<std::vector<double>> binary64_multiples(std::span<const mpz_class> values);

}  // namespace qel::solvers::detail
