#include "qel/lp/farkas_certificate.h"

#include <gmock/gmock.h>
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/numeric/exact_test_support.h"
#include "qel/testing/gmp.h"

namespace qel::lp {
namespace {

using qel::testing::Mpq;
using evidence::FarkasCertificate;
using ::testing::ElementsAre;
using ::testing::VariantWith;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr std::nullopt_t kAbsent = std::nullopt;

constexpr ExpectedDiagnostic kSubject{Severity::mismatch, "lp.infeasibility.subject",
                                      "Certificate belongs to a different immutable linear program."};
constexpr ExpectedDiagnostic kShape{Severity::refuted, "lp.infeasibility.shape",
                                    "Farkas multiplier dimensions must match every row and variable endpoint."};
constexpr ExpectedDiagnostic kSigns{Severity::refuted, "lp.infeasibility.signs",
                                    "Farkas multipliers must be finite and nonnegative."};
constexpr ExpectedDiagnostic kAbsentRow{Severity::refuted, "lp.infeasibility.absent_row_bound",
                                        "An absent row endpoint must have zero multiplier."};
constexpr ExpectedDiagnostic kAbsentVariable{Severity::refuted, "lp.infeasibility.absent_variable_bound",
                                             "An absent variable endpoint must have zero multiplier."};
constexpr ExpectedDiagnostic kStationarity{Severity::refuted, "lp.infeasibility.stationarity",
                                           "Exact dyadic Farkas stationarity is nonzero."};
constexpr ExpectedDiagnostic kContradiction{Severity::refuted, "lp.infeasibility.contradiction",
                                            "Exact dyadic contradiction constant must be strictly positive."};

LinearProgram build(const LinearProgramDefinition& definition) {
  auto result = build_linear_program(definition);
  if (auto* diagnostics = std::get_if<std::vector<Diagnostic>>(&result)) {
    throw std::runtime_error("test program refused: " + diagnostics->front().field);
  }
  return std::get<LinearProgram>(std::move(result));
}

// x ≥ 1 written as the row 1·x with lower 1, and x ≤ 0 as the variable's upper bound.
LinearProgramDefinition single_row_definition() {
  LinearProgramDefinition d;
  d.problem_id = "problem";
  d.program_id = "program";
  d.objective = {0.0};
  d.constraints = numeric::CsrMatrix{1, 1, {0, 1}, {0}, {1.0}};
  d.variables = {{kAbsent, 0.0}};
  d.rows = {{1.0, kAbsent}};
  return d;
}

FarkasCertificate single_row_certificate() { return {"problem", "program", {1.0}, {0.0}, {0.0}, {1.0}}; }

// `expected` null means accepted, and then the certificate must come back unchanged.
void expect_check(const LinearProgram& program, const FarkasCertificate& certificate,
                  const ExpectedDiagnostic* expected) {
  const FarkasCheckResult result = check_farkas_certificate(program, certificate);
  if (expected == nullptr) {
    const auto* accepted = std::get_if<FarkasCertificate>(&result);
    ASSERT_NE(accepted, nullptr) << "refused: " << std::get<std::vector<Diagnostic>>(result).front().field;
    EXPECT_EQ(*accepted, certificate);
    return;
  }
  EXPECT_THAT(result, VariantWith<std::vector<Diagnostic>>(ElementsAre(HasDiagnostic(*expected))));
}

// The one-row certificate is accepted, and each broken variant fails at the first step it breaks.
TEST(CheckFarkasCertificate, SingleRowCertificateAndBrokenVariants) {
  const LinearProgram program = build(single_row_definition());
  using Edit = void (*)(FarkasCertificate&);
  struct Case {
    const char* name;
    Edit edit;
    const ExpectedDiagnostic* expected;
  };
  const Case cases[] = {
      {"as authored", [](FarkasCertificate&) {}, nullptr},
      {"scaled by two", [](auto& c) { c.row_lower = {2.0}, c.variable_upper = {2.0}; }, nullptr},
      {"negative zeros on every unused endpoint",
       [](auto& c) { c.row_upper = {-0.0}, c.variable_lower = {-0.0}; }, nullptr},
      {"other problem", [](auto& c) { c.problem_id = "problem2"; }, &kSubject},
      {"other program", [](auto& c) { c.program_id = "Program"; }, &kSubject},
      {"subject before shape",
       [](auto& c) {
         c.program_id = "other";
         c.row_lower.clear();
       },
       &kSubject},
      {"row_lower too long", [](auto& c) { c.row_lower = {1.0, 0.0}; }, &kShape},
      {"row_upper empty", [](auto& c) { c.row_upper.clear(); }, &kShape},
      {"variable_lower too long", [](auto& c) { c.variable_lower = {0.0, 0.0}; }, &kShape},
      {"variable_upper empty", [](auto& c) { c.variable_upper.clear(); }, &kShape},
      {"shape before signs",
       [](auto& c) {
         c.row_lower = {-1.0};
         c.variable_upper.clear();
       },
       &kShape},
      {"negative row multiplier", [](auto& c) { c.row_lower = {-1.0}; }, &kSigns},
      {"smallest negative multiplier", [](auto& c) { c.variable_upper = {-kMinSubnormal}; }, &kSigns},
      {"NaN multiplier", [](auto& c) { c.variable_upper = {kNaN}; }, &kSigns},
      {"infinite multiplier", [](auto& c) { c.row_lower = {kInf}; }, &kSigns},
      {"negative infinite multiplier", [](auto& c) { c.row_upper = {-kInf}; }, &kSigns},
      {"largest finite multipliers",
       [](auto& c) { c.row_lower = {kMax}, c.variable_upper = {kMax}; }, nullptr},
      {"signs before absent endpoints", [](auto& c) { c.row_upper = {-1.0}; }, &kSigns},
      {"a variable's sign before an absent row endpoint",
       [](auto& c) {
         c.row_upper = {1.0};
         c.variable_lower = {kNaN};
       },
       &kSigns},
      {"multiplier on an absent row endpoint", [](auto& c) { c.row_upper = {1.0}; }, &kAbsentRow},
      {"subnormal on an absent row endpoint", [](auto& c) { c.row_upper = {kMinSubnormal}; }, &kAbsentRow},
      {"absent row before absent variable",
       [](auto& c) {
         c.row_upper = {1.0};
         c.variable_lower = {1.0};
       },
       &kAbsentRow},
      {"multiplier on an absent variable endpoint", [](auto& c) { c.variable_lower = {1.0}; }, &kAbsentVariable},
      {"absent variable before stationarity",
       [](auto& c) {
         c.variable_lower = {3.0};
         c.row_lower = {0.0};
       },
       &kAbsentVariable},
      {"unbalanced variable multiplier", [](auto& c) { c.variable_upper = {0.5}; }, &kStationarity},
      {"stationarity before contradiction", [](auto& c) { c.row_lower = {0.0}; }, &kStationarity},
      {"all zero multipliers",
       [](auto& c) {
         c.row_lower = {0.0};
         c.variable_upper = {0.0};
       },
       &kContradiction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FarkasCertificate certificate = single_row_certificate();
    c.edit(certificate);
    expect_check(program, certificate, c.expected);
  }
}

// Without rows the constant comes from the variable endpoints alone, and without variables either it is
// the empty sum, zero: never strictly positive.
TEST(CheckFarkasCertificate, ProgramsWithoutRowsOrVariables) {
  const auto program_of = [](std::vector<Interval> variables) {
    LinearProgramDefinition d;
    d.problem_id = "problem";
    d.program_id = "program";
    d.objective.assign(variables.size(), 0.0);
    d.constraints = numeric::CsrMatrix{0, variables.size(), {0}, {}, {}};
    d.variables = std::move(variables);
    return build(d);
  };
  expect_check(program_of({}), {"problem", "program", {}, {}, {}, {}}, &kContradiction);
  expect_check(program_of({{2.0, 3.0}}), {"problem", "program", {}, {}, {1.0}, {1.0}}, &kContradiction);
  expect_check(program_of({{3.0, 3.0}}), {"problem", "program", {}, {}, {1.0}, {1.0}}, &kContradiction);
  expect_check(program_of({{kAbsent, kAbsent}}), {"problem", "program", {}, {}, {0.0}, {0.0}}, &kContradiction);
}

// Subnormal multipliers and bounds take part with their exact value, down to a single 2^-2148 unit.
TEST(CheckFarkasCertificate, SubnormalsAreUsedExactly) {
  const double tiny = 1e-320;
  struct Case {
    const char* name;
    double row_lower_bound;
    double variable_upper_bound;
    double row_multiplier;
    double variable_multiplier;
    const ExpectedDiagnostic* expected;
  };
  const Case cases[] = {
      {"subnormal multipliers balance", 1.0, 0.0, tiny, tiny, nullptr},
      {"one subnormal step off", 1.0, 0.0, tiny, std::nextafter(tiny, 1.0), &kStationarity},
      {"smallest bound times smallest multiplier is one unit", kMinSubnormal, 0.0, kMinSubnormal, kMinSubnormal,
       nullptr},
      {"one unit minus one unit is not positive", kMinSubnormal, kMinSubnormal, kMinSubnormal, kMinSubnormal,
       &kContradiction},
      {"one unit against a slightly larger one", kMinSubnormal, 2 * kMinSubnormal, kMinSubnormal, kMinSubnormal,
       &kContradiction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearProgramDefinition d = single_row_definition();
    d.rows = {{c.row_lower_bound, kAbsent}};
    d.variables = {{kAbsent, c.variable_upper_bound}};
    const LinearProgram program = build(d);
    expect_check(program, {"problem", "program", {c.row_multiplier}, {0.0}, {0.0}, {c.variable_multiplier}},
                 c.expected);
  }
}

// 0.1 is not a binary fraction: the double nearest 0.1 times 10 is not 1, although binary64 rounds it to 1.
TEST(CheckFarkasCertificate, TenthTimesTenDoesNotCancelOne) {
  ASSERT_EQ(0.1 * 10.0, 1.0);  // what a rounding check would see
  // c·x ≥ 1 and x ≤ 5 with multipliers m on the first row and 1 on the second.
  const auto program_with = [](double coefficient) {
    LinearProgramDefinition d;
    d.problem_id = "problem";
    d.program_id = "program";
    d.objective = {0.0};
    d.constraints = numeric::CsrMatrix{2, 1, {0, 1, 2}, {0, 0}, {coefficient, 1.0}};
    d.variables = {{kAbsent, kAbsent}};
    d.rows = {{1.0, kAbsent}, {kAbsent, 5.0}};
    return build(d);
  };
  expect_check(program_with(0.1), {"problem", "program", {10.0, 0.0}, {0.0, 1.0}, {0.0}, {0.0}}, &kStationarity);
  expect_check(program_with(0.125), {"problem", "program", {8.0, 0.0}, {0.0, 1.0}, {0.0}, {0.0}}, nullptr);
}

// The largest coefficient and bounds combine exactly, without overflow, with multipliers far below 1.
TEST(CheckFarkasCertificate, ExtremeMagnitudesCancelExactly) {
  LinearProgramDefinition d = single_row_definition();
  const double max = std::numeric_limits<double>::max();
  d.constraints.values = {max};
  d.rows = {{max, kAbsent}};
  d.variables = {{kAbsent, -max}};
  const LinearProgram program = build(d);
  // Stationarity max·y − v = 0 with v = max·y; the constant max·y + max·v is positive.
  expect_check(program, {"problem", "program", {std::ldexp(1.0, -1000)}, {0.0}, {0.0}, {max * std::ldexp(1.0, -1000)}},
               nullptr);
  expect_check(program,
               {"problem", "program", {std::ldexp(1.0, -1000)}, {0.0}, {0.0},
                {std::nextafter(max * std::ldexp(1.0, -1000), 0.0)}},
               &kStationarity);
}

// out += sign × a × b in exact rational arithmetic (mpq_set_d is exact for every finite double).
void add_product(Mpq& out, double a, double b, int sign) {
  Mpq product;
  Mpq factor;
  mpq_set_d(product.get(), a);
  mpq_set_d(factor.get(), b);
  mpq_mul(product.get(), product.get(), factor.get());
  if (sign > 0) {
    mpq_add(out.get(), out.get(), product.get());
  } else {
    mpq_sub(out.get(), out.get(), product.get());
  }
}

// Independent evaluation of the certificate rules in rational arithmetic (shapes and subject assumed
// right): the expected finding, or null for acceptance.
const ExpectedDiagnostic* oracle(const LinearProgramDefinition& d, const FarkasCertificate& c) {
  const std::size_t m = d.rows.size();
  const std::size_t n = d.variables.size();
  for (const auto* sequence : {&c.row_lower, &c.row_upper, &c.variable_lower, &c.variable_upper}) {
    for (const double y : *sequence) {
      if (std::isnan(y) || std::isinf(y) || (std::signbit(y) && y != 0.0)) return &kSigns;
    }
  }
  for (std::size_t i = 0; i < m; ++i) {
    if ((!d.rows[i].lower && c.row_lower[i] != 0.0) || (!d.rows[i].upper && c.row_upper[i] != 0.0)) {
      return &kAbsentRow;
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    if ((!d.variables[j].lower && c.variable_lower[j] != 0.0) ||
        (!d.variables[j].upper && c.variable_upper[j] != 0.0)) {
      return &kAbsentVariable;
    }
  }
  std::vector<Mpq> columns(n);
  const auto& a = d.constraints;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t k = a.offsets[i]; k < a.offsets[i + 1]; ++k) {
      add_product(columns[a.indices[k]], a.values[k], c.row_lower[i], +1);
      add_product(columns[a.indices[k]], a.values[k], c.row_upper[i], -1);
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    add_product(columns[j], 1.0, c.variable_lower[j], +1);
    add_product(columns[j], 1.0, c.variable_upper[j], -1);
    if (mpq_sgn(columns[j].get()) != 0) return &kStationarity;
  }
  Mpq constant;
  for (std::size_t i = 0; i < m; ++i) {
    if (d.rows[i].lower) add_product(constant, *d.rows[i].lower, c.row_lower[i], +1);
    if (d.rows[i].upper) add_product(constant, *d.rows[i].upper, c.row_upper[i], -1);
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (d.variables[j].lower) add_product(constant, *d.variables[j].lower, c.variable_lower[j], +1);
    if (d.variables[j].upper) add_product(constant, *d.variables[j].upper, c.variable_upper[j], -1);
  }
  return mpq_sgn(constant.get()) > 0 ? nullptr : &kContradiction;
}

// The contradiction constant alone: rows whose only stored coefficient is zero balance stationarity
// whatever their multipliers, and a variable with equal multipliers on both endpoints adds
// (lower − upper)·y. Where binary64 cannot tell the constant's sign (large terms that cancel, products
// that overflow or fall below the subnormals) the check must still decide it exactly; where it can, the
// same verdict must come out. Each case is confirmed by the rational oracle first.
TEST(CheckFarkasCertificate, ContradictionConstantDecidedExactlyWhereBinary64CannotTell) {
  const double max = std::numeric_limits<double>::max();
  const double big = 0x1p53;  // big + 1 rounds to big, big + 2 is exact
  struct Row {
    std::optional<double> lower;
    std::optional<double> upper;
    double y_lower;
    double y_upper;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    Interval variable;
    double y_variable;
    const ExpectedDiagnostic* expected;
  };
  // big, then 30 units on the same lane, each lost to a tie rounded to even, and big + 24 subtracted on
  // another: binary64 gives −24, the exact constant is 6. Each rounding error is one unit, far below the
  // value, but together they pass it: only a bound that grows with the number of terms sees that.
  std::vector<Row> many_lost_units = {{big, kAbsent, 1.0, 0.0}, {kAbsent, big + 24.0, 0.0, 1.0}};
  for (int k = 0; k < 30; ++k) {
    many_lost_units.push_back({1.0, kAbsent, 1.0, 0.0});
    many_lost_units.push_back({kAbsent, kAbsent, 0.0, 0.0});
  }
  const Case cases[] = {
      {"many rounding errors, each below the value", many_lost_units, {kAbsent, kAbsent}, 0.0, nullptr},
      {"clearly positive", {{3.0, kAbsent, 0.5, 0.0}}, {kAbsent, kAbsent}, 0.0, nullptr},
      {"clearly negative", {{kAbsent, 3.0, 0.0, 0.5}}, {kAbsent, kAbsent}, 0.0, &kContradiction},
      {"a unit beside terms that cancel", {{big, kAbsent, 1.0, 0.0}, {1.0, big, 1.0, 1.0}}, {kAbsent, kAbsent}, 0.0,
       nullptr},
      {"units that cancel a rounding",
       {{big, kAbsent, 1.0, 0.0}, {1.0, kAbsent, 1.0, 0.0}, {1.0, big + 2.0, 1.0, 1.0}},
       {kAbsent, kAbsent},
       0.0,
       &kContradiction},
      {"one unit short", {{big, kAbsent, 1.0, 0.0}, {1.0, big + 2.0, 1.0, 1.0}}, {kAbsent, kAbsent}, 0.0,
       &kContradiction},
      // Four lanes, rows alternating between two pairs of them (lower, upper): a tie rounded to even in one
      // lane moves the binary64 value by 2, past the exact constant, to the other side of zero.
      {"a zero constant that binary64 sees positive",
       {{2.0, 2 * big + 4.0, 1.0, 1.0}, {2 * big, kAbsent, 1.0, 0.0}, {kAbsent, -2.0, 0.0, 1.0}},
       {kAbsent, kAbsent},
       0.0,
       &kContradiction},
      {"a positive constant that binary64 sees negative",
       {{2 * big + 4.0, kAbsent, 1.0, 0.0}, {-1.0, kAbsent, 1.0, 0.0}, {-2.0, 2 * big, 1.0, 1.0}},
       {kAbsent, kAbsent},
       0.0,
       nullptr},
      {"overflowing products, positive", {{max, max, 2.0, 1.0}}, {kAbsent, kAbsent}, 0.0, nullptr},
      {"overflowing products that cancel", {{max, kAbsent, 2.0, 0.0}, {kAbsent, max, 0.0, 2.0}}, {kAbsent, kAbsent},
       0.0, &kContradiction},
      {"a product below the subnormals", {{kMinSubnormal, kAbsent, kMinSubnormal, 0.0}}, {kAbsent, kAbsent}, 0.0,
       nullptr},
      {"two products below the subnormals, negative",
       {{kMinSubnormal, 2 * kMinSubnormal, kMinSubnormal, kMinSubnormal}},
       {kAbsent, kAbsent},
       0.0,
       &kContradiction},
      // Halves of the smallest subnormal, rounded to one unit or to zero: a binary64 value one unit from
      // zero with the exact constant on the other side.
      {"products below the subnormals that binary64 sees positive",
       {{kMinSubnormal, kAbsent, 0.5 + 0x1p-10, 0.0},
        {kAbsent, kMinSubnormal, 0.0, 0.5 - 0x1p-10},
        {kAbsent, kMinSubnormal, 0.0, 0.5 - 0x1p-10}},
       {kAbsent, kAbsent},
       0.0,
       &kContradiction},
      {"products below the subnormals that binary64 sees negative",
       {{kMinSubnormal, kAbsent, 0.5 - 0x1p-10, 0.0},
        {kMinSubnormal, kAbsent, 0.5 - 0x1p-10, 0.0},
        {kAbsent, kMinSubnormal, 0.0, 0.5 + 0x1p-10}},
       {kAbsent, kAbsent},
       0.0,
       nullptr},
      {"a negative zero multiplier", {{5.0, 7.0, -0.0, -0.0}, {1.0, kAbsent, 1.0, 0.0}}, {kAbsent, kAbsent}, 0.0,
       nullptr},
      {"variable endpoints take part", {{1.0, kAbsent, 1.0, 0.0}}, {-0.5, 0.25}, 1.0, nullptr},
      {"variable endpoints cancel the rows", {{1.0, kAbsent, 1.0, 0.0}}, {-1.0, 0.0}, 1.0, &kContradiction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinearProgramDefinition d;
    d.problem_id = "problem";
    d.program_id = "program";
    d.objective = {0.0};
    const std::size_t m = c.rows.size();
    d.constraints = numeric::CsrMatrix{m, 1, {0}, {}, {}};
    FarkasCertificate certificate{"problem", "program", {}, {}, {c.y_variable}, {c.y_variable}};
    for (const Row& row : c.rows) {
      d.constraints.indices.push_back(0);
      d.constraints.values.push_back(0.0);
      d.constraints.offsets.push_back(d.constraints.values.size());
      d.rows.push_back(Interval{row.lower, row.upper});
      certificate.row_lower.push_back(row.y_lower);
      certificate.row_upper.push_back(row.y_upper);
    }
    d.variables = {c.variable};
    ASSERT_EQ(oracle(d, certificate), c.expected);
    expect_check(build(d), certificate, c.expected);
  }
}

struct Generated {
  LinearProgramDefinition definition;
  FarkasCertificate certificate;
};

// An infeasible (or, for target ≤ 0, barely not refuted) program with an exactly built certificate. Data
// are small dyadic rationals, so every sum below is exact in binary64; the contradiction constant is then
// moved to ±2^-j or 0 through one row whose multiplier is a power of two, and finally rows, multipliers and
// bounds are rescaled by powers of two, which keeps every relation exact while spreading exponents wide.
Generated generate(std::mt19937_64& rng, int target) {
  const auto uniform = [&rng](int lo, int hi) { return lo + static_cast<int>(rng() % (hi - lo + 1)); };
  const auto dyadic = [&](int max_integer, int max_shift) {
    return std::ldexp(static_cast<double>(uniform(-max_integer, max_integer)), -uniform(0, max_shift));
  };
  const auto multiplier = [&] { return std::ldexp(static_cast<double>(uniform(0, 16)), -uniform(0, 4)); };

  const std::size_t n = static_cast<std::size_t>(uniform(1, 5));
  const std::size_t m = static_cast<std::size_t>(uniform(2, 6));
  const bool negated_sum = rng() % 2 == 0;
  // The adjusting row has only a lower endpoint and a power-of-two multiplier.
  const std::size_t adjuster = negated_sum ? m - 1 : 0;

  std::vector<std::vector<double>> a(m, std::vector<double>(n, 0.0));
  std::vector<Interval> rows(m);
  std::vector<double> row_lower(m, 0.0), row_upper(m, 0.0), variable_lower(n, 0.0), variable_upper(n, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    if (i == adjuster) {
      rows[i].lower = dyadic(20, 2);
      row_lower[i] = std::ldexp(1.0, uniform(-3, 3));
      continue;
    }
    for (std::size_t j = 0; j < n; ++j) {
      if (rng() % 5 < 3) a[i][j] = dyadic(8, 3);
    }
    if (std::all_of(a[i].begin(), a[i].end(), [](double v) { return v == 0.0; })) a[i][rng() % n] = 1.0;
    const int kind = uniform(0, 3);  // 0 lower, 1 upper, 2 both, 3 neither
    if (kind == 0 || kind == 2) rows[i].lower = dyadic(20, 2);
    if (kind == 1 || kind == 2) rows[i].upper = dyadic(20, 2);
    if (kind == 2 && *rows[i].lower > *rows[i].upper) std::swap(rows[i].lower, rows[i].upper);
    if (rows[i].lower) row_lower[i] = multiplier();
    if (rows[i].upper) row_upper[i] = multiplier();
  }
  // s_j: the column sums of every row but the adjuster.
  std::vector<double> s(n, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    if (i == adjuster) continue;
    for (std::size_t j = 0; j < n; ++j) s[j] += a[i][j] * (row_lower[i] - row_upper[i]);
  }
  std::vector<Interval> variables(n);
  for (std::size_t j = 0; j < n; ++j) {
    if (rng() % 2 == 0) variables[j].lower = dyadic(20, 2);
    if (rng() % 2 == 0) variables[j].upper = dyadic(20, 2);
    if (variables[j].lower && variables[j].upper && *variables[j].lower > *variables[j].upper) {
      std::swap(variables[j].lower, variables[j].upper);
    }
  }
  if (negated_sum) {
    // The adjuster row is the negated weighted sum of the others, so the rows alone are stationary.
    for (std::size_t j = 0; j < n; ++j) a[adjuster][j] = -s[j] / row_lower[adjuster];
  } else {
    // Variable multipliers absorb what the rows leave in each column, sometimes on both endpoints.
    for (std::size_t j = 0; j < n; ++j) {
      a[adjuster][j] = rng() % 2 == 0 ? dyadic(8, 3) : 0.0;
      const double total = s[j] + a[adjuster][j] * row_lower[adjuster];
      if (total > 0.0) {
        variable_upper[j] = total;
      } else if (total < 0.0) {
        variable_lower[j] = -total;
      }
      if (rng() % 3 == 0) {
        const double both = multiplier();
        variable_lower[j] += both;
        variable_upper[j] += both;
      }
      if (variable_lower[j] != 0.0 && !variables[j].lower) variables[j].lower = dyadic(20, 2);
      if (variable_upper[j] != 0.0 && !variables[j].upper) variables[j].upper = dyadic(20, 2);
      if (variables[j].lower && variables[j].upper && *variables[j].lower > *variables[j].upper) {
        std::swap(variables[j].lower, variables[j].upper);
      }
    }
  }

  double constant = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    if (rows[i].lower) constant += *rows[i].lower * row_lower[i];
    if (rows[i].upper) constant -= *rows[i].upper * row_upper[i];
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (variables[j].lower) constant += *variables[j].lower * variable_lower[j];
    if (variables[j].upper) constant -= *variables[j].upper * variable_upper[j];
  }
  const double goal = target == 0 ? 0.0 : target * std::ldexp(1.0, -uniform(0, 20));
  *rows[adjuster].lower += (goal - constant) / row_lower[adjuster];

  if (rng() % 2 == 0) {
    const int multiplier_scale = uniform(-300, 300);
    const int bound_scale = uniform(-300, 300);
    const auto scale = [](std::optional<double>& bound, int e) {
      if (bound) bound = std::ldexp(*bound, e);
    };
    for (std::size_t i = 0; i < m; ++i) {
      const int row_scale = uniform(-300, 300);
      for (double& v : a[i]) v = std::ldexp(v, row_scale);
      scale(rows[i].lower, row_scale + bound_scale);
      scale(rows[i].upper, row_scale + bound_scale);
      row_lower[i] = std::ldexp(row_lower[i], multiplier_scale - row_scale);
      row_upper[i] = std::ldexp(row_upper[i], multiplier_scale - row_scale);
    }
    for (std::size_t j = 0; j < n; ++j) {
      scale(variables[j].lower, bound_scale);
      scale(variables[j].upper, bound_scale);
      variable_lower[j] = std::ldexp(variable_lower[j], multiplier_scale);
      variable_upper[j] = std::ldexp(variable_upper[j], multiplier_scale);
    }
  }

  Generated g;
  g.definition.problem_id = "qel.problem.v1.sha256:random";
  g.definition.program_id = "program";
  g.definition.objective.assign(n, 0.0);
  g.definition.constraints = numeric::CsrMatrix{m, n, {0}, {}, {}};
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // Explicitly stored zero coefficients must contribute nothing.
      if (a[i][j] != 0.0 || rng() % 8 == 0) {
        g.definition.constraints.indices.push_back(j);
        g.definition.constraints.values.push_back(a[i][j]);
      }
    }
    g.definition.constraints.offsets.push_back(g.definition.constraints.values.size());
  }
  g.definition.variables = variables;
  g.definition.rows = rows;
  g.certificate = {g.definition.problem_id, g.definition.program_id, row_lower, row_upper, variable_lower,
                   variable_upper};
  return g;
}

// More products than one carry period of the exact sums: 2^20 + 1 rows c·x ≥ 1 followed by as many rows
// c·x ≤ 0.5, c with a full significand, so that each column digit first climbs and then falls back to
// exactly zero through several carry passes. One multiplier moved by one ulp, or a constant pushed to zero,
// is refused.
TEST(CheckFarkasCertificate, LongSumsCarryExactly) {
  const std::size_t half = (std::size_t{1} << 20) + 1;
  const double c = 0x1.fffffffffffffp0;
  LinearProgramDefinition d;
  d.problem_id = "problem";
  d.program_id = "program";
  d.objective = {0.0};
  d.constraints = numeric::CsrMatrix{2 * half, 1, {}, std::vector<std::size_t>(2 * half, 0),
                                     std::vector<double>(2 * half, c)};
  for (std::size_t i = 0; i <= 2 * half; ++i) d.constraints.offsets.push_back(i);
  d.variables = {{kAbsent, kAbsent}};
  d.rows.assign(half, Interval{1.0, kAbsent});
  d.rows.resize(2 * half, Interval{kAbsent, 0.5});
  const LinearProgram program = build(d);
  FarkasCertificate certificate{"problem", "program", std::vector<double>(2 * half, 0.0),
                                std::vector<double>(2 * half, 0.0), {0.0}, {0.0}};
  std::fill_n(certificate.row_lower.begin(), half, c);
  std::fill_n(certificate.row_upper.begin() + static_cast<std::ptrdiff_t>(half), half, c);
  expect_check(program, certificate, nullptr);

  FarkasCertificate moved = certificate;
  moved.row_upper.back() = std::nextafter(c, 0.0);
  expect_check(program, moved, &kStationarity);

  d.rows.resize(half);
  d.rows.resize(2 * half, Interval{kAbsent, 1.0});  // the constant becomes exactly zero
  expect_check(build(d), certificate, &kContradiction);
}

std::uint64_t test_seed() {
  if (const char* text = std::getenv("QEL_TEST_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

// Programs wider than one block of columns, the columns' sums decided block by block: row pairs a·x ≥ l
// and −a·x ≥ l' with equal multipliers cancel in every column whatever the values (over the whole
// exponent range, subnormals and zeros included), rows without multipliers and stored zeros contribute
// nothing. A tiny multiplier on one variable endpoint breaks exactly that column, equal ones on both
// endpoints cancel, and a row multiplier moved by one ulp breaks the columns of its row; each verdict
// agrees with the rational oracle, for the first and last columns of the blocks and of the program.
TEST(CheckFarkasCertificate, WideProgramsAgreeWithRationalOracleInEveryBlock) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  numeric::testing::HardRows values(seed);
  for (const std::size_t n : std::vector<std::size_t>{127, 255, 256, 257, 769}) {
    SCOPED_TRACE("columns " + std::to_string(n));
    LinearProgramDefinition d;
    d.problem_id = "problem";
    d.program_id = "program";
    d.objective.assign(n, 0.0);
    d.constraints = numeric::CsrMatrix{0, n, {0}, {}, {}};
    d.variables.assign(n, Interval{-1.0, 1.0});
    std::vector<double> multipliers;
    const auto add_row = [&](const std::vector<std::pair<std::size_t, double>>& entries, double y) {
      for (const auto& [column, value] : entries) {
        d.constraints.indices.push_back(column);
        d.constraints.values.push_back(value);
      }
      d.constraints.offsets.push_back(d.constraints.values.size());
      ++d.constraints.rows;
      d.rows.push_back(Interval{1.0, kAbsent});
      multipliers.push_back(y);
    };
    for (std::size_t pair = 0; pair < 2 * n; ++pair) {
      std::vector<std::pair<std::size_t, double>> entries;
      const std::size_t start = values.pick(n);
      const std::size_t step = 1 + values.pick(n / 3);
      for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t column = (start + k * step) % n;
        if (std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == column; })) {
          entries.emplace_back(column, values.value());
        }
      }
      std::sort(entries.begin(), entries.end());
      double y = std::fabs(values.value());
      if (y == 0.0) y = 1.0;
      add_row(entries, y);
      for (auto& entry : entries) entry.second = -entry.second;
      add_row(entries, y);
      if (pair % 7 == 0) add_row(entries, 0.0);  // no multiplier: its entries take no part
    }
    // Every column at least once, through a cancelling pair of its own (the last column is then always
    // met), one of them with a stored zero beside it.
    for (std::size_t j = 0; j < n; ++j) {
      const double a = std::ldexp(1.0, static_cast<int>(values.pick(200)) - 100);
      add_row({{j, a}}, 0.5);
      add_row(j + 1 < n ? std::vector<std::pair<std::size_t, double>>{{j, -a}, {j + 1, 0.0}}
                        : std::vector<std::pair<std::size_t, double>>{{j, -a}},
              0.5);
    }
    FarkasCertificate certificate{"problem", "program", multipliers, std::vector<double>(multipliers.size(), 0.0),
                                  std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    const LinearProgram program = build(d);
    ASSERT_EQ(oracle(d, certificate), nullptr);
    expect_check(program, certificate, nullptr);

    std::vector<std::size_t> columns = {0, n - 1};
    for (std::size_t j = 127; j + 1 < n; j += 128) columns.insert(columns.end(), {j, j + 1});
    for (const std::size_t j : columns) {
      SCOPED_TRACE("column " + std::to_string(j));
      FarkasCertificate broken = certificate;
      broken.variable_lower[j] = kMinSubnormal;
      ASSERT_EQ(oracle(d, broken), &kStationarity);
      expect_check(program, broken, &kStationarity);
      broken.variable_upper[j] = kMinSubnormal;
      ASSERT_EQ(oracle(d, broken), nullptr);
      expect_check(program, broken, nullptr);
    }
    // The last row meets the last column; moving its multiplier by one ulp leaves that column nonzero.
    FarkasCertificate moved = certificate;
    moved.row_lower.back() = std::nextafter(moved.row_lower.back(), kInf);
    ASSERT_EQ(oracle(d, moved), &kStationarity);
    expect_check(program, moved, &kStationarity);
  }
}

// Sums that are zero only through carries between digits: 3·2^k times 3 against 9·2^k times 1 (the same
// value, its significand product one place lower), at every place within a digit and across the exponent
// range; the same with the multiplier one ulp up is refused. Each verdict agrees with the rational oracle.
TEST(CheckFarkasCertificate, CancellationThroughCarriesAtEveryPlace) {
  for (int k = -1100; k <= 1000; k += 7) {
    SCOPED_TRACE("k " + std::to_string(k));
    const double three = std::ldexp(3.0, k);
    const double nine = std::ldexp(9.0, k);
    if (!std::isfinite(nine) || std::ldexp(three, -k) != 3.0 || std::ldexp(nine, -k) != 9.0) continue;  // inexact
    LinearProgramDefinition d;
    d.problem_id = "problem";
    d.program_id = "program";
    d.objective = {0.0};
    d.constraints = numeric::CsrMatrix{2, 1, {0, 1, 2}, {0, 0}, {three, -nine}};
    d.variables = {{kAbsent, kAbsent}};
    d.rows = {{1.0, kAbsent}, {0.0, kAbsent}};
    const LinearProgram program = build(d);
    FarkasCertificate certificate{"problem", "program", {3.0, 1.0}, {0.0, 0.0}, {0.0}, {0.0}};
    ASSERT_EQ(oracle(d, certificate), nullptr);
    expect_check(program, certificate, nullptr);
    certificate.row_lower[0] = std::nextafter(3.0, kInf);
    ASSERT_EQ(oracle(d, certificate), &kStationarity);
    expect_check(program, certificate, &kStationarity);
  }
}

// Many products over few columns, so that each block's records fill a chain of chunks: 70,000 cancelling
// row pairs over 600 columns, stored straight into the chunks, and 280,000 pairs, more than the caches
// hold, streamed to memory; values over the whole exponent range. Accepted; a multiplier moved by one ulp
// in the last pair, or a tiny one on the last variable, is refused. Each verdict agrees with the rational
// oracle.
void check_many_products(std::size_t pairs) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(pairs) + " pairs");
  numeric::testing::HardRows values(seed);
  const std::size_t n = 600;
  LinearProgramDefinition d;
  d.problem_id = "problem";
  d.program_id = "program";
  d.objective.assign(n, 0.0);
  d.constraints = numeric::CsrMatrix{2 * pairs, n, {0}, {}, {}};
  d.variables.assign(n, Interval{-1.0, 1.0});
  std::vector<double> multipliers;
  for (std::size_t pair = 0; pair < pairs; ++pair) {
    const std::size_t column = pair < pairs - 1 ? values.pick(n) : n - 1;
    double a = values.value();
    if (a == 0.0) a = 1.0;
    double y = std::fabs(values.value());
    if (y == 0.0) y = 0.5;
    for (const double sign : {1.0, -1.0}) {
      d.constraints.indices.push_back(column);
      d.constraints.values.push_back(sign * a);
      d.constraints.offsets.push_back(d.constraints.values.size());
      d.rows.push_back(Interval{1.0, kAbsent});
      multipliers.push_back(y);
    }
  }
  const LinearProgram program = build(d);
  FarkasCertificate certificate{"problem", "program", multipliers, std::vector<double>(multipliers.size(), 0.0),
                                std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  ASSERT_EQ(oracle(d, certificate), nullptr);
  expect_check(program, certificate, nullptr);

  FarkasCertificate moved = certificate;
  moved.row_lower.back() = std::nextafter(moved.row_lower.back(), kInf);
  ASSERT_EQ(oracle(d, moved), &kStationarity);
  expect_check(program, moved, &kStationarity);

  FarkasCertificate tiny = certificate;
  tiny.variable_upper.back() = kMinSubnormal;
  ASSERT_EQ(oracle(d, tiny), &kStationarity);
  expect_check(program, tiny, &kStationarity);
}

TEST(CheckFarkasCertificate, ManyProductsInChainedChunks) { check_many_products(70000); }

TEST(CheckFarkasCertificate, ManyProductsStreamedPastTheCaches) { check_many_products(280000); }

// Randomized exact certificates agree with a rational oracle; moving any one multiplier that takes part
// by one ulp is refused.
TEST(CheckFarkasCertificate, RandomCertificatesAgainstRationalOracle) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int trial = 0; trial < 600; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const int target = trial % 3 - 1;  // −1, 0, +1: constant negative, zero or positive
    const Generated g = generate(rng, target);
    const LinearProgram program = build(g.definition);

