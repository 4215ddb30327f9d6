/*
 * Checks the exact decisions behind structural inclusion evidence: whether a point satisfies an
 * H-polyhedron's rows, whether one polyhedron keeps another's rows, and which basis the search
 * then reports for a pair of sets. Small builders turn literal rows into matrices and set handles,
 * which feed first the predicates by themselves and later the whole search through
 * find_inclusion_evidence. Expected answers come from hand-computed binary64 cases and, for random
 * rows, from GMP rationals. The last tests pin how row comparison is counted and cut off by a work
 * limit. Tests share no mutable state; the random test can be replayed from its seed.
 */
#include "qel/approximation/inclusion_evidence.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qel/testing/builders.h"

namespace qel::approximation {
namespace {

using numeric::Matrix;
using numeric::Vector;
using qel::testing::dense_rows;
using Rows = std::vector<std::vector<double>>;

// The basis the structural check finds under the default work limit, which none of these sets comes near.
std::optional<InclusionBasis> find_inclusion_evidence(ApproximationRelation relation, const sets::SetHandle& input,
                                                      const sets::SetHandle& output) {
  // Keeps the basis and drops the flag for a retention check skipped over its limit, so a skipped
  // check and a failed one both read as no evidence here. Tests that need the difference call
  // search_inclusion_evidence directly.
  return search_inclusion_evidence(relation, input, output, kDefaultInclusionWorkLimit).basis;
}

// The same coefficients stored as compressed rows, zeros left out.
Matrix csr(std::size_t cols, const Rows& rows) {
  // Offsets start with 0 and gain one entry per row, so they end up one longer than the row count.
  // The rows {0.1, 0, 3} and {0, 0, -1} give offsets {0, 2, 3}, indices {0, 2, 2} and values {0.1,
  // 3, -1}.
  numeric::CsrMatrix authored{rows.size(), cols, {0}, {}, {}};
  for (const auto& row : rows) {
    for (std::size_t j = 0; j < row.size(); ++j) {
      // -0.0 compares equal to 0.0, so negative zeros are left out of the stored entries too.
      if (row[j] != 0.0) {
        authored.indices.push_back(j);
        authored.values.push_back(row[j]);
      }
    }
    // Pushed after the row's entries, and for a row of zeros as well; skipping it there would
    // shift the later rows onto the wrong entries.
    authored.offsets.push_back(authored.indices.size());
  }
  auto made = numeric::make_csr_matrix(authored);
  // A rejected fixture throws instead of recording a failed expectation, so a test cannot go on
  // with a matrix it did not ask for.
  if (!std::holds_alternative<Matrix>(made)) throw std::logic_error("test CSR matrix rejected");
  return std::get<Matrix>(std::move(made));
}

Vector vec(const std::vector<double>& values) {
  auto made = numeric::make_vector(values);
  if (!std::holds_alternative<Vector>(made)) throw std::logic_error("test vector rejected");
  return std::get<Vector>(std::move(made));
}

// Builds {x : a·x ≤ b, e·x = f}. The column count is passed separately because an empty row list
// carries no width, and both matrices need the same one even when a class has no rows.
sets::HPolyhedron h(std::size_t cols, const Rows& a, const std::vector<double>& b, const Rows& e = {},
                    const std::vector<double>& f = {}) {
  return sets::HPolyhedron{dense_rows(cols, a), vec(b), dense_rows(cols, e), vec(f)};
}

// Puts the library's own diagnostic text into the exception, so a fixture that a set factory
// refuses says why.
sets::NativeSet unwrap(Result<sets::NativeSet> made) {
  if (!std::holds_alternative<sets::NativeSet>(made)) {
    throw std::logic_error("test set rejected: " + std::get<Diagnostic>(made).message);
  }
  return std::get<sets::NativeSet>(std::move(made));
}

sets::SetDefinition definition(const std::string& id, std::size_t n, std::vector<std::string> labels = {}) {
  return sets::SetDefinition{id, n, std::move(labels)};
}

sets::SetHandle h_set(const std::string& id, sets::HPolyhedron polyhedron, std::vector<std::string> labels = {}) {
  // Read before the polyhedron is moved from: the order in which call arguments are evaluated is
  // not fixed, so reading it inside the call below could meet an emptied matrix. The inequality
  // matrix gives the dimension even for a set with equalities alone, since h() builds it with zero
  // rows and the full width.
  const std::size_t n = polyhedron.inequality_matrix.cols();
  return sets::handle(unwrap(sets::make_h_polyhedron(definition(id, n, std::move(labels)), std::move(polyhedron))));
}

// The dimension is the length of the point, so a test makes a set of another dimension just by
// passing more or fewer coordinates.
sets::SetHandle point_set(const std::string& id, const std::vector<double>& point,
                          std::vector<std::string> labels = {}) {
  return sets::handle(unwrap(sets::make_singleton(definition(id, point.size(), std::move(labels)), vec(point))));
}

// Vertices and rays may both be empty, or rays may stand without vertices; StructuralRules uses
// both forms as empty sets.
sets::SetHandle v_set(const std::string& id, std::size_t n, const Rows& vertices, const Rows& rays = {}) {
  return sets::handle(unwrap(
      sets::make_v_polyhedron(definition(id, n), sets::VPolyhedron{dense_rows(n, vertices), dense_rows(n, rays)})));
}

sets::SetHandle empty_set(const std::string& id, std::size_t n) {
  return sets::handle(unwrap(sets::detail::make_empty_set(definition(id, n))));
}

sets::SetHandle whole_space(const std::string& id, std::size_t n) {
  return sets::handle(unwrap(sets::detail::make_whole_space(definition(id, n))));
}

// A payload with no content of its own, so evidence about a handle holding it can come from the
// handle's identity alone.
struct ForeignPayload final : sets::SetPayload {};

sets::SetHandle foreign_set(const std::string& id, std::size_t n) {
  // A new payload is allocated per call, so two calls with equal arguments give handles that
  // differ in payload address; copy one handle to get an identical one.
  // IdenticalNeedsAllSevenFields overwrites the kinds with 2 and the boundedness with 1, so the 1,
  // 1, 0 here must stay different from those values.
  return sets::SetHandle{n, "provider.own", 1, 1, 0, std::make_shared<ForeignPayload>(), id};
}

// Inner asks whether the output lies within the input, outer whether the input lies within the
// output. Swapping both the relation and the two sets therefore poses the same question.
constexpr auto kInner = ApproximationRelation::inner;
constexpr auto kOuter = ApproximationRelation::outer;

// Turns a missing basis into "none", so expectations compare readable names and a failure prints
// them instead of raw enum values.
std::string basis_text(const std::optional<InclusionBasis>& basis) {
  return basis ? std::string(inclusion_basis_name(*basis)) : std::string("none");
}

// Exact containment on stored binary64 values, where a rounded evaluation would decide the other way.
TEST(PointInHPolyhedron, DecidesOnTheStoredValuesExactly) {
  // The double nearest 1/3 is slightly low: three times it is exactly 1 - 2^-54, which binary64
  // multiplication rounds to 1. The exact answers are therefore that 3x = 1 fails, 3x ≤ 1 holds
  // and -3x ≤ -1 fails.
  const double third = 1.0 / 3.0;
  // The smallest positive double, 2^-1074. Its square, 2^-2148, underflows to zero in binary64, so
  // the sign of the product survives only in exact evaluation.
  const double tiny = std::numeric_limits<double>::denorm_min();
  // The largest finite double. Its square overflows to infinity in binary64, and subtracting two
  // such products would give NaN, whereas exactly they cancel to 0 or leave a positive remainder
  // when one factor is a step smaller.
  const double big = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    sets::HPolyhedron polyhedron;
    std::vector<double> point;
    bool contained;
  };
  // In the 0.1 x ≤ 0.25 case the stored 0.1 is about 5.6e-18 above one tenth, so the exact product
  // with 2.5 exceeds 0.25 by about 1.4e-17. Doubles near 0.25 are about 5.6e-17 apart, so a
  // rounded product lands on 0.25 itself and would wrongly satisfy the row. The last cases mix
  // both row classes, where a single failing row of either kind must decide the result.
  const std::vector<Case> cases = {
      {"x <= 0.1 at 0.1: both sides are one binary64 value", h(1, {{1.0}}, {0.1}), {0.1}, true},
      {"x <= 0.3 at 0.30000000000000004", h(1, {{1.0}}, {0.3}), {0.30000000000000004}, false},
      {"x <= 1 at 1: s = 0", h(1, {{1.0}}, {1.0}), {1.0}, true},
      {"x <= 1 at 1 + 2^-52", h(1, {{1.0}}, {1.0}), {1.0 + 0x1p-52}, false},
      {"x <= 1 at the largest double below 1", h(1, {{1.0}}, {1.0}), {std::nextafter(1.0, 0.0)}, true},
      {"3x = 1 at the double nearest 1/3", h(1, {}, {}, {{3.0}}, {1.0}), {third}, false},
      {"3x <= 1 at the double nearest 1/3 (below 1/3)", h(1, {{3.0}}, {1.0}), {third}, true},
      {"-3x <= -1 at the double nearest 1/3", h(1, {{-3.0}}, {-1.0}), {third}, false},
      {"0.1 x <= 0.25 at 2.5: exact product exceeds 0.25, the rounded one does not", h(1, {{0.1}}, {0.25}), {2.5},
       false},
      {"x1 + x2 = 0.3 at (0.1, 0.2)", h(2, {}, {}, {{1.0, 1.0}}, {0.3}), {0.1, 0.2}, false},
      {"x1 + x2 = 0.75 at (0.5, 0.25)", h(2, {}, {}, {{1.0, 1.0}}, {0.75}), {0.5, 0.25}, true},
      {"subnormal product above zero", h(1, {{tiny}}, {0.0}), {tiny}, false},
      {"subnormal product below zero", h(1, {{-tiny}}, {0.0}), {tiny}, true},
      {"huge products cancel exactly", h(2, {{big, big}}, {0.0}), {big, -big}, true},
      {"huge products leave one ulp", h(2, {{big, big}}, {0.0}), {big, -std::nextafter(big, 0.0)}, false},
      {"negative zeros everywhere", h(1, {{-0.0}}, {-0.0}, {{-0.0}}, {0.0}), {-0.0}, true},
      {"no rows: all of R^n", h(2, {}, {}), {5.0, -7.0}, true},
      {"second inequality row fails", h(1, {{1.0}, {-1.0}}, {2.0, -1.5}), {1.0}, false},
      {"inequalities hold, equality fails", h(1, {{1.0}}, {2.0}, {{1.0}}, {1.5}), {1.0}, false},
      {"inequality fails, equality holds", h(1, {{1.0}}, {0.5}, {{1.0}}, {1.0}), {1.0}, false},
      {"both classes hold", h(2, {{1.0, 0.0}, {0.0, 1.0}}, {1.0, 1.0}, {{1.0, -1.0}}, {0.0}), {0.75, 0.75}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(point_in_h_polyhedron(c.polyhedron, c.point), c.contained);
  }
}

// Compressed rows decide exactly as dense rows do, zero coefficients included.
TEST(PointInHPolyhedron, CsrStorageDecidesLikeDense) {
  // The middle column is zero in both rows, so the compressed form stores nothing for it and the
  // 9.0 in the points must have no effect. The four points come out as outside, inside, inside,
  // outside: lowering the last coordinate from 1 by 2^-52 takes about 6.7e-16 off the first row,
  // enough to bring it under 3.25, and -1 breaks the second row.
  const Rows a = {{0.1, 0.0, 3.0}, {0.0, 0.0, -1.0}};
  const std::vector<double> b = {3.25, 0.0};
  const sets::HPolyhedron as_csr{csr(3, a), vec(b), csr(3, {}), vec({})};
  for (const std::vector<double>& x : {std::vector<double>{2.5, 9.0, 1.0}, std::vector<double>{2.5, 9.0, 1.0 - 0x1p-52},
                                       std::vector<double>{0.0, 0.0, -0.0}, std::vector<double>{0.0, 0.0, -1.0}}) {
    SCOPED_TRACE(x[2]);
    EXPECT_EQ(point_in_h_polyhedron(as_csr, x), point_in_h_polyhedron(h(3, a, b), x));
  }
  // Pinned to a literal answer because the loop compares the two storages with each other and
  // would also pass if both were wrong in the same way.
  EXPECT_FALSE(point_in_h_polyhedron(as_csr, std::vector<double>{2.5, 9.0, 1.0}));  // 0.25 + 3 > 3.25 exactly
}

// A point of another length, or with a non-finite value, is never contained, and nothing is read past the ends.
TEST(PointInHPolyhedron, RefusesMismatchedOrNonFinitePoints) {
  // Has upper bounds alone, x1 ≤ 1 and x2 ≤ 1. Zeros and even negative infinity lie below them, so
  // the refusals here come from the checks on length and finiteness, not from a violated row.
  const auto square = h(2, {{1.0, 0.0}, {0.0, 1.0}}, {1.0, 1.0});
  EXPECT_FALSE(point_in_h_polyhedron(square, std::vector<double>{0.0}));
  EXPECT_FALSE(point_in_h_polyhedron(square, std::vector<double>{0.0, 0.0, 0.0}));
  // With no rows there is nothing to evaluate, so the length must be checked on its own, before
  // the row loop could answer true.
  EXPECT_FALSE(point_in_h_polyhedron(h(2, {}, {}), std::vector<double>{0.0}));
  EXPECT_FALSE(point_in_h_polyhedron(square, std::vector<double>{0.0, std::numeric_limits<double>::quiet_NaN()}));
  EXPECT_FALSE(point_in_h_polyhedron(square, std::vector<double>{-std::numeric_limits<double>::infinity(), 0.0}));
  // A non-finite value is refused even where its coefficient is zero.
  EXPECT_FALSE(point_in_h_polyhedron(h(2, {{1.0, 0.0}}, {1.0}),
                                     std::vector<double>{0.0, std::numeric_limits<double>::infinity()}));
}

// Exact rational value of a·x − b, the oracle for the fixed-point decision.
int exact_sign(const std::vector<double>& a, const std::vector<double>& x, double b) {
  mpq_t sum, term, factor;
  // The list must end with a null pointer. Initialisation sets each number to 0, which gives the
  // sum its starting value, and the same list has to be cleared before returning.
  mpq_inits(sum, term, factor, nullptr);
  for (std::size_t j = 0; j < a.size(); ++j) {
    // A finite double is a dyadic rational, so this conversion loses nothing; the products and
    // sums that follow are exact as well.
    mpq_set_d(term, a[j]);
    mpq_set_d(factor, x[j]);
    mpq_mul(term, term, factor);
    mpq_add(sum, sum, term);
  }
  mpq_set_d(term, b);
  mpq_sub(sum, sum, term);
  const int sign = mpq_sgn(sum);
  mpq_clears(sum, term, factor, nullptr);
  return sign;
}

// Random binary64 values pushed towards exact ties: small dyadic values, whole-range values, subnormals and
// signed zeros, with right-hand sides taken from the rounded and the exact row value.
class RowGenerator {
 public:
  explicit RowGenerator(std::uint64_t seed) : engine_(seed) {}

