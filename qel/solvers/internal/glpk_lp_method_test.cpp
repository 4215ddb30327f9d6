#include "qel/solvers/internal/glpk_lp_method.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gmpxx.h>

#include <algorithm>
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

const evidence::FarkasCertificate* certificate_of(const lp::LPResult& result) {
  return std::get_if<evidence::FarkasCertificate>(&result.claim.support);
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
  const evidence::FarkasCertificate* certificate = certificate_of(result);
  if (certificate == nullptr) return false;
  EXPECT_TRUE(std::holds_alternative<evidence::FarkasCertificate>(lp::check_farkas_certificate(program, *certificate)));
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

// Random draws whose nonmember, the binary64 centroid of a flat polytope with a ray (just off its affine
// hull), once came without a certificate: the exact search's phase 1 weighed each row by the denominator of
// its target, so its multipliers took 75 bits where 31 suffice. Each is infeasible with an accepted
// certificate, as the exact oracle decides.
TEST(GlpkLPMethod, CentroidsJustOffAFlatPolytopeAreCertified) {
  struct Case {
    const char* name;
    VPolytope polytope;
    std::vector<double> x;
  };
  const Case cases[] = {
      {"short mantissa, dimension 7, five vertices and a ray",
       {{{0x1p+2, 0x1p-1, -0x1p-1, 0x1.8p-1, -0x1.8p+0, -0x1.cp+1, 0x0p+0},
         {-0x1.2p+1, 0x1.2p+0, -0x1.4p+1, 0x1.8p+1, -0x1.cp+2, -0x1p+0, -0x1.cp+0},
         {0x0p+0, 0x1.ep+2, 0x1.6p+0, 0x1.2p+0, 0x1p+2, -0x1.6p+0, 0x1.cp+2},
         {0x1p+0, -0x1p+1, 0x1p-2, -0x1.cp+3, 0x1.8p+1, -0x1.6p+1, 0x1.cp+1},
         {0x1.8p-2, 0x1.8p+1, 0x1.ap+1, 0x1.8p+1, 0x1p+0, -0x1.4p+1, 0x0p+0}},
        {{0x1p-2, -0x1.cp-1, -0x1p+1, 0x1.8p+1, -0x1.8p-2, -0x1p+0, 0x1.ap+0}},
        7},
       {0x1.4p-1, 0x1.0333333333333p+1, 0x1.8p-2, -0x1.399999999999ap+0, -0x1.999999999999ap-4,
        -0x1.1cccccccccccdp+1, 0x1.cp+0}},
      {"integer, dimension 8, three vertices and a ray",
       {{{-0x1.cp+2, 0x1p+0, 0x1p+0, 0x1.cp+2, 0x1.8p+2, -0x1p+1, -0x1.cp+2, 0x1p+1},
         {-0x1.8p+1, 0x1.cp+2, -0x1p+2, 0x1p+2, -0x1p+0, 0x1p+2, -0x1p+0, 0x1p+1},
         {0x1p+1, -0x1.4p+2, -0x1.4p+2, -0x1p+3, -0x1.8p+1, 0x1.8p+2, -0x1p+1, 0x1p+0}},
        {{0x1.8p+1, 0x1.8p+2, 0x1.cp+2, 0x1.8p+2, -0x1p+3, 0x1.8p+2, 0x1.8p+1, 0x1.cp+2}},
        8},
       {-0x1.5555555555555p+1, 0x1p+0, -0x1.5555555555555p+1, 0x1p+0, 0x1.5555555555555p-1, 0x1.5555555555555p+1,
        -0x1.aaaaaaaaaaaabp+1, 0x1.aaaaaaaaaaaabp+0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(test_support::exact_member(c.polytope, c.x));
    EXPECT_TRUE(expect_decided_as_oracle(c.polytope, c.x));
  }
}

// Degenerate polytopes: repeated vertices, a single vertex, rays only and an empty vertex list are decided
// exactly, every nonmember with an accepted certificate.
TEST(GlpkLPMethod, DegeneratePolytopes) {
  struct Case {
    const char* name;
    VPolytope polytope;
    std::vector<double> x;
    LPOutcome outcome;
  };
  const double above_two = std::nextafter(2.0, kInf);
  const Case cases[] = {
      {"repeated vertices, a member", {{{1.0, 2.0}, {1.0, 2.0}, {3.0, 2.0}, {3.0, 2.0}}, {}, 2}, {2.0, 2.0},
       LPOutcome::solved},
      {"repeated vertices, one ulp off their segment", {{{1.0, 2.0}, {1.0, 2.0}, {3.0, 2.0}}, {}, 2},
       {2.0, above_two}, LPOutcome::infeasible},
      {"a single vertex, the vertex itself", {{{0.5, -0.25, 8.0}}, {}, 3}, {0.5, -0.25, 8.0}, LPOutcome::solved},
      {"a single vertex, one ulp away", {{{0.5, -0.25, 8.0}}, {}, 3}, {0.5, -0.25, std::nextafter(8.0, 0.0)},
       LPOutcome::infeasible},
      {"a single vertex in dimension 1, the smallest subnormal away", {{{0.0}}, {}, 1}, {4.9406564584124654e-324},
       LPOutcome::infeasible},
      {"a vertex and a ray, far along the ray", {{{0.0, 0.0}}, {{1.0, 1.0}}, 2}, {1e300, 1e300}, LPOutcome::solved},
      {"a vertex and a ray, one ulp beside it", {{{0.0, 0.0}}, {{1.0, 1.0}}, 2}, {2.0, above_two},
       LPOutcome::infeasible},
      {"rays only", {{}, {{1.0, 0.0}, {0.0, 1.0}}, 2}, {1.0, 1.0}, LPOutcome::infeasible},
      {"an empty vertex list", {{}, {}, 2}, {0.0, 0.0}, LPOutcome::infeasible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lp::LinearProgram program = test_support::membership_program(c.polytope, c.x);
    const lp::LPResult result = query(program);
    EXPECT_EQ(result.termination, Termination::completed);
    EXPECT_EQ(result.claim.outcome, c.outcome) << result.message;
    EXPECT_THAT(lp::check_lp_result(result, program, 0), testing::IsEmpty());
    if (c.polytope.vertices.empty()) continue;
    EXPECT_EQ(test_support::exact_member(c.polytope, c.x), c.outcome == LPOutcome::solved);
    if (c.outcome == LPOutcome::solved) {
      EXPECT_TRUE(result.candidate && witness_rebuilds(c.polytope, c.x, *result.candidate));
    } else {
      EXPECT_NE(certificate_of(result), nullptr) << result.message;
    }
  }
}

// One ulp beyond a vertex or an edge of random polytopes, GLPK's final basis is feasible within its
// tolerance but breaks a bound exactly. Its own Farkas candidates decide most nonmembers; the refinement
// rounds decide nearly all the rest before any exact search (which is off here). Whatever the steps decide
// is right: a nonmember infeasible with an accepted certificate, a member solved with a witness; what they
// leave is outcome other, unestablished. The seed is fixed: GLPK is deterministic, so are the counts.
TEST(GlpkLPMethod, RefinementDecidesOneUlpOutsideBeforeTheExactSearch) {
  const detail::MethodSteps basis_alone{false, false};
  const detail::MethodSteps with_refinement{true, false};
  for (const Coordinates kind : {Coordinates::integer, Coordinates::short_mantissa}) {
    SCOPED_TRACE(test_support::name_of(kind));
    std::mt19937_64 rng(11);
    std::size_t outside = 0;
    std::size_t decided_by_basis = 0;
    std::size_t decided_with_refinement = 0;
    for (int trial = 0; trial < 200; ++trial) {
      const std::size_t dimension = std::uniform_int_distribution<std::size_t>(1, 8)(rng);
      const std::size_t vertices = std::uniform_int_distribution<std::size_t>(1, dimension + 8)(rng);
      const VPolytope polytope = test_support::random_polytope(kind, dimension, vertices, 0, rng);
      const std::vector<double> center = test_support::centroid(polytope);
      const std::vector<double>& vertex = polytope.vertices.front();
      std::vector<double> beyond(dimension);
      for (std::size_t r = 0; r < dimension; ++r) beyond[r] = 2.0 * vertex[r] - center[r];
      const std::vector<double> edge = test_support::exact_midpoint(vertex, polytope.vertices.back());
      for (const std::vector<double>& x : {test_support::one_ulp_away(vertex, center),
                                           test_support::one_ulp_away(edge, center),
                                           test_support::one_ulp_away(vertex, beyond)}) {
        const bool member = test_support::exact_member(polytope, x);
        const lp::LinearProgram program = test_support::membership_program(polytope, x);
        outside += member ? 0 : 1;
        for (const detail::MethodSteps steps : {basis_alone, with_refinement}) {
          LPQueryResult out = detail::solve_program(program, RunControl{}, steps);
          ASSERT_TRUE(std::holds_alternative<lp::LPResult>(out));
          const lp::LPResult& result = std::get<lp::LPResult>(out);
          EXPECT_THAT(lp::check_lp_result(result, program, 0), testing::IsEmpty());
          if (result.claim.outcome == LPOutcome::other) {
            EXPECT_TRUE(std::holds_alternative<evidence::Unestablished>(result.claim.support));
            continue;
          }
          if (member) {
            EXPECT_EQ(result.claim.outcome, LPOutcome::solved) << result.message;
            EXPECT_TRUE(result.candidate && witness_rebuilds(polytope, x, *result.candidate));
            continue;
          }
          ASSERT_EQ(result.claim.outcome, LPOutcome::infeasible) << result.message;
          const evidence::FarkasCertificate* certificate = certificate_of(result);
          ASSERT_NE(certificate, nullptr) << result.message;
          EXPECT_TRUE(
              std::holds_alternative<evidence::FarkasCertificate>(lp::check_farkas_certificate(program, *certificate)));
          ++(steps.refinement ? decided_with_refinement : decided_by_basis);
        }
      }
    }
    std::printf("[ %s ] of %zu nonmembers one ulp out, %zu decided by GLPK's basis, %zu with refinement\n",
                test_support::name_of(kind), outside, decided_by_basis, decided_with_refinement);
    EXPECT_GT(decided_with_refinement, decided_by_basis);
    EXPECT_GE(static_cast<double>(decided_with_refinement), 0.95 * static_cast<double>(outside));
  }
}

lp::LinearProgram program_of(lp::LinearProgramDefinition definition) {
  definition.problem_id = "p";
  definition.program_id = "q";
  lp::LinearProgramOrDiagnostics built = lp::build_linear_program(definition);
  EXPECT_TRUE(std::holds_alternative<lp::LinearProgram>(built));
  return std::get<lp::LinearProgram>(std::move(built));
}

numeric::CsrMatrix csr(std::size_t rows, std::size_t cols, std::vector<std::size_t> offsets,
                       std::vector<std::size_t> indices, std::vector<double> values) {
  return numeric::CsrMatrix{rows, cols, std::move(offsets), std::move(indices), std::move(values)};
}

// General programs: every kind of endpoint reaches the Farkas system, an objective is minimised, the empty
// program is solved, and a point out of binary64 range is never handed out as a candidate.
TEST(GlpkLPMethod, GeneralPrograms) {
  struct Case {
    const char* name;
    lp::LinearProgramDefinition definition;
    LPOutcome outcome;
    std::optional<std::vector<double>> candidate;
  };
  const std::optional<double> none;
  const Case cases[] = {
      {"the empty program", {"", "", {}, 0.0, csr(0, 0, {0}, {}, {}), {}, {}}, LPOutcome::solved,
       std::vector<double>{}},
      {"x ≥ 1 as a row against x ≤ 0",
       {"", "", {0.0}, 0.0, csr(1, 1, {0, 1}, {0}, {1.0}), {{none, 0.0}}, {{1.0, none}}},
       LPOutcome::infeasible,
       std::nullopt},
      {"x + y ≤ 1 against x ≥ 1 and y ≥ 0.5",
       {"", "", {0.0, 0.0}, 0.0, csr(1, 2, {0, 2}, {0, 1}, {1.0, 1.0}), {{1.0, 3.0}, {0.5, none}}, {{none, 1.0}}},
       LPOutcome::infeasible,
       std::nullopt},
      {"a row of no entries that must reach 1", {"", "", {0.0}, 0.0, csr(1, 1, {0, 0}, {}, {}), {{none, none}},
                                                  {{1.0, 2.0}}},
       LPOutcome::infeasible,
       std::nullopt},
      {"minimise x − y on a box, one row",
       {"", "", {1.0, -1.0}, 5.0, csr(1, 2, {0, 2}, {0, 1}, {1.0, 1.0}), {{-1.0, 1.0}, {-2.0, 2.0}}, {{none, 1.5}}},
       LPOutcome::solved,
       std::vector<double>{-1.0, 2.0}},
      {"a feasible point beyond binary64 range comes without a candidate",
       {"", "", {0.0}, 0.0, csr(1, 1, {0, 1}, {0}, {1e-300}), {{none, none}}, {{1e300, 1e300}}},
       LPOutcome::solved,
       std::nullopt},
      {"minimise −x with x free above", {"", "", {-1.0}, 0.0, csr(0, 1, {0}, {}, {}), {{0.0, none}}, {}},
       LPOutcome::unbounded,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lp::LinearProgram program = program_of(c.definition);
    const lp::LPResult result = query(program);
    EXPECT_EQ(result.termination, Termination::completed);
    EXPECT_EQ(result.claim.outcome, c.outcome) << result.message;
    EXPECT_THAT(lp::check_lp_result(result, program, 0), testing::IsEmpty());
    EXPECT_EQ(result.candidate, c.candidate);
    if (c.outcome == LPOutcome::infeasible) {
      EXPECT_NE(certificate_of(result), nullptr) << result.message;
    }
  }
}

// Programs found by fuzzing: one on which GLPK's simplex ran on forever (rows spanning 24 orders of
// magnitude, no deadline), one on which its dual simplex failed an internal assertion and a later solve
// crashed. GLPK's runs are bounded and only its primal simplex is used; the exact search decides both.
TEST(GlpkLPMethod, ProgramsOnWhichGlpkDoesNotSettleAreDecidedExactly) {
  const std::optional<double> none;
  const double big = -5.175391692145515e+245;
  const lp::LinearProgramDefinition definitions[] = {
      {"", "", {0.0, 0.0, 0.0}, 0.0,
       csr(3, 3, {0, 2, 4, 7}, {0, 1, 1, 2, 0, 1, 2},
           {2.7609732321492927e+24, 2.417854569006258e+24, 6.0, 6.0, 6.0, 6.0, 6.0}),
       {{2.5, 6.0}, {2.5, none}, {none, none}}, {{-6.5, -6.5}, {6.0, 6.0}, {6.0, 6.0}}},
      {"", "", {0.0, 0.0, 0.0, 0.0}, 0.0,
       csr(4, 4, {0, 1, 4, 7, 10}, {2, 0, 2, 3, 0, 1, 2, 1, 2, 3},
           {8.0, 7.0, -8.0, big, big, big, 1.494471743079691e+158, big, big, 1.494471743079691e+158}),
       {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {8.2890456e-317, 8.2890456e-317}},
       {{none, none}, {none, big}, {0.0, 0.0}, {none, 0.0}}},
  };
  for (const lp::LinearProgramDefinition& definition : definitions) {
    const lp::LinearProgram program = program_of(definition);
    const lp::LPResult result = query(program);
    EXPECT_EQ(result.termination, Termination::completed);
    EXPECT_EQ(result.claim.outcome, LPOutcome::infeasible) << result.message;
    EXPECT_THAT(lp::check_lp_result(result, program, 0), testing::IsEmpty());
  }
}

// A program found by fuzzing on which GLPK's primal simplex fails an internal assertion and reports it on the
// terminal: the method still answers (the exact search decides) and writes nothing to stdout or stderr.
TEST(GlpkLPMethod, WritesNothingToTheTerminalWhenGlpkFails) {
  const std::optional<double> none;
  const lp::LinearProgram program = program_of(
      {"", "", {0.0, 0.0, 0.0}, 0.0,
       csr(4, 3, {0, 1, 3, 5, 8}, {2, 1, 2, 0, 2, 0, 1, 2},
           {-4.0, -4.0, -4.0, -1.5969505212152643e+178, -4.0, -8.0, -8.0, -8.0}),
       {{none, none}, {none, none}, {none, none}}, {{-7.0, -4.0}, {-3.0, 4.0}, {0.0, 1.299520702784e-312}, {none, none}}});
  std::fflush(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const lp::LPResult result = query(program);
  std::fflush(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(result.termination, Termination::completed);
  EXPECT_THAT(lp::check_lp_result(result, program, 0), testing::IsEmpty());
}

// A stop requested, or a deadline passed, before the solve answers with the stop terminations and an
// undetermined outcome, and the library accepts the answer as a well-formed result.
TEST(GlpkLPMethod, StopsObservedBeforeTheSolve) {
  const VPolytope polytope{{{0.0}, {1.0}}, {}, 1};
  const lp::LinearProgram program = test_support::membership_program(polytope, {0.5});
  std::stop_source source;
  source.request_stop();
  RunControl stopped;
  stopped.stop = source.get_token();
  RunControl late;
  late.deadline = Clock::now() - std::chrono::seconds(1);
  for (const auto& [control, termination] : {std::pair{stopped, Termination::cancelled},
                                             std::pair{late, Termination::resource_limit}}) {
    const lp::LPResult result = query(program, control);
    EXPECT_EQ(result.termination, termination);
    EXPECT_EQ(result.claim.outcome, LPOutcome::undetermined);
    EXPECT_FALSE(result.candidate);
    EXPECT_THAT(lp::check_lp_result(result, program, 0), testing::IsEmpty());
  }
}

// A program far larger than the solver can finish within a deadline of one millisecond.
lp::LinearProgram long_program() {
  std::mt19937_64 rng(20261221);
  const VPolytope polytope = test_support::random_polytope(Coordinates::binary64, 8, 200000, 0, rng);
  return test_support::membership_program(polytope, std::vector<double>(8, 0.0));
}

// The deadline reaches the solver: a solve that cannot finish in time ends with resource_limit.
TEST(GlpkLPMethod, DeadlineEndsALongSolve) {
  const lp::LinearProgram program = long_program();
  RunControl control;
  control.deadline = Clock::now() + std::chrono::milliseconds(1);
  const lp::LPResult result = query(program, control);
  EXPECT_EQ(result.termination, Termination::resource_limit);
  EXPECT_EQ(result.claim.outcome, LPOutcome::undetermined);
}

// A stop requested from another thread while the solver runs ends the solve with cancelled.
TEST(GlpkLPMethod, StopFromAnotherThreadEndsASolve) {
  const lp::LinearProgram program = long_program();
  std::stop_source source;
  RunControl control;
  control.stop = source.get_token();
  std::thread stopper([&source] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    source.request_stop();
  });
  const lp::LPResult result = query(program, control);
  stopper.join();
  EXPECT_EQ(result.termination, Termination::cancelled);
  EXPECT_EQ(result.claim.outcome, LPOutcome::undetermined);
}

// The observations of the run control in the exact phases of one query, with the steps given.
std::uint64_t exact_observations(const lp::LinearProgram& program, detail::MethodSteps steps) {
  detail::ExactWork work;
  static_cast<void>(detail::solve_program(program, work, steps));
  return work.observations;
}

// A stop (and a deadline reached) injected at every observation of the exact phases — the exact basis
// solve of a basis large enough to be lifted p-adically, the refinement rounds and the exact search — ends
// the query there with that termination and an undetermined outcome that the library accepts as a
// well-formed result. The nonmember is the first of a fixed draw whose refinement and exact search each
// observe the run control beyond the phases before them.
TEST(GlpkLPMethod, StopsAndDeadlinesReachEveryExactPhase) {
  std::mt19937_64 rng(20270104);
  const VPolytope large = test_support::random_polytope(Coordinates::binary64, 20, 30, 0, rng);
  std::vector<lp::LinearProgram> programs{
      test_support::membership_program(large, test_support::centroid(large))};
  for (int draw = 0; programs.size() == 1; ++draw) {
    ASSERT_LT(draw, 200) << "no nonmember of the draw reaches the exact search";
    const VPolytope polytope = test_support::random_polytope(Coordinates::binary64, 3, 6, 0, rng);
    const std::vector<double> x = test_support::one_ulp_away(polytope.vertices[0], test_support::centroid(polytope));
    if (test_support::exact_member(polytope, x)) continue;
    const lp::LinearProgram program = test_support::membership_program(polytope, x);
    const std::uint64_t basis_only = exact_observations(program, {false, false});
    const std::uint64_t refined = exact_observations(program, {true, false});
    if (basis_only < refined && refined < exact_observations(program, {true, true})) programs.push_back(program);
  }
  for (const lp::LinearProgram& program : programs) {
    const std::uint64_t observations = exact_observations(program, {});
    ASSERT_GT(observations, 2U);
    for (std::uint64_t at = 1; at <= observations; ++at) {
      SCOPED_TRACE("observation " + std::to_string(at) + " of " + std::to_string(observations));
      detail::ExactWork work;
      work.injected = detail::InjectedStop{at, at % 2 == 0 ? Termination::cancelled : Termination::resource_limit};
      LPQueryResult out = detail::solve_program(program, work, {});
      const auto* result = std::get_if<lp::LPResult>(&out);
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->termination, work.injected->termination);
      EXPECT_EQ(result->claim.outcome, LPOutcome::undetermined);
      EXPECT_FALSE(result->candidate);
      EXPECT_THAT(lp::check_lp_result(*result, program, 0), testing::IsEmpty());
    }
  }
}

// A query whose exact work passes the method's bound ends as unsupported, saying so, rather than running on.
TEST(GlpkLPMethod, ExactWorkPastTheBoundIsRefused) {
  std::mt19937_64 rng(20270104);
  const VPolytope polytope = test_support::random_polytope(Coordinates::binary64, 20, 30, 0, rng);
  const lp::LinearProgram program = test_support::membership_program(polytope, test_support::centroid(polytope));
  detail::ExactWork work;
  work.bound = 1000.0;
  LPQueryResult out = detail::solve_program(program, work, {});
  const auto* diagnostics = std::get_if<std::vector<Diagnostic>>(&out);
  ASSERT_NE(diagnostics, nullptr);
  ASSERT_EQ(diagnostics->size(), 1U);
  EXPECT_EQ(diagnostics->front().severity, Severity::unsupported);
  EXPECT_EQ(diagnostics->front().field, "lp.exact_work");
  EXPECT_EQ(diagnostics->front().message, kExactWorkMessage);
  EXPECT_TRUE(work.exceeded);
}

// The 128-bit combination s = −Aᵀy · 2^-lowest against GMP, at the edges of its range: a sum that ends at
// exactly −2^127 (representable, with no signed negation) is read back exactly, one that would reach +2^127
// is refused, and a scaled coefficient or a multiplier past 64 bits is refused.
TEST(GlpkLPMethod, SmallCombinationAtTheEdgesOfItsRange) {
  const auto oracle = [](const numeric::CsrMatrix& a, const std::vector<mpz_class>& y, long lowest) {
    std::vector<mpq_class> s(a.cols);
    for (std::size_t i = 0; i < a.rows; ++i) {
      for (std::size_t k = a.offsets[i]; k < a.offsets[i + 1]; ++k) s[a.indices[k]] -= mpq_class(a.values[k]) * y[i];
    }
    for (mpq_class& v : s) {
      if (lowest < 0) mpq_mul_2exp(v.get_mpq_t(), v.get_mpq_t(), static_cast<mp_bitcnt_t>(-lowest));
    }
    return s;
  };
  const auto column_of = [](std::size_t rows, double value) {
    std::vector<std::size_t> offsets(rows + 1);
    for (std::size_t i = 0; i <= rows; ++i) offsets[i] = i;
    return csr(rows, 1, std::move(offsets), std::vector<std::size_t>(rows, 0), std::vector<double>(rows, value));
  };
  const mpz_class two62 = mpz_class(1) << 62;
  struct Case {
    const char* name;
    numeric::CsrMatrix a;
    std::vector<mpz_class> y;
    long lowest;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"sum ends at -2^127", column_of(16, 0x1p61), std::vector<mpz_class>(16, two62), 0, true},
      {"sum would reach +2^127", column_of(16, 0x1p61), std::vector<mpz_class>(16, -two62), 0, false},
      {"mixed signs and places",
       csr(2, 3, {0, 2, 3}, {0, 2, 1}, {-0x1.8p-3, 0x1.01p10, 0x1p-40}),
       {mpz_class(-12345), mpz_class("9007199254740993")}, -40, true},
      {"scaled coefficient past 62 bits", column_of(1, 0x1p62), {mpz_class(1)}, 0, false},
      {"multiplier past 64 bits", column_of(1, 1.0), {mpz_class(1) << 64}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<mpz_class> s(c.a.cols, mpz_class(7));
    ASSERT_EQ(detail::small_combination(c.a, c.y, c.lowest, s), c.fits);
    if (!c.fits) {
      EXPECT_EQ(s, std::vector<mpz_class>(c.a.cols, mpz_class(7))) << "refused: s stays untouched";
      continue;
    }
    const std::vector<mpq_class> expected = oracle(c.a, c.y, c.lowest);
    for (std::size_t j = 0; j < c.a.cols; ++j) EXPECT_EQ(mpq_class(s[j]), expected[j]) << "column " << j;
  }
}

// The capability callback offers an LP result for programs that fit GLPK's indices.
TEST(GlpkLPMethod, RegistrationOffersAnLPResult) {
  const registry::Registration<registry::LPPort> registration = glpk_lp_registration();
  EXPECT_EQ(registration.method_id, "qel.solvers.glpk");
  EXPECT_FALSE(registration.basis_factory);
  const lp::LinearProgram program = test_support::membership_program(VPolytope{{{1.0}}, {}, 1}, {1.0});
  const registry::CapabilityAnswer answer = registration.capability(program, registry::Requirements{});
  ASSERT_TRUE(std::holds_alternative<registry::Offer>(answer));
  EXPECT_EQ(std::get<registry::Offer>(answer).output, lp_result_output());
}

}  // namespace
}  // namespace qel::solvers
