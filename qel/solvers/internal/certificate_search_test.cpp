#include "qel/solvers/internal/certificate_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include "qel/lp/farkas_certificate.h"
#include "qel/lp/lp_result.h"
#include "qel/solvers/internal/exact_basis.h"
#include "qel/solvers/internal/glpk_lp_method.h"
#include "qel/solvers/membership_test_support.h"

namespace qel::solvers::detail {
namespace {

using test_support::Coordinates;
using test_support::VPolytope;

bool accepted(const lp::LinearProgram& program, const evidence::FarkasCertificate& certificate) {
  return std::holds_alternative<evidence::FarkasCertificate>(lp::check_farkas_certificate(program, certificate));
}

// The certificate the method answers with, when it answers infeasible with one.
std::optional<evidence::FarkasCertificate> method_certificate(const lp::LinearProgram& program) {
  LPQueryResult out = solve_program(program, RunControl{}, {});
  const auto* result = std::get_if<lp::LPResult>(&out);
  if (result == nullptr || result->claim.outcome != lp::LPOutcome::infeasible) return std::nullopt;
  const auto* certificate = std::get_if<evidence::FarkasCertificate>(&result->claim.support);
  if (certificate == nullptr) return std::nullopt;
  return *certificate;
}

// The line through a full-mantissa vertex v along the rays ±(−4, −7), and a point off it: the only Farkas
// direction is a = (7, −4), and with the weights row's multiplier b = −a·v (the exact combination) no
// multiple is binary64, since a·v needs 56 bits. The absorbing row takes b one rounding below −a·v, which
// leaves the vertex column a multiplier of a few units of 2^-52.
TEST(AbsorbedCertificate, TheWeightsRowTakesTheRounding) {
  const VPolytope line{{{0.3, 0.7}}, {{-4.0, -7.0}, {4.0, 7.0}}, 2};
  const std::vector<double> x{0.3 + 1e-3, 0.7};
  ASSERT_FALSE(test_support::exact_member(line, x));
  const lp::LinearProgram program = test_support::membership_program(line, x);
  const mpq_class b = -(7 * mpq_class(0.3) - 4 * mpq_class(0.7));
  const std::vector<mpq_class> y{7, -4, b};
  // Its multipliers laid out row_lower, row_upper, variable_lower, variable_upper: s = −Aᵀy is 0 on every
  // column, and b > 0 multiplies the weights row's lower endpoint.
  ASSERT_GT(b, 0);
  const std::vector<mpq_class> multipliers{7, 0, b, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(binary64_multiples(multipliers), std::nullopt);

  const std::optional<evidence::FarkasCertificate> certificate = absorbed_certificate(program, y);
  ASSERT_TRUE(certificate);
  EXPECT_TRUE(accepted(program, *certificate));
  EXPECT_EQ(certificate->row_lower[0], 7 * certificate->row_upper[1] / 4);
  EXPECT_GT(certificate->variable_lower[0], 0.0);
  EXPECT_LE(certificate->variable_lower[0], std::ldexp(certificate->row_lower[0], -48));
  EXPECT_EQ(certificate->variable_lower[1], 0.0);
  EXPECT_EQ(certificate->variable_lower[2], 0.0);
  EXPECT_TRUE(method_certificate(program)) << "the method finds it too";

  // A combination that is no Farkas combination (a ray column of the wrong sign) gives nothing.
  EXPECT_EQ(absorbed_certificate(program, std::vector<mpq_class>{1, 0, 0}), std::nullopt);
}

// Integer data scaled by 2^-541 is decided as the integer data is: rows and columns scaled back by powers
// of two, the certificate of the scaled program mapped to one of the original that its check accepts.
TEST(BinaryScales, DecideDataFarFromOne) {
  std::mt19937_64 rng(5);
  int decided = 0;
  int nonmembers = 0;
  for (int trial = 0; trial < 20; ++trial) {
    VPolytope polytope = test_support::random_polytope(Coordinates::integer, 7, 3, 0, rng);
    std::vector<double> x(7);
    for (double& c : x) c = test_support::draw(Coordinates::integer, rng);
    if (test_support::exact_member(polytope, x)) continue;
    for (auto& vertex : polytope.vertices) {
      for (double& c : vertex) c = std::ldexp(c, -541);
    }
    for (double& c : x) c = std::ldexp(c, -541);
    ++nonmembers;
    const lp::LinearProgram program = test_support::membership_program(polytope, x);
    const std::optional<evidence::FarkasCertificate> certificate = method_certificate(program);
    if (certificate && accepted(program, *certificate)) ++decided;
  }
  EXPECT_GT(nonmembers, 10);
  EXPECT_EQ(decided, nonmembers);
}

lp::LinearProgram one_row_program(double coefficient, Interval row, Interval variable) {
  lp::LinearProgramDefinition definition;
  definition.problem_id = "qel.problem.v1.sha256:test";
  definition.program_id = "one row";
  definition.objective = {0.0};
  definition.constraints = numeric::CsrMatrix{1, 1, {0, 1}, {0}, {coefficient}};
  definition.rows = {row};
  definition.variables = {variable};
  return std::get<lp::LinearProgram>(lp::build_linear_program(definition));
}

// The scales bring each row's and then each column's largest coefficient into [1, 2); scaling is refused
// when a bound would lose bits, and a well-scaled program needs none. A scaled certificate maps back to
// one the original's check accepts.
TEST(BinaryScales, ScaleExactlyOrNotAtAll) {
  // 2^-541 x ≥ 2^-540 with x ≤ 1: row scale 541, and the certificate of 1 · x ≥ 2, x ≤ 1 maps back.
  const lp::LinearProgram tiny = one_row_program(std::ldexp(1.0, -541), {std::ldexp(1.0, -540), std::nullopt},
                                                 {std::nullopt, 1.0});
  const std::optional<BinaryScales> scales = equilibrating_scales(tiny);
  ASSERT_TRUE(scales);
  EXPECT_EQ(scales->rows, std::vector<int>{541});
  EXPECT_EQ(scales->cols, std::vector<int>{0});
  const std::optional<lp::LinearProgram> scaled = scaled_program(tiny, *scales);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(*scaled->rows()[0].lower, 2.0);
  const evidence::FarkasCertificate scaled_certificate{tiny.problem_id(), tiny.program_id(), {1.0}, {0.0}, {0.0},
                                                       {1.0}};
  ASSERT_TRUE(accepted(*scaled, scaled_certificate));
  const std::optional<evidence::FarkasCertificate> back = unscaled_certificate(tiny, *scales, scaled_certificate);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->row_lower, std::vector<double>{std::ldexp(1.0, 541)});
  EXPECT_TRUE(accepted(tiny, *back));

  EXPECT_FALSE(equilibrating_scales(one_row_program(1.5, {2.0, std::nullopt}, {std::nullopt, 1.0})));
  // 2^600 x ≥ 3 · 2^-1074: scaling the row by 2^-600 would drop the bound's bits below the subnormals.
  const lp::LinearProgram wide = one_row_program(std::ldexp(1.0, 600), {std::ldexp(3.0, -1074), std::nullopt},
                                                 {std::nullopt, 1.0});
  const std::optional<BinaryScales> wide_scales = equilibrating_scales(wide);
  ASSERT_TRUE(wide_scales);
  EXPECT_FALSE(scaled_program(wide, *wide_scales));
}

}  // namespace
}  // namespace qel::solvers::detail
