#include "qel/solvers/internal/padic_solve.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qel/solvers/membership_test_support.h"

namespace qel::solvers::detail {
namespace {

// An integer system as the solver takes it: `size` rows of size + sides integers.
struct System {
  std::size_t size = 0;
  std::size_t sides = 0;
  std::vector<mpz_class> entries;
  [[nodiscard]] std::size_t width() const { return size + sides; }
  mpz_class& at(std::size_t i, std::size_t j) { return entries[i * width() + j]; }
};

// How the matrix entries are drawn.
enum class Entries {
  small,       // in [-3, 3], half of them zero: pivots that vanish modulo every prime, so rows are swapped
  wide,        // full 62-bit integers
  huge,        // 100-bit integers, beyond the int64 products of the lifting
  triangular,  // upper triangular with unit diagonal plus a few wide entries: a determinant of ±1
};

mpz_class draw(Entries kind, std::size_t i, std::size_t j, std::mt19937_64& rng) {
  mpz_class z;
  switch (kind) {
    case Entries::small:
      return rng() % 2 == 0 ? 0 : static_cast<long>(rng() % 7) - 3;
    case Entries::wide:
      z = static_cast<long>(rng() >> 2) - (1L << 61);
      return z;
    case Entries::huge:
      z = static_cast<long>(rng() >> 1);
      z <<= 36;
      z -= static_cast<long>(rng() >> 30);
      return rng() % 2 == 0 ? z : mpz_class(-z);
    case Entries::triangular:
      if (i == j) return rng() % 2 == 0 ? 1 : -1;
      return j > i && rng() % 4 == 0 ? mpz_class(static_cast<long>(rng() >> 3)) : mpz_class(0);
  }
  return z;
}

// The oracle: the shared rational Gauss-Jordan elimination of the whole system, every right-hand side
// column at once; nullopt when singular.
std::optional<std::vector<std::vector<mpq_class>>> rational_solutions(const System& s) {
  std::vector<std::vector<mpq_class>> a(s.size, std::vector<mpq_class>(s.width()));
  for (std::size_t i = 0; i < s.size; ++i) {
    for (std::size_t j = 0; j < s.width(); ++j) a[i][j] = s.entries[i * s.width() + j];
  }
  return test_support::rational_solutions(std::move(a));
}

// The lifted solutions equal the rational oracle's on random systems of every kind, with wide and narrow
// right-hand sides side by side, and singular systems (a row repeated) are refused.
TEST(PadicSolve, AgreesWithTheRationalOracle) {
  const std::uint64_t seed = test_support::test_seed();
  std::printf("[ seed ] QEL_TEST_SEED=%llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (const Entries kind : {Entries::small, Entries::wide, Entries::huge, Entries::triangular}) {
    for (int trial = 0; trial < 6; ++trial) {
      System s;
      s.size = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
      s.sides = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + ", size " + std::to_string(s.size) +
                   ", trial " + std::to_string(trial));
      s.entries.resize(s.size * s.width());
      for (std::size_t i = 0; i < s.size; ++i) {
        for (std::size_t j = 0; j < s.size; ++j) s.at(i, j) = draw(kind, i, j, rng);
        // Column 0 of the sides is a unit vector, the others wide.
        s.at(i, s.size) = i == 0 ? 1 : 0;
        for (std::size_t c = 1; c < s.sides; ++c) s.at(i, s.size + c) = draw(Entries::huge, i, c, rng);
      }
      const bool singular = s.size > 1 && trial == 5;
      if (singular) {
        for (std::size_t j = 0; j < s.size; ++j) s.at(s.size - 1, j) = s.at(0, j);
      }
      ExactWork work;
      const LiftedSolution lifted = padic_solve(s.entries, s.size, s.width(), work);
      const auto expected = rational_solutions(s);
      ASSERT_NE(lifted.end, LiftEnd::halted);
      ASSERT_EQ(lifted.end == LiftEnd::solved, expected.has_value());
      if (singular) {
        EXPECT_FALSE(expected);
      }
      if (!expected) continue;
      ASSERT_GT(lifted.denominator, 0);
      for (std::size_t c = 0; c < s.sides; ++c) {
        for (std::size_t k = 0; k < s.size; ++k) {
          mpq_class x(lifted.numerators[c][k], lifted.denominator);
          x.canonicalize();
          EXPECT_EQ(x, (*expected)[c][k]) << "side " << c << ", entry " << k;
        }
      }
    }
  }
}

// A stop at every observation of the run control (before the estimate, in the factorisation, in each
// lifting step, in the reconstruction) ends the solve as halted with that stop; a passed deadline does
// the same; and a solve whose estimate passes the work bound is not attempted.
TEST(PadicSolve, HaltsAtEveryObservationAndPastTheBound) {
  std::mt19937_64 rng(20270104);
  System s;
  s.size = 70;  // three blocks of the factorisation
  s.sides = 2;
  s.entries.resize(s.size * s.width());
  for (std::size_t i = 0; i < s.size; ++i) {
    for (std::size_t j = 0; j < s.width(); ++j) s.at(i, j) = draw(Entries::wide, i, j, rng);
  }
  ExactWork whole;
  ASSERT_EQ(padic_solve(s.entries, s.size, s.width(), whole).end, LiftEnd::solved);
  ASSERT_GT(whole.observations, 100U);
  for (std::uint64_t at = 1; at <= whole.observations; ++at) {
    ExactWork work;
    work.injected = InjectedStop{at, at % 2 == 0 ? Termination::cancelled : Termination::resource_limit};
    const LiftedSolution lifted = padic_solve(s.entries, s.size, s.width(), work);
    ASSERT_EQ(lifted.end, LiftEnd::halted) << "observation " << at;
    EXPECT_EQ(work.stop, work.injected->termination);
    EXPECT_EQ(work.observations, at);
  }

  ExactWork late;
  late.control.deadline = Clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(padic_solve(s.entries, s.size, s.width(), late).end, LiftEnd::halted);
  EXPECT_EQ(late.stop, Termination::resource_limit);

  ExactWork bounded;
  bounded.bound = 1e5;
  EXPECT_EQ(padic_solve(s.entries, s.size, s.width(), bounded).end, LiftEnd::halted);
  EXPECT_TRUE(bounded.exceeded);
  EXPECT_FALSE(bounded.stop);
}

}  // namespace
}  // namespace qel::solvers::detail