  double value() {
    // Draws 0 to 5 with equal chance; 5 falls to the default branch.
    switch (pick(6)) {
      case 0:
        // Both signs of zero are produced so that sign handling on zero coefficients, points and
        // right-hand sides gets exercised.
        return pick(2) ? 0.0 : -0.0;
      case 1: {  // small dyadic: sums of these are usually exact
        // The draw is cast to signed before 8 is taken off, since unsigned subtraction would wrap.
        // The result is an integer from -8 to 8 scaled by 2^-4 to 2^4; 3 with exponent -2, for
        // example, gives 0.75.
        const double k = static_cast<double>(static_cast<std::int64_t>(pick(17)) - 8);
        return std::ldexp(k, static_cast<int>(pick(9)) - 4);
      }
      case 2: {  // decimal-looking values that are not dyadic
        // Covers -100 to 100 in steps of a tenth. A draw of 1003 gives d = 3 and the value 0.3,
        // which is rounded when stored, so sums of such values tend to miss the decimal result.
        const double d = static_cast<double>(static_cast<std::int64_t>(pick(2001)) - 1000);
        return d / 10.0;
      }
      case 3:  // subnormal range
        // An integer below 2^20 times the smallest subnormal, which is exact because subnormals
        // are whole multiples of 2^-1074. A draw of 0 gives a signed zero.
        return std::ldexp(static_cast<double>(pick(1u << 20)) * (pick(2) ? 1.0 : -1.0), -1074);
      case 4: {  // any finite magnitude whose products stay finite
        // Exponents run from -500 to 499, so magnitudes stay at or below 2^499 and products at or
        // below 2^998. Even five such products add up to far less than the overflow bound near
        // 2^1024; widening the exponents or the rows would need that margin checked again.
        std::uniform_real_distribution<double> mantissa(0.5, 1.0);
        return std::ldexp(mantissa(engine_) * (pick(2) ? 1.0 : -1.0), static_cast<int>(pick(1000)) - 500);
      }
      default: {
        // Ordinary values with full mantissas, whose products rarely fit in 53 bits.
        std::uniform_real_distribution<double> unit(-4.0, 4.0);
        return unit(engine_);
      }
    }
  }