    // The generator's intent, confirmed independently, then the check against it.
    const ExpectedDiagnostic* expected = oracle(g.definition, g.certificate);
    ASSERT_EQ(expected, target > 0 ? nullptr : &kContradiction) << "generator produced an unintended certificate";
    expect_check(program, g.certificate, expected);

    // One multiplier whose endpoint meets a stored coefficient, moved by one ulp.
    std::vector<double*> candidates;
    FarkasCertificate perturbed = g.certificate;
    const auto& csr = g.definition.constraints;
    for (std::size_t i = 0; i < program.rows().size(); ++i) {
      bool meets_nonzero = false;
      for (std::size_t k = csr.offsets[i]; k < csr.offsets[i + 1]; ++k) meets_nonzero |= csr.values[k] != 0.0;
      if (meets_nonzero) {
        candidates.push_back(&perturbed.row_lower[i]);
        candidates.push_back(&perturbed.row_upper[i]);
      }
    }
    for (std::size_t j = 0; j < program.variables().size(); ++j) {
      candidates.push_back(&perturbed.variable_lower[j]);
      candidates.push_back(&perturbed.variable_upper[j]);
    }
    double& chosen = *candidates[rng() % candidates.size()];
    chosen = std::nextafter(chosen, chosen == 0.0 || rng() % 2 == 0 ? kInf : 0.0);
    const ExpectedDiagnostic* refused = oracle(g.definition, perturbed);
    ASSERT_NE(refused, nullptr) << "a one-ulp change left the certificate valid";
    ASSERT_NE(refused, &kContradiction);
    expect_check(program, perturbed, refused);
  }
}

