#include "qel/solvers/glpk_lp_method.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gmpxx.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/lp/farkas_certificate.h"
#include "qel/lp/linear_program.h"
#include "qel/lp/lp_result.h"
#include "qel/solvers/membership_test_support.h"

namespace qel::solvers {
namespace {

using lp::LPOutcome;
using test_support::Coordinates;
using test_support::Points;
using test_support::VPolytope;

constexpr double kInf = std::numeric_limits<double>::infinity();

lp::LPResult query(const lp::LinearProgram& program, const RunControl& control = {}) {
  const registry::Registration<registry::LPPort> registration = glpk_lp_registration();
  std::unique_ptr<LPWorkspace> workspace = registration.factory(program);
  LPQueryResult out;
  workspace->query(out, std::make_shared<const lp::LinearProgram>(program), control);
  if (auto* diagnostics = std::get_if<std::vector<Diagnostic>>(&out)) {
    ADD_FAILURE() << "the method refused the query with " << diagnostics->size() << " diagnostics";
    return {};
  }
  return std::get<lp::LPResult>(std::move(out));
}

const sets::FarkasCertificate* certificate_of(const lp::LPResult& result) {
  return std::get_if<sets::FarkasCertificate>(&result.claim.support);
}

// What the membership check does with a solved answer: nonnegative weights that rebuild the point and sum to
// one within tolerance 1e-8 + 1e-8 × scale.
bool witness_rebuilds(const VPolytope& polytope, const std::vector<double>& x, const std::vector<double>& w) {
  const std::size_t p = polytope.vertices.size();
  for (const double weight : w) {
    if (!(weight >= 0.0)) return false;
  }
  for (std::size_t r = 0; r <= polytope.dimension; ++r) {
    double sum = 0.0;
    double scale = 0.0;
    for (std::size_t j = 0; j < w.size(); ++j) {
      const double a = r == polytope.dimension ? (j < p ? 1.0 : 0.0)
                                               : (j < p ? polytope.vertices[j][r] : polytope.rays[j - p][r]);
      sum += a * w[j];
      scale += std::abs(a * w[j]);
    }
    const double target = r == polytope.dimension ? 1.0 : x[r];
    if (std::abs(sum - target) > 1e-8 + 1e-8 * std::max(std::abs(target), scale)) return false;
  }
  return true;
}

// Checks one answer against the exact oracle: the result is consistent and bound to its program, a member is
// solved with a witness that rebuilds it, a nonmember is infeasible; returns whether a nonmember came with
// an accepted certificate.
bool expect_decided_as_oracle(const VPolytope& polytope, const std::vector<double>& x) {
  const lp::LinearProgram program = test_support::membership_program(polytope, x);
  const lp::LPResult result = query(program);
  EXPECT_EQ(result.termination, Termination::completed) << result.message;
  EXPECT_THAT(lp::check_lp_result(result, program, 0), testing::IsEmpty());
  if (test_support::exact_member(polytope, x)) {
    EXPECT_EQ(result.claim.outcome, LPOutcome::solved) << result.message;
    EXPECT_TRUE(result.candidate && witness_rebuilds(polytope, x, *result.candidate));
    return false;
  }
  EXPECT_EQ(result.claim.outcome, LPOutcome::infeasible) << result.message;
  EXPECT_FALSE(result.candidate);
  const sets::FarkasCertificate* certificate = certificate_of(result);
  if (certificate == nullptr) {
    std::printf("uncertified: %s\n", result.message.c_str());
    return false;
  }
  EXPECT_TRUE(std::holds_alternative<sets::FarkasCertificate>(lp::check_farkas_certificate(program, *certificate)));
  return true;
}

// Random V-polytopes of dimension 1 to 8, with points inside, exactly on a vertex, on an edge, and one ulp
// outside a vertex and an edge, are decided as the exact oracle decides; every nonmember of integer and
// short-mantissa data carries a certificate that the exact check accepts.
TEST(GlpkLPMethod, RandomPolytopesAreDecidedAsTheExactOracleDecides) {
  const std::uint64_t seed = test_support::test_seed();
  std::printf("[ seed ] QEL_TEST_SEED=%llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (const Coordinates kind : {Coordinates::integer, Coordinates::short_mantissa, Coordinates::binary64}) {
    SCOPED_TRACE(test_support::name_of(kind));
    std::size_t outside = 0;
    std::size_t certified = 0;
    for (std::size_t dimension = 1; dimension <= 8; ++dimension) {
      for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE("dimension " + std::to_string(dimension) + " trial " + std::to_string(trial));
        const std::size_t vertices = std::uniform_int_distribution<std::size_t>(1, dimension + 4)(rng);
        const std::size_t rays = trial % 3 == 2 ? std::uniform_int_distribution<std::size_t>(1, 2)(rng) : 0;
        const VPolytope polytope = test_support::random_polytope(kind, dimension, vertices, rays, rng);
        const std::vector<double> center = test_support::centroid(polytope);
        const std::vector<double>& vertex = polytope.vertices.front();
        const std::vector<double> edge = test_support::exact_midpoint(vertex, polytope.vertices.back());
        const std::vector<double> far(dimension, 100.0);
        for (const std::vector<double>& x : {center, vertex, edge, test_support::one_ulp_away(vertex, center),
                                             test_support::one_ulp_away(edge, center), far}) {
          const bool member = test_support::exact_member(polytope, x);
          const bool has_certificate = expect_decided_as_oracle(polytope, x);
          if (!member) ++outside;
          if (has_certificate) ++certified;
          if (!member && kind != Coordinates::binary64) {
            EXPECT_TRUE(has_certificate);
          }
        }
      }
    }
    std::printf("[ %s ] %zu of %zu nonmembers certified\n", test_support::name_of(kind), certified, outside);
  }
}

}  // namespace
}  // namespace qel::solvers