  // A right-hand side near a·x: its rounded value, a neighbour of it, or an unrelated value.
  double rhs(const std::vector<double>& a, const std::vector<double>& x) {
    double rounded = 0.0;
    // Ordinary rounded arithmetic on purpose: its result sits on or right beside the exact row
    // value, where a decision made by rounding and an exact one are most likely to differ.
    for (std::size_t j = 0; j < a.size(); ++j) rounded = rounded + a[j] * x[j];
    if (!std::isfinite(rounded)) return value();
    // Half of the draws step one double up or down from the rounded value. If that value happens
    // to be exact, the step up leaves the inequality true but breaks an equality, and the step
    // down breaks both.
    switch (pick(4)) {
      case 0:
        return rounded;
      case 1:
        return std::nextafter(rounded, std::numeric_limits<double>::infinity());
      case 2:
        return std::nextafter(rounded, -std::numeric_limits<double>::infinity());
      default:
        return value();
    }
  }

  // Uniform over 0 to count - 1. The count must be at least 1, because 0 would wrap to the largest
  // 64-bit value and draw from the whole range.
  std::uint64_t pick(std::uint64_t count) { return std::uniform_int_distribution<std::uint64_t>(0, count - 1)(engine_); }

 private:
  // The one source of randomness for a run. Draws are taken in call order, so adding, removing or
  // reordering one changes what follows for the same seed. Standard distributions may also differ
  // between library implementations, so a seed is sure to replay only with the same build.
  std::mt19937_64 engine_;
};

// The variable is read as decimal, and text that does not start with a number gives 0 instead of
// an error. Without it a fresh seed is drawn for each run.
std::uint64_t test_seed() {
  if (const char* given = std::getenv("QEL_TEST_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

// The fixed-point decision agrees with exact rational arithmetic on every row class, single rows and whole
// polyhedra alike.
TEST(PointInHPolyhedron, AgreesWithRationalArithmetic) {
  const std::uint64_t seed = test_seed();
  // Printed before the trials start, so the seed is in the log even if a trial crashes the process
  // and the trace is lost.
  std::cout << "[ seed ] QEL_TEST_SEED=" << seed << "\n";
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(seed));
  RowGenerator gen(seed);
  int ties = 0;
  int contained = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    // One to five coordinates, with zero to two rows in each class, so polyhedra without rows also
    // occur.
    const std::size_t n = 1 + gen.pick(5);
    const std::size_t m = gen.pick(3);
    const std::size_t k = gen.pick(3);
    std::vector<double> x(n);
    // The point is drawn before the rows because rhs needs it to place each right-hand side near
    // the row's value.
    for (auto& v : x) v = gen.value();
    Rows a(m, std::vector<double>(n)), e(k, std::vector<double>(n));
    std::vector<double> b(m), f(k);
    bool expected = true;
    for (std::size_t i = 0; i < m; ++i) {
      for (auto& v : a[i]) v = gen.value();
      b[i] = gen.rhs(a[i], x);
      const int s = exact_sign(a[i], x, b[i]);
      // Adds 1 when the row value equals its right-hand side exactly, the boundary case that the
      // check after the loop requires in number.
      ties += s == 0;
      expected = expected && s <= 0;
    }
    for (std::size_t i = 0; i < k; ++i) {
      for (auto& v : e[i]) v = gen.value();
      f[i] = gen.rhs(e[i], x);
      const int s = exact_sign(e[i], x, f[i]);
      ties += s == 0;
      expected = expected && s == 0;
    }
    // Trials without rows are left out: they contain any point trivially and would raise the count
    // without testing a row.
    contained += expected && m + k > 0;
    // Stops at the first disagreement, which the trial number and the traced seed identify.
    ASSERT_EQ(point_in_h_polyhedron(h(n, a, b, e, f), x), expected) << "trial " << trial;
    // The search decides native sets without the general predicate's shape and finiteness checks: the same
    // decision, both ways round.
    const sets::SetHandle polyhedron = h_set("h", h(n, a, b, e, f));
    const sets::SetHandle point = point_set("p", x);
    // Exact containment is the sole source of evidence between these two sets, so a point outside
    // must give no basis, not a different one.
    const std::optional<InclusionBasis> contained_basis =
        expected ? std::optional(InclusionBasis::h_point_containment) : std::nullopt;
    // The point is the output under inner and the input under outer, so both calls ask whether the
    // polyhedron contains it and must agree with the rational result.
    ASSERT_EQ(find_inclusion_evidence(kInner, polyhedron, point), contained_basis) << "inner, trial " << trial;
    ASSERT_EQ(find_inclusion_evidence(kOuter, point, polyhedron), contained_basis)
        << "outer, trial " << trial;
    // Rebuilds single inequality rows in compressed form, where drawn zeros of either sign are
    // dropped, and expects the same decision.
    if (m == 1 && k == 0) {
      ASSERT_EQ(point_in_h_polyhedron(sets::HPolyhedron{csr(n, a), vec(b), csr(n, {}), vec({})}, x), expected)
          << "CSR, trial " << trial;
    }
  }
  // The generator must reach the boundary and the inside of rows, or those decisions go untested.
  EXPECT_GT(ties, 100) << ties;
  EXPECT_GT(contained, 100) << contained;
}

// Retention compares rows per class with binary64 equality; the subset may hold more rows, in any order.
TEST(ConstraintsRetained, MatchesRowsExactlyPerClass) {
  // The two right-hand sides differ, so pairing a reordered row with the wrong bound would show up
  // as a mismatch.
  const Rows two = {{1.0, 0.0}, {0.0, 1.0}};
  const std::vector<double> two_rhs = {1.0, 2.0};
  struct Case {
    const char* name;
    sets::HPolyhedron superset;
    sets::HPolyhedron subset;
    bool retained;
  };
  // A match is sufficient for containment but not necessary, and some false cases show that gap: x
  // ≤ 1 and 2x ≤ 2 describe the same set, and x = 4 implies x ≤ 4, yet neither counts as retained.
  // Several equal superset rows may share one subset row, so the subset can also have fewer rows.
  // Differing column counts refuse even when the superset has no rows to look for.
  const std::vector<Case> cases = {
      {"same rows", h(2, two, two_rhs), h(2, two, two_rhs), true},
      {"subset rows reordered and extended", h(2, two, two_rhs),
       h(2, {{0.0, 1.0}, {3.0, 3.0}, {1.0, 0.0}}, {2.0, 9.0, 1.0}), true},
      {"superset holds one row more", h(2, {{0.0, 1.0}, {3.0, 3.0}, {1.0, 0.0}}, {2.0, 9.0, 1.0}), h(2, two, two_rhs),
       false},
      {"-0 coefficient equals +0", h(2, {{1.0, -0.0}}, {1.0}), h(2, {{1.0, 0.0}}, {1.0}), true},
      {"-0 right-hand side equals +0", h(2, {{1.0, 1.0}}, {-0.0}), h(2, {{1.0, 1.0}}, {0.0}), true},
      {"coefficient one ulp apart", h(2, {{1.0, 0.1}}, {1.0}), h(2, {{1.0, std::nextafter(0.1, 1.0)}}, {1.0}), false},
      {"right-hand side one ulp apart", h(2, {{1.0, 0.1}}, {1.0}), h(2, {{1.0, 0.1}}, {std::nextafter(1.0, 2.0)}),
       false},
      {"scaled row is a different row", h(1, {{1.0}}, {1.0}), h(1, {{2.0}}, {2.0}), false},
      {"superset without rows", h(2, {}, {}), h(2, two, two_rhs), true},
      {"both without rows", h(2, {}, {}), h(2, {}, {}), true},
      {"superset rows, subset none", h(2, two, two_rhs), h(2, {}, {}), false},
      {"duplicate superset rows match one subset row", h(1, {{1.0}, {1.0}}, {4.0, 4.0}), h(1, {{1.0}}, {4.0}), true},
      {"inequality found only among equalities", h(1, {{1.0}}, {4.0}), h(1, {}, {}, {{1.0}}, {4.0}), false},
      {"equality found only among inequalities", h(1, {}, {}, {{1.0}}, {4.0}), h(1, {{1.0}}, {4.0}), false},
      {"equalities retained", h(2, {{1.0, 0.0}}, {1.0}, {{1.0, -1.0}}, {0.0}),
       h(2, {{1.0, 0.0}, {0.0, 1.0}}, {1.0, 1.0}, {{2.0, 2.0}, {1.0, -1.0}}, {3.0, 0.0}), true},
      {"equality missing", h(2, {{1.0, 0.0}}, {1.0}, {{1.0, -1.0}}, {0.0}),
       h(2, {{1.0, 0.0}}, {1.0}, {{1.0, 1.0}}, {0.0}), false},
      {"dense superset, CSR subset", h(3, {{0.0, 0.5, 0.0}}, {1.0}),
       sets::HPolyhedron{csr(3, {{1.0, 1.0, 1.0}, {0.0, 0.5, 0.0}}), vec({1.0, 1.0}), csr(3, {}), vec({})}, true},
      {"column counts differ, superset without rows", h(1, {}, {}), h(2, two, two_rhs), false},
      {"column counts differ, superset wider", h(2, {{1.0, 0.0}}, {1.0}), h(1, {{1.0}}, {1.0}), false},
      {"column counts differ, subset wider", h(1, {{1.0}}, {1.0}), h(2, {{1.0, 0.0}}, {1.0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(constraints_retained(c.superset, c.subset), c.retained);
  }
}

// Sets shared by the rule tests: x ≤ 1 and y ≤ 1 over unlabelled and labelled coordinates.
class FindInclusionEvidence : public ::testing::Test {
 protected:
  // The rows and bounds must stay declared above the handles: members are initialised in
  // declaration order, and the handles below read them.
  const Rows box_rows = {{1.0, 0.0}, {0.0, 1.0}};
  const std::vector<double> box_rhs = {1.0, 1.0};
  const sets::SetHandle box = h_set("box", h(2, box_rows, box_rhs));
  const sets::SetHandle labelled_box = h_set("box.xy", h(2, box_rows, box_rhs), {"x", "y"});
  // Lies on the boundary y = 1, so it is contained only because the inequality is not strict.
  const sets::SetHandle inside = point_set("inside", {0.5, 1.0});
  // The second coordinate is the next double after 1, the smallest possible step outside.
  const sets::SetHandle outside = point_set("outside", {0.5, 1.0 + 0x1p-52});
};

// The same handle is identical_set under both relations, whatever its payload, and before any other rule.
TEST_F(FindInclusionEvidence, IdenticalHandleComesFirst) {
  const auto foreign = foreign_set("provider.set", 2);
  EXPECT_EQ(basis_text(find_inclusion_evidence(kOuter, foreign, foreign)), "identical_set");
  EXPECT_EQ(basis_text(find_inclusion_evidence(kInner, foreign, foreign)), "identical_set");
  // The box also retains its own rows, so this answer shows that identity is tried before
  // retention.
  EXPECT_EQ(basis_text(find_inclusion_evidence(kInner, box, box)), "identical_set");
  EXPECT_EQ(basis_text(find_inclusion_evidence(kOuter, inside, inside)), "identical_set");
  // Compared with itself under outer, a whole space would also qualify as universal_superset; the
  // expected name fixes which rule wins.
  const auto whole = whole_space("whole", 2);
  EXPECT_EQ(basis_text(find_inclusion_evidence(kOuter, whole, whole)), "identical_set");
}

// Each of the seven handle fields takes part in the identity comparison.
TEST_F(FindInclusionEvidence, IdenticalNeedsAllSevenFields) {
  const auto foreign = foreign_set("provider.set", 2);
  std::vector<std::pair<const char*, sets::SetHandle>> variants;
  // Restarted from the original before each edit, so each variant differs from it in exactly one
  // field.
  auto changed = foreign;
  changed.ambient_dimension = 3;
  variants.emplace_back("ambient_dimension", changed);
  changed = foreign;
  changed.representation = "provider.other";
  variants.emplace_back("representation", changed);
  changed = foreign;
  changed.coordinate_kind = 2;
  variants.emplace_back("coordinate_kind", changed);
  changed = foreign;
  changed.definition_kind = 2;
  variants.emplace_back("definition_kind", changed);
  changed = foreign;
  changed.boundedness = 1;
  variants.emplace_back("boundedness", changed);
  changed = foreign;
  // The new payload has the same type and no content, so the address is the single difference:
  // payloads are compared by pointer.
  changed.payload = std::make_shared<ForeignPayload>();
  variants.emplace_back("payload address", changed);
  changed = foreign;
  changed.identity = "provider.set2";
  variants.emplace_back("identity", changed);
  for (const auto& [name, other] : variants) {
    SCOPED_TRACE(name);
    // Foreign payloads are not native, so without identity there is no evidence at all.
    EXPECT_EQ(basis_text(find_inclusion_evidence(kOuter, foreign, other)), "none");
  }
  // The same native content behind another payload is no longer identical, but its rows are retained.
  EXPECT_EQ(basis_text(find_inclusion_evidence(kInner, box, h_set("box", h(2, box_rows, box_rhs)))),
            "h_constraint_containment");
}

// Only inner and outer requests can have evidence: equivalent, heuristic and unnamed relations have none,
// even for the same handle.
TEST_F(FindInclusionEvidence, OnlyInnerAndOuterHaveEvidence) {
  for (std::int32_t code : {0, 3, 4, -1, 1000}) {
    SCOPED_TRACE(code);
    const auto relation = static_cast<ApproximationRelation>(code);
    // These pairs are chosen because inner or outer would find evidence for them: identity, point
    // containment, an empty output and a whole-space output. A result of none can therefore be put
    // down to the relation.
    EXPECT_EQ(basis_text(find_inclusion_evidence(relation, box, box)), "none");
    EXPECT_EQ(basis_text(find_inclusion_evidence(relation, box, inside)), "none");
    EXPECT_EQ(basis_text(find_inclusion_evidence(relation, box, empty_set("empty", 2))), "none");
    EXPECT_EQ(basis_text(find_inclusion_evidence(relation, box, whole_space("whole", 2))), "none");
  }
}

// A handle that is not native, or whose envelope no longer matches its payload, gives no evidence.
TEST_F(FindInclusionEvidence, BothSetsMustBeNative) {
  // An empty output would be enough for inner if the input went unchecked, so this shows that the
  // foreign input alone blocks the evidence.
  EXPECT_EQ(basis_text(find_inclusion_evidence(kInner, foreign_set("provider", 2), empty_set("empty", 2))), "none");
  EXPECT_EQ(basis_text(find_inclusion_evidence(kOuter, box, foreign_set("provider", 2))), "none");
  // Unedited, this whole space would be evidence for outer. Changing the representation name makes
  // the handle contradict its payload, and the search must then refuse it instead of believing
  // either side.
  auto edited = sets::handle(unwrap(sets::detail::make_whole_space(definition("whole", 2))));
  edited.representation = "qel.polyhedron.h";
  EXPECT_EQ(basis_text(find_inclusion_evidence(kOuter, box, edited)), "none");
  // The original point is evidence for inner on this box; a changed identity, or in the next case
  // a missing payload, has to take that evidence away.
  auto renamed = inside;
  renamed.identity = "renamed";
  EXPECT_EQ(basis_text(find_inclusion_evidence(kInner, box, renamed)), "none");
  auto no_payload = inside;
  no_payload.payload = nullptr;
  EXPECT_EQ(basis_text(find_inclusion_evidence(kInner, box, no_payload)), "none");
}

// One evidence case: the relation asked for, the two sets, and the printed basis expected ("none" for none).
struct EvidenceCase {
  const char* name;
  ApproximationRelation relation;
  sets::SetHandle input;
  sets::SetHandle output;
  const char* basis;
};

// Coordinates must agree: equal label lists in order, and equal ambient dimensions.
TEST_F(FindInclusionEvidence, CoordinatesMustAgree) {
  // The box bounds both coordinates by 1, so swapping its labels describes the same region and the
  // points would still lie inside. The expected none shows that label lists are compared in order
  // and coordinates are not matched up by name.
  const auto xy_box = labelled_box;
  const auto yx_box = h_set("box.yx", h(2, box_rows, box_rhs), {"y", "x"});
  const auto xy_point = point_set("p.xy", {0.5, 1.0}, {"x", "y"});
  const auto yx_point = point_set("p.yx", {0.5, 1.0}, {"y", "x"});
  // The cases that expect none would have a rule to satisfy if labels or dimensions were ignored,
  // or would compare rows and points of different lengths. The empty and whole-space outputs show
  // that even rules that read no rows wait for the coordinates to agree.
  const std::vector<EvidenceCase> cases = {
      {"same labels", kInner, xy_box, xy_point, "h_point_containment"},
      {"labels swapped", kInner, yx_box, xy_point, "none"},
      {"labels swapped, outer", kOuter, yx_point, xy_box, "none"},
      {"labelled against unlabelled", kInner, xy_box, inside, "none"},
      {"unlabelled against labelled", kInner, box, xy_point, "none"},
      {"labels swapped, H against H", kInner, xy_box, yx_box, "none"},
      {"labels swapped, empty output", kInner, yx_box, sets::handle(unwrap(sets::detail::make_empty_set(
                                                           definition("empty.xy", 2, {"x", "y"})))),
       "none"},
      // Without labels only the ambient dimension tells the spaces apart.
      {"shorter point", kInner, box, point_set("p1", {0.5}), "none"},
      {"longer point", kInner, box, point_set("p3", {0.5, 0.5, 0.5}), "none"},
      {"shorter point, outer", kOuter, point_set("p1", {0.5}), box, "none"},
      {"rows over fewer columns retained in a wider set", kOuter, h_set("wide", h(3, {{1.0, 0.0, 0.0}}, {1.0})),
       h_set("narrow", h(1, {{1.0}}, {1.0})), "none"},
      {"rows over more columns", kInner, h_set("narrow", h(1, {{1.0}}, {1.0})),
       h_set("wide", h(3, {{1.0, 0.0, 0.0}}, {1.0})), "none"},
      {"H set without rows over another dimension", kOuter, box, h_set("r3", h(3, {}, {})), "none"},
      {"empty output of another dimension", kInner, box, empty_set("empty3", 3), "none"},
      {"whole-space output of another dimension", kOuter, box, whole_space("whole3", 3), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(basis_text(find_inclusion_evidence(c.relation, c.input, c.output)), c.basis);
  }
}

// Each structural rule under the relation it belongs to, and its absence under the other.
TEST_F(FindInclusionEvidence, StructuralRules) {
  // Despite its name this is the smaller set: the third row, -x ≤ 0, cuts the box down to x ≥ 0.
  // It thus holds the box's rows plus one, which makes it a valid inner output for the box but not
  // an outer one.
  const auto big_box = h_set("big", h(2, {{1.0, 0.0}, {0.0, 1.0}, {-1.0, 0.0}}, {1.0, 1.0, 0.0}));
  const auto no_rows = h_set("all", h(2, {}, {}));
  // Without a vertex the set is empty, and adding a ray does not change that, since rays extend
  // points that must already exist.
  const auto vertexless = v_set("vertexless", 2, {});
  const auto vertexless_with_ray = v_set("vertexless.ray", 2, {}, {{1.0, 0.0}});
  // The same set as the singleton at the origin used in the last case, but stored by vertices, for
  // which no containment rule applies.
  const auto one_vertex = v_set("one", 2, {{0.0, 0.0}});
  const auto empty = empty_set("empty", 2);
  const auto whole = whole_space("whole", 2);
  // A result of none means that no rule applied, not that the inclusion is false. A point does lie
  // in the whole space, and the origin does lie in the one-vertex set, yet both expect none.
  const std::vector<EvidenceCase> cases = {
      {"inner: point inside H input", kInner, box, inside, "h_point_containment"},
      {"inner: point one ulp outside", kInner, box, outside, "none"},
      {"outer: H output contains input point", kOuter, inside, box, "h_point_containment"},
      {"outer: H output misses input point", kOuter, outside, box, "none"},
      {"inner: singleton input, H output", kInner, inside, box, "none"},
      {"outer: point output of an H input", kOuter, box, inside, "none"},
      {"outer: singleton input in H output without rows", kOuter, inside, no_rows, "h_point_containment"},
      {"inner: output retains every input row", kInner, box, big_box, "h_constraint_containment"},
      {"inner: output lacks an input row", kInner, big_box, box, "none"},
      {"outer: output rows a reordered subset of the input's", kOuter, big_box,
       h_set("reordered", h(2, {{0.0, 1.0}, {-1.0, 0.0}}, {1.0, 0.0})), "h_constraint_containment"},
      {"outer: output repeats the input's rows plus one", kOuter, box, big_box, "none"},
      {"outer: H output without rows", kOuter, box, no_rows, "h_constraint_containment"},
      {"inner: empty output", kInner, box, empty, "empty_subset"},
      {"inner: empty output of a whole-space input", kInner, whole, empty, "empty_subset"},
      {"inner: V output without vertices", kInner, box, vertexless, "empty_subset"},
      {"inner: V output without vertices but with a ray", kInner, box, vertexless_with_ray, "empty_subset"},
      {"inner: V output with a vertex", kInner, box, one_vertex, "none"},
      {"outer: empty output", kOuter, box, empty, "none"},
      {"outer: V output without vertices", kOuter, box, vertexless, "none"},
      {"outer: whole-space output", kOuter, box, whole, "universal_superset"},
      {"outer: whole-space output of an empty input", kOuter, empty, whole, "universal_superset"},
      {"inner: whole-space output", kInner, box, whole, "none"},
      {"inner: singleton output of a whole-space input", kInner, whole, inside, "none"},
      {"inner: point output of a V input", kInner, one_vertex, point_set("origin", {0.0, 0.0}), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(basis_text(find_inclusion_evidence(c.relation, c.input, c.output)), c.basis);
  }
}

// The exact point decision is the one that admits a singleton: a rounded evaluation would accept these.
TEST_F(FindInclusionEvidence, PointContainmentIsExact) {
  const auto tenth = h_set("tenth", h(1, {{1.0}}, {0.1}));
  const auto three_tenths = h_set("three_tenths", h(1, {{1.0}}, {0.3}));
  const auto third = h_set("third", h(1, {}, {}, {{3.0}}, {1.0}));
  const auto product = h_set("product", h(1, {{0.1}}, {0.25}));
  EXPECT_EQ(basis_text(find_inclusion_evidence(kInner, tenth, point_set("p", {0.1}))), "h_point_containment");
  EXPECT_EQ(basis_text(find_inclusion_evidence(kInner, three_tenths, point_set("p", {0.30000000000000004}))), "none");
  EXPECT_EQ(basis_text(find_inclusion_evidence(kInner, third, point_set("p", {1.0 / 3.0}))), "none");
  EXPECT_EQ(basis_text(find_inclusion_evidence(kOuter, point_set("p", {2.5}), product)), "none");
  // The counterpart that must be accepted: 0.5, 2.5 and 1.25 are stored exactly and 0.5 · 2.5 is
  // exactly 1.25, so the point sits on the boundary.
  EXPECT_EQ(basis_text(find_inclusion_evidence(kOuter, point_set("p", {2.5}), h_set("q", h(1, {{0.5}}, {1.25})))),
            "h_point_containment");
}

// (columns + 1) × row pairs of each class, saturated: the worst case of the retention rule, from shapes alone.
TEST(RetentionWork, CountsColumnsTimesRowPairs) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // One stored value in each of `rows` rows of `cols` columns.
  const auto wide = [](std::size_t rows, std::size_t cols) {
    numeric::CsrMatrix authored{rows, cols, {0}, {}, {}};
    for (std::size_t r = 0; r < rows; ++r) {
      // Entries go into the last columns, so the matrix is truly as wide as declared while holding
      // one value per row. Needs cols ≥ rows, or the index would wrap. Dense storage of these
      // widths could not be allocated.
      authored.indices.push_back(cols - 1 - r);
      authored.values.push_back(1.0);
      authored.offsets.push_back(r + 1);
    }
    const numeric::CsrMatrix no_rows{0, cols, {0}, {}, {}};
    return sets::HPolyhedron{std::get<Matrix>(numeric::make_csr_matrix(authored)), vec(std::vector<double>(rows, 1.0)),
                             std::get<Matrix>(numeric::make_csr_matrix(no_rows)), vec({})};
  };
  struct Case {
    const char* name;
    sets::HPolyhedron superset;
    sets::HPolyhedron subset;
    std::uint64_t work;
  };
  // The extra 1 stands for comparing the right-hand side. The first case is (2 + 1) · (2 · 3) = 18
  // and the second (1 + 1) · (1 · 2 + 2 · 3) = 16; with no columns, (0 + 1) · (2 · 1) = 2 remains.
  // For 2^63 columns, (2^63 + 1) · 4 passes 2^64 - 1, and a wrapped product would look like a tiny
  // amount of work, so the result must stick at the maximum.
  const std::vector<Case> cases = {
      {"2 × 3 inequality pairs over 2 columns", h(2, {{1.0, 0.0}, {0.0, 1.0}}, {1.0, 1.0}),
       h(2, {{1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}}, {1.0, 1.0, 2.0}), 3 * 6},
      {"equality pairs add to inequality pairs", h(1, {{1.0}}, {1.0}, {{1.0}, {2.0}}, {0.0, 0.0}),
       h(1, {{1.0}, {2.0}}, {1.0, 1.0}, {{1.0}, {2.0}, {3.0}}, {0.0, 0.0, 0.0}), 2 * (2 + 6)},
      {"no columns still compares right-hand sides", h(0, {{}, {}}, {1.0, 2.0}), h(0, {{}}, {1.0}), 2},
      {"no rows on one side", h(2, {}, {}), h(2, {{1.0, 0.0}}, {1.0}), 0},
      {"2^27 columns", wide(2, std::size_t{1} << 27), wide(2, std::size_t{1} << 27), ((std::uint64_t{1} << 27) + 1) * 4},
      {"2^63 columns saturate", wide(2, std::size_t{1} << 63), wide(2, std::size_t{1} << 63), kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retention_work(c.superset, c.subset), c.work);
  }
}

// Both sides of the limit: at the rule's worst case it runs, one below it is skipped before any comparison
// and says so; rules that compare no rows are never limited.
TEST_F(FindInclusionEvidence, RetentionRunsWithinItsWorkLimitOnly) {
  // The box's two rows in another order with x + y ≤ 1.5 between them, so retention succeeds
  // whenever it is allowed to run.
  const auto tighter = h_set("tighter", h(2, {{0.0, 1.0}, {1.0, 1.0}, {1.0, 0.0}}, {1.0, 1.5, 1.0}));
  // Two columns plus the right-hand side, times two box rows against three rows here, which makes
  // 18. The product is the same whichever of the two sets is the superset, so one constant serves
  // both relations.
  constexpr std::uint64_t kWork = 3 * (2 * 3);
  EXPECT_EQ(search_inclusion_evidence(kInner, box, tighter, kWork),
            (InclusionSearch{InclusionBasis::h_constraint_containment, false}));
  // With 17 allowed and 18 needed, the true flag reports a skipped check, where a plain empty
  // result would read as a comparison that failed.
  EXPECT_EQ(search_inclusion_evidence(kInner, box, tighter, kWork - 1), (InclusionSearch{std::nullopt, true}));
  EXPECT_EQ(search_inclusion_evidence(kOuter, tighter, box, kWork - 1), (InclusionSearch{std::nullopt, true}));
  // A retention that fails within the limit is no work-limit finding.
  EXPECT_EQ(search_inclusion_evidence(kInner, tighter, box, kWork), (InclusionSearch{std::nullopt, false}));

  // A limit of 0 leaves no room for row pairs, so the results from here on must come from rules
  // outside the limit: identity, point containment, an empty output and a whole-space output.
  EXPECT_EQ(search_inclusion_evidence(kInner, box, box, 0), (InclusionSearch{InclusionBasis::identical_set, false}));
  EXPECT_EQ(search_inclusion_evidence(kInner, box, inside, 0),
            (InclusionSearch{InclusionBasis::h_point_containment, false}));
  EXPECT_EQ(search_inclusion_evidence(kInner, box, v_set("empty", 2, {}, {{1.0, 0.0}}), 0),
            (InclusionSearch{InclusionBasis::empty_subset, false}));
  EXPECT_EQ(search_inclusion_evidence(kOuter, box, whole_space("all", 2), 0),
            (InclusionSearch{InclusionBasis::universal_superset, false}));
}

// Sets of a few rows over 2^40 columns would take hours to compare column by column: the default limit
// refuses them at once, and the three-argument form reports no evidence.
TEST(FindInclusionEvidenceLimit, DefaultLimitRefusesHostileWidths) {
  // With two rows against three, the work is (2^40 + 1) · 6, about 6.6 · 10^12 steps, although the
  // sets store five values between them.
  constexpr std::size_t kCols = std::size_t{1} << 40;
  const auto row_set = [](const std::string& id, std::size_t rows) {
    numeric::CsrMatrix authored{rows, kCols, {0}, {}, {}};
    for (std::size_t r = 0; r < rows; ++r) {
      // Row r holds a single 1 in column r, so sets with different row counts built here agree on
      // their leading rows.
      authored.indices.push_back(r);
      authored.values.push_back(1.0);
      authored.offsets.push_back(r + 1);
    }
    const numeric::CsrMatrix no_rows{0, kCols, {0}, {}, {}};
    return h_set(id, sets::HPolyhedron{std::get<Matrix>(numeric::make_csr_matrix(authored)),
                                       vec(std::vector<double>(rows, 1.0)),
                                       std::get<Matrix>(numeric::make_csr_matrix(no_rows)), vec({})});
  };
  const sets::SetHandle input = row_set("input", 2);
  // Its first two rows equal the input's, so retention would hold if it ran. The missing basis is
  // therefore due to the limit and not to the rows.
  const sets::SetHandle output = row_set("output", 3);
  EXPECT_EQ(search_inclusion_evidence(kInner, input, output, kDefaultInclusionWorkLimit),
            (InclusionSearch{std::nullopt, true}));
  EXPECT_EQ(find_inclusion_evidence(kInner, input, output), std::nullopt);
}

}  // namespace
}  // namespace qel::approximation