// Contradiction constants built to cancel: endpoint products in opposite pairs (a·y on a lower endpoint,
// a·2^s times y·2^-s on an upper one, equal unless the shift drops bits), a few more terms, often tiny,
// and the rows shuffled over the lanes of the binary64 evaluation. About a third of the constants are
// exactly zero and many lie within its rounding error, where only the exact sum decides; every verdict
// agrees with the rational oracle.
TEST(CheckFarkasCertificate, RandomCancellingConstantsAgainstRationalOracle) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  numeric::testing::HardRows values(seed);
  std::mt19937_64 rng(seed);
  struct Term {
    double endpoint;
    double y;
    bool upper;
  };
  std::vector<Term> terms;
  for (int trial = 0; trial < 20000; ++trial) {
    terms.clear();
    const std::size_t pairs = 1 + values.pick(4);
    for (std::size_t k = 0; k < pairs; ++k) {
      const double a = values.value();
      const double y = std::fabs(values.value());
      const int shift = static_cast<int>(values.pick(21)) - 10;
      const double a_shifted = std::ldexp(a, shift);
      const double y_shifted = std::ldexp(y, -shift);
      const bool finite = std::isfinite(a_shifted) && std::isfinite(y_shifted);
      terms.push_back({a, y, false});
      terms.push_back({finite ? a_shifted : a, finite ? y_shifted : y, true});
    }
    for (std::size_t k = values.pick(3); k > 0; --k) {
      const double a = values.value();
      terms.push_back({values.pick(2) == 0 ? a : std::ldexp(a, -60 - static_cast<int>(values.pick(40))),
                       std::fabs(values.value()), values.pick(2) == 0});
    }
    std::shuffle(terms.begin(), terms.end(), rng);
    LinearProgramDefinition d;
    d.problem_id = "problem";
    d.program_id = "program";
    d.objective = {0.0};
    d.constraints = numeric::CsrMatrix{terms.size(), 1, {0}, {}, {}};
    d.variables = {{kAbsent, kAbsent}};
    FarkasCertificate certificate{"problem", "program", {}, {}, {0.0}, {0.0}};
    for (const Term& term : terms) {
      d.constraints.offsets.push_back(0);
      d.rows.push_back(term.upper ? Interval{kAbsent, term.endpoint} : Interval{term.endpoint, kAbsent});
      certificate.row_lower.push_back(term.upper ? 0.0 : term.y);
      certificate.row_upper.push_back(term.upper ? term.y : 0.0);
    }
    SCOPED_TRACE("trial " + std::to_string(trial));
    expect_check(build(d), certificate, oracle(d, certificate));
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace qel::lp
