// Measures the GLPK-backed LP method on V-membership programs: the time of one membership decision of a
// 20-vertex polytope in dimension 6, split into GLPK's simplex, the exact re-evaluation of its basis and the
// library's check of the answer; and the share of random nonmembers decided with an exact binary64 Farkas
// certificate that the library's check accepts, for each kind of coordinates.
//
// Run pinned to one core, e.g. `taskset -c 3 build/dev/qel_lp_method_benchmark`.
#include <benchmark/benchmark.h>

#include <glpk.h>

#include <cstddef>
#include <memory>
#include <random>
#include <variant>
#include <vector>

#include "qel/lp/farkas_certificate.h"
#include "qel/lp/lp_result.h"
#include "qel/solvers/exact_basis.h"
#include "qel/solvers/glpk_lp_method.h"
#include "qel/solvers/membership_test_support.h"

namespace {

using namespace qel;
namespace ts = qel::solvers::test_support;

constexpr std::size_t kDimension = 6;
constexpr std::size_t kVertices = 20;

// A 20-vertex polytope in dimension 6 and a point inside it (a convex combination of three vertices) or
// outside it (one ulp beyond a vertex, away from the centroid, or far away), as the oracle decides.
struct Decision {
  ts::VPolytope polytope;
  std::vector<double> x;
  lp::LinearProgram program;
};

Decision decision(bool inside) {
  std::mt19937_64 rng(20261221);
  for (;;) {
    ts::VPolytope polytope = ts::random_polytope(ts::Coordinates::short_mantissa, kDimension, kVertices, 0, rng);
    std::vector<double> x = inside ? ts::exact_midpoint(polytope.vertices[0], polytope.vertices[1])
                                   : ts::one_ulp_away(polytope.vertices[0], ts::centroid(polytope));
    if (ts::exact_member(polytope, x) != inside) continue;
    lp::LinearProgram program = ts::membership_program(polytope, x);
    return {std::move(polytope), std::move(x), std::move(program)};
  }
}

lp::LPResult query(const std::shared_ptr<const lp::LinearProgram>& shared, LPWorkspace& workspace) {
  LPQueryResult out;
  workspace.query(out, shared, RunControl{});
  return std::get<lp::LPResult>(std::move(out));
}

// The whole answer of the method: GLPK's simplex and the exact evaluation of its basis (and, outside, of
// the Farkas system, with the certificate's own exact check).
void BM_MethodQuery(benchmark::State& state) {
  const Decision d = decision(state.range(0) != 0);
  const auto shared = std::make_shared<const lp::LinearProgram>(d.program);
  const auto registration = solvers::glpk_lp_registration();
  for (auto _ : state) {
    std::unique_ptr<LPWorkspace> workspace = registration.factory(d.program);
    benchmark::DoNotOptimize(query(shared, *workspace));
  }
}
BENCHMARK(BM_MethodQuery)->ArgName("inside")->Arg(1)->Arg(0);

// The library's check of the answer (for an infeasible claim, this includes the exact certificate check).
void BM_CheckLPResult(benchmark::State& state) {
  const Decision d = decision(state.range(0) != 0);
  const auto shared = std::make_shared<const lp::LinearProgram>(d.program);
  const auto registration = solvers::glpk_lp_registration();
  std::unique_ptr<LPWorkspace> workspace = registration.factory(d.program);
  const lp::LPResult result = query(shared, *workspace);
  for (auto _ : state) benchmark::DoNotOptimize(lp::check_lp_result(result, d.program, 0));
}
BENCHMARK(BM_CheckLPResult)->ArgName("inside")->Arg(1)->Arg(0);

// GLPK's simplex alone on the membership program of an inside point, loading included.
glp_prob* load(const lp::LinearProgram& program) {
  const auto& csr = std::get<numeric::CsrMatrix>(program.constraints().storage());
  glp_term_out(GLP_OFF);
  glp_prob* p = glp_create_prob();
  glp_add_rows(p, static_cast<int>(csr.rows));
  glp_add_cols(p, static_cast<int>(csr.cols));
  for (std::size_t i = 0; i < csr.rows; ++i) {
    const double t = *program.rows()[i].lower;
    glp_set_row_bnds(p, static_cast<int>(i + 1), GLP_FX, t, t);
    std::vector<int> indices{0};
    std::vector<double> values{0.0};
    for (std::size_t k = csr.offsets[i]; k < csr.offsets[i + 1]; ++k) {
      indices.push_back(static_cast<int>(csr.indices[k] + 1));
      values.push_back(csr.values[k]);
    }
    glp_set_mat_row(p, static_cast<int>(i + 1), static_cast<int>(indices.size() - 1), indices.data(), values.data());
  }
  for (std::size_t j = 0; j < csr.cols; ++j) glp_set_col_bnds(p, static_cast<int>(j + 1), GLP_LO, 0.0, 0.0);
  return p;
}

void BM_GlpkSimplexOnly(benchmark::State& state) {
  const Decision d = decision(true);
  glp_smcp parameters;
  glp_init_smcp(&parameters);
  parameters.msg_lev = GLP_MSG_OFF;
  parameters.meth = GLP_DUALP;  // as the method runs it
  for (auto _ : state) {
    glp_prob* p = load(d.program);
    benchmark::DoNotOptimize(glp_simplex(p, &parameters));
    glp_delete_prob(p);
  }
}
BENCHMARK(BM_GlpkSimplexOnly);

// The exact rational evaluation of GLPK's final basis for the inside point.
void BM_ExactBasisOnly(benchmark::State& state) {
  const Decision d = decision(true);
  glp_prob* p = load(d.program);
  glp_smcp parameters;
  glp_init_smcp(&parameters);
  parameters.msg_lev = GLP_MSG_OFF;
  parameters.meth = GLP_DUALP;  // as the method runs it
  glp_simplex(p, &parameters);
  const auto& csr = std::get<numeric::CsrMatrix>(d.program.constraints().storage());
  solvers::detail::LinearForm form{csr.rows,
                                   csr.cols,
                                   csr.offsets,
                                   csr.indices,
                                   csr.values,
                                   {d.program.rows().begin(), d.program.rows().end()},
                                   {d.program.variables().begin(), d.program.variables().end()},
                                   std::vector<double>(csr.cols, 0.0)};
  const auto status = [](int s) {
    switch (s) {
      case GLP_BS: return solvers::detail::BasisStatus::basic;
      case GLP_NL: return solvers::detail::BasisStatus::at_lower;
      case GLP_NU: return solvers::detail::BasisStatus::at_upper;
      case GLP_NF: return solvers::detail::BasisStatus::free_at_zero;
      default: return solvers::detail::BasisStatus::fixed;
    }
  };
  std::vector<solvers::detail::BasisStatus> rows(csr.rows);
  std::vector<solvers::detail::BasisStatus> cols(csr.cols);
  for (std::size_t i = 0; i < csr.rows; ++i) rows[i] = status(glp_get_row_stat(p, static_cast<int>(i + 1)));
  for (std::size_t j = 0; j < csr.cols; ++j) cols[j] = status(glp_get_col_stat(p, static_cast<int>(j + 1)));
  glp_delete_prob(p);
  if (!solvers::detail::exact_basic_solution(form, rows, cols)) state.SkipWithError("the basis does not hold");
  for (auto _ : state) benchmark::DoNotOptimize(solvers::detail::exact_basic_solution(form, rows, cols));
}
BENCHMARK(BM_ExactBasisOnly);

// Of 10^4 random nonmembers (one ulp beyond a vertex or an edge midpoint, away from the centroid, or a random
// point of a box twice the polytope's size), against random polytopes of dimension 1 to 8 with up to
// dimension + 8 vertices, the share answered infeasible with an accepted binary64 certificate.
void BM_DecidedShareOfNonmembers(benchmark::State& state) {
  const auto kind = static_cast<ts::Coordinates>(state.range(0));
  const auto registration = solvers::glpk_lp_registration();
  std::size_t decided = 0;
  std::size_t total = 0;
  for (auto _ : state) {
    std::mt19937_64 rng(7);
    decided = 0;
    total = 0;
    while (total < 10000) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 8)(rng);
      const std::size_t p = std::uniform_int_distribution<std::size_t>(1, n + 8)(rng);
      const ts::VPolytope polytope = ts::random_polytope(kind, n, p, 0, rng);
      const std::vector<double> center = ts::centroid(polytope);
      std::vector<double> box(n);
      for (double& c : box) c = 2.0 * ts::draw(kind, rng);
      for (const std::vector<double>& x :
           {ts::one_ulp_away(polytope.vertices[0], center),
            ts::one_ulp_away(ts::exact_midpoint(polytope.vertices[0], polytope.vertices[p - 1]), center), box}) {
        if (total == 10000 || ts::exact_member(polytope, x)) continue;
        ++total;
        const lp::LinearProgram program = ts::membership_program(polytope, x);
        std::unique_ptr<LPWorkspace> workspace = registration.factory(program);
        const lp::LPResult result = query(std::make_shared<const lp::LinearProgram>(program), *workspace);
        const auto* certificate = std::get_if<evidence::FarkasCertificate>(&result.claim.support);
        if (result.claim.outcome == lp::LPOutcome::infeasible && certificate != nullptr &&
            std::holds_alternative<evidence::FarkasCertificate>(lp::check_farkas_certificate(program, *certificate))) {
          ++decided;
        }
      }
    }
  }
  state.counters["nonmembers"] = static_cast<double>(total);
  state.counters["decided"] = static_cast<double>(decided);
  state.counters["decided_share"] = static_cast<double>(decided) / static_cast<double>(total);
}
BENCHMARK(BM_DecidedShareOfNonmembers)
    ->ArgName("coordinates")
    ->Arg(static_cast<int>(ts::Coordinates::integer))
    ->Arg(static_cast<int>(ts::Coordinates::short_mantissa))
    ->Arg(static_cast<int>(ts::Coordinates::binary64))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
