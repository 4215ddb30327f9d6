// Measures the GLPK-backed LP method on V-membership programs: the time of one membership decision of a
// 20-vertex polytope in dimension 6, split into GLPK's simplex, the exact re-evaluation of its basis, the
// exact Farkas candidates of that basis, a refinement round (for a point one ulp outside on which GLPK's
// first basis does not decide) and the library's check of the answer; and the share of random nonmembers
// decided with an exact binary64 Farkas certificate that the library's check accepts, for each kind of
// coordinates; large V-memberships of full-mantissa data (the rounded centroid of up to 600 vertices in
// dimension 500), how soon a stop requested during one is observed, and the table of random nonmembers
// of dimension 1 to 12 decided per class of data, with the time of those left undecided.
//
// Run pinned to one core, e.g. `taskset -c 3 build/release/qel_lp_method_benchmark`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <random>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "qel/lp/farkas_certificate.h"
#include "qel/lp/lp_result.h"
#include "qel/solvers/internal/exact_basis.h"
#include "qel/solvers/internal/glpk_lp_method.h"
#include "qel/solvers/internal/glpk_problem.h"
#include "qel/solvers/internal/glpk_proposal.h"
#include "qel/solvers/membership_test_support.h"

namespace {

using namespace qel;
namespace ts = qel::solvers::test_support;

constexpr std::size_t kDimension = 6;
constexpr std::size_t kVertices = 20;

// A 20-vertex polytope in dimension 6 and a point inside it (the midpoint of two vertices) or outside it
// (one ulp beyond a vertex, away from the centroid), as the oracle decides.
struct Decision {
  ts::VPolytope polytope;
  std::vector<double> x;
  lp::LinearProgram program;
};

bool decided_by(const lp::LinearProgram& program, solvers::detail::MethodSteps steps) {
  LPQueryResult out = solvers::detail::solve_program(program, RunControl{}, steps);
  const auto* result = std::get_if<lp::LPResult>(&out);
  return result != nullptr && result->claim.outcome == lp::LPOutcome::infeasible &&
         std::holds_alternative<evidence::FarkasCertificate>(result->claim.support);
}

// `refined`: the first outside point on which GLPK's first basis does not decide and a refinement round
// does.
Decision decision(bool inside, bool refined = false) {
  std::mt19937_64 rng(20261221);
  for (;;) {
    ts::VPolytope polytope = ts::random_polytope(ts::Coordinates::short_mantissa, kDimension, kVertices, 0, rng);
    std::vector<double> x = inside ? ts::exact_midpoint(polytope.vertices[0], polytope.vertices[1])
                                   : ts::one_ulp_away(polytope.vertices[0], ts::centroid(polytope));
    if (ts::exact_member(polytope, x) != inside) continue;
    lp::LinearProgram program = ts::membership_program(polytope, x);
    if (refined && (decided_by(program, {false, false}) || !decided_by(program, {true, false}))) continue;
    return {std::move(polytope), std::move(x), std::move(program)};
  }
}

lp::LPResult query(const std::shared_ptr<const lp::LinearProgram>& shared, LPWorkspace& workspace) {
  LPQueryResult out;
  workspace.query(out, shared, RunControl{});
  return std::get<lp::LPResult>(std::move(out));
}

// The whole answer of the method: GLPK's simplex and the exact evaluation of its basis (and, outside, the
// exact phase-1 multipliers of that basis, with the certificate's own exact check).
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

// The whole answer for an outside point that needs a refinement round.
void BM_MethodQueryNeedingRefinement(benchmark::State& state) {
  const Decision d = decision(false, true);
  const auto shared = std::make_shared<const lp::LinearProgram>(d.program);
  const auto registration = solvers::glpk_lp_registration();
  for (auto _ : state) {
    std::unique_ptr<LPWorkspace> workspace = registration.factory(d.program);
    benchmark::DoNotOptimize(query(shared, *workspace));
  }
}
BENCHMARK(BM_MethodQueryNeedingRefinement);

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

// The membership program as the method hands it to GLPK and to its exact checks.
solvers::detail::LinearForm form_of(const lp::LinearProgram& program) {
  const auto& csr = std::get<numeric::CsrMatrix>(program.constraints().storage());
  return {csr.rows,
          csr.cols,
          csr.offsets,
          csr.indices,
          csr.values,
          {program.rows().begin(), program.rows().end()},
          {program.variables().begin(), program.variables().end()},
          {program.objective().values().begin(), program.objective().values().end()}};
}

// GLPK's final basis for the membership program, as the method's simplex run leaves it.
struct Basis {
  std::vector<solvers::detail::BasisStatus> rows;
  std::vector<solvers::detail::BasisStatus> cols;
};

Basis final_basis(const solvers::detail::LinearForm& form) {
  solvers::detail::GlpkProblem problem(form);
  static_cast<void>(solvers::detail::run_simplex(problem, RunControl{}));
  auto [rows, cols] = problem.basis();
  return {std::move(rows), std::move(cols)};
}

// GLPK's primal simplex alone, loading included, exactly as the method runs it.
void BM_GlpkSimplexOnly(benchmark::State& state) {
  const Decision d = decision(state.range(0) != 0);
  const solvers::detail::LinearForm form = form_of(d.program);
  for (auto _ : state) {
    solvers::detail::GlpkProblem problem(form);
    benchmark::DoNotOptimize(solvers::detail::run_simplex(problem, RunControl{}));
    benchmark::DoNotOptimize(problem.basis());
  }
}
BENCHMARK(BM_GlpkSimplexOnly)->ArgName("inside")->Arg(1)->Arg(0);

// The exact rational basic solution of GLPK's final basis and its bound check (inside it holds; outside it
// breaks a bound by the ulp).
void BM_ExactBasisOnly(benchmark::State& state) {
  const bool inside = state.range(0) != 0;
  const Decision d = decision(inside);
  const solvers::detail::LinearForm form = form_of(d.program);
  const Basis basis = final_basis(form);
  const auto values = solvers::detail::exact_basis_values(form, basis.rows, basis.cols);
  if (!values || solvers::detail::keeps_bounds(form, *values) != inside) {
    state.SkipWithError("the basis does not decide the point");
  }
  for (auto _ : state) {
    const auto v = solvers::detail::exact_basis_values(form, basis.rows, basis.cols);
    benchmark::DoNotOptimize(solvers::detail::keeps_bounds(form, *v));
  }
}
BENCHMARK(BM_ExactBasisOnly)->ArgName("inside")->Arg(1)->Arg(0);

// Outside: the exact Farkas candidates of GLPK's final basis (the phase-1 multipliers of the full cost and
// of each broken bound), from which the certificate is built.
void BM_PhaseOneCandidatesOnly(benchmark::State& state) {
  const Decision d = decision(false);
  const solvers::detail::LinearForm form = form_of(d.program);
  const Basis basis = final_basis(form);
  const auto values = solvers::detail::exact_basis_values(form, basis.rows, basis.cols);
  if (!values || solvers::detail::phase_one_candidates(form, basis.rows, basis.cols, *values).empty()) {
    state.SkipWithError("the basis breaks no bound");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(solvers::detail::phase_one_candidates(form, basis.rows, basis.cols, *values));
  }
}
BENCHMARK(BM_PhaseOneCandidatesOnly);

// Outside, on the point that needs it: one refinement round from GLPK's first basis (GLPK on the correction
// form warm-started from that basis, the exact evaluation of its final basis on the program's form) and the
// exact Farkas candidates of that basis.
void BM_RefinementOnly(benchmark::State& state) {
  const Decision d = decision(false, true);
  const solvers::detail::LinearForm form = form_of(d.program);
  solvers::detail::ExactWork work;
  const solvers::detail::Proposal first = solvers::detail::propose(form, work);
  for (auto _ : state) {
    const solvers::detail::Proposal next = solvers::detail::refine(form, first, work);
    if (next.values) {
      benchmark::DoNotOptimize(
          solvers::detail::phase_one_candidates(form, next.row_status, next.col_status, *next.values));
    }
  }
}
BENCHMARK(BM_RefinementOnly);

// Outside: the exact phase-1 search the method falls back on when neither GLPK's basis nor the refinement
// decides.
void BM_ExactSearchOnly(benchmark::State& state) {
  const Decision d = decision(false);
  const solvers::detail::LinearForm form = form_of(d.program);
  for (auto _ : state) benchmark::DoNotOptimize(solvers::detail::exact_feasible_point(form, RunControl{}));
}
BENCHMARK(BM_ExactSearchOnly);

// Outside: the library's exact check of the certificate the method returns.
void BM_FarkasCheckOnly(benchmark::State& state) {
  const Decision d = decision(false);
  const auto shared = std::make_shared<const lp::LinearProgram>(d.program);
  std::unique_ptr<LPWorkspace> workspace = solvers::glpk_lp_registration().factory(d.program);
  const lp::LPResult result = query(shared, *workspace);
  const auto* certificate = std::get_if<evidence::FarkasCertificate>(&result.claim.support);
  if (certificate == nullptr) {
    state.SkipWithError("no certificate");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(lp::check_farkas_certificate(d.program, *certificate));
}
BENCHMARK(BM_FarkasCheckOnly);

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

// The rounded centroid of p full-mantissa vertices in dimension n: a member whose exact basis is as large
// as the program, so that the exact re-evaluation of GLPK's basis is the work measured.
lp::LinearProgram large_membership(std::size_t n, std::size_t p) {
  std::mt19937_64 rng(20270104);
  const ts::VPolytope polytope = ts::random_polytope(ts::Coordinates::binary64, n, p, 0, rng);
  return ts::membership_program(polytope, ts::centroid(polytope));
}

void BM_LargeMembership(benchmark::State& state) {
  const lp::LinearProgram program =
      large_membership(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto shared = std::make_shared<const lp::LinearProgram>(program);
  const auto registration = solvers::glpk_lp_registration();
  lp::LPOutcome outcome = lp::LPOutcome::undetermined;
  for (auto _ : state) {
    std::unique_ptr<LPWorkspace> workspace = registration.factory(program);
    outcome = query(shared, *workspace).claim.outcome;
  }
  if (outcome != lp::LPOutcome::solved) state.SkipWithError("the centroid was not decided a member");
}
BENCHMARK(BM_LargeMembership)
    ->ArgNames({"n", "p"})
    ->Args({150, 200})
    ->Args({200, 300})
    ->Args({500, 600})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A stop requested from another thread after `delay` ms of a large membership query: the time from the
// request to the query's return (the latency of the stop), and the query's termination. The delays land in
// GLPK's simplex (the shorter ones) and in the exact basis solve (the longest of each size).
void BM_StopLatency(benchmark::State& state) {
  const lp::LinearProgram program =
      large_membership(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto shared = std::make_shared<const lp::LinearProgram>(program);
  const auto registration = solvers::glpk_lp_registration();
  double worst = 0.0;
  bool cancelled = true;
  for (auto _ : state) {
    std::stop_source source;
    RunControl control;
    control.stop = source.get_token();
    Clock::time_point requested;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(state.range(2)));
      requested = Clock::now();
      source.request_stop();
    });
    std::unique_ptr<LPWorkspace> workspace = registration.factory(program);
    LPQueryResult out;
    workspace->query(out, shared, control);
    const Clock::time_point returned = Clock::now();
    stopper.join();
    const auto* result = std::get_if<lp::LPResult>(&out);
    cancelled = cancelled && result != nullptr && result->termination == Termination::cancelled;
    worst = std::max(worst, std::chrono::duration<double, std::milli>(returned - requested).count());
  }
  state.counters["worst_latency_ms"] = worst;
  state.counters["cancelled"] = cancelled ? 1.0 : 0.0;
}
BENCHMARK(BM_StopLatency)
    ->ArgNames({"n", "p", "delay_ms"})
    ->Args({150, 200, 5})
    ->Args({150, 200, 30})
    ->Args({200, 300, 20})
    ->Args({200, 300, 70})
    ->Args({500, 600, 100})
    ->Args({500, 600, 400})
    ->Args({500, 600, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The table of random nonmembers per class of data: against random polytopes of dimension 1 to 12 with up
// to dimension + 8 vertices (a ray or two in one of four), points one ulp beyond a vertex or an edge
// midpoint away from the centroid, or a random point of a box twice the data's size, kept when the exact
// oracle refuses them. Counters: the share answered infeasible with a certificate the library's exact check
// accepts, and the median and 99th percentile of the query time of those left undecided.
void BM_NonmemberTable(benchmark::State& state) {
  const auto kind = static_cast<ts::Coordinates>(state.range(0));
  constexpr std::size_t kNonmembers = 2000;
  const auto registration = solvers::glpk_lp_registration();
  std::size_t decided = 0;
  std::size_t total = 0;
  // By the vertices beyond a simplex's: p ≤ n + 1, and more.
  std::size_t few_decided = 0;
  std::size_t few = 0;
  std::vector<double> undecided_ms;
  for (auto _ : state) {
    std::mt19937_64 rng(11);
    decided = 0;
    total = 0;
    few_decided = 0;
    few = 0;
    undecided_ms.clear();
    while (total < kNonmembers) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 12)(rng);
      const std::size_t p = std::uniform_int_distribution<std::size_t>(1, n + 8)(rng);
      const std::size_t q = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 1 + rng() % 2 : 0;
      const ts::VPolytope polytope = ts::random_polytope(kind, n, p, q, rng);
      const std::vector<double> center = ts::centroid(polytope);
      std::vector<double> box(n);
      for (double& c : box) c = 2.0 * ts::draw(kind, rng);
      for (const std::vector<double>& x :
           {ts::one_ulp_away(polytope.vertices[0], center),
            ts::one_ulp_away(ts::exact_midpoint(polytope.vertices[0], polytope.vertices[p - 1]), center), box}) {
        if (total == kNonmembers || ts::exact_member(polytope, x)) continue;
        ++total;
        const lp::LinearProgram program = ts::membership_program(polytope, x);
        const auto shared = std::make_shared<const lp::LinearProgram>(program);
        const Clock::time_point start = Clock::now();
        std::unique_ptr<LPWorkspace> workspace = registration.factory(program);
        const lp::LPResult result = query(shared, *workspace);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const auto* certificate = std::get_if<evidence::FarkasCertificate>(&result.claim.support);
        const bool certified =
            result.claim.outcome == lp::LPOutcome::infeasible && certificate != nullptr &&
            std::holds_alternative<evidence::FarkasCertificate>(lp::check_farkas_certificate(program, *certificate));
        if (certified) {
          ++decided;
        } else {
          undecided_ms.push_back(ms);
        }
        if (p <= n + 1) {
          ++few;
          if (certified) ++few_decided;
        }
      }
    }
  }
  std::sort(undecided_ms.begin(), undecided_ms.end());
  const auto quantile = [&](double q) {
    if (undecided_ms.empty()) return 0.0;
    return undecided_ms[static_cast<std::size_t>(q * static_cast<double>(undecided_ms.size() - 1))];
  };
  const auto share = [](std::size_t part, std::size_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
  };
  state.SetLabel(ts::name_of(kind));
  state.counters["nonmembers"] = static_cast<double>(total);
  state.counters["decided_share"] = share(decided, total);
  state.counters["decided_share_p_le_n1"] = share(few_decided, few);
  state.counters["decided_share_p_gt_n1"] = share(decided - few_decided, total - few);
  state.counters["undecided"] = static_cast<double>(undecided_ms.size());
  state.counters["undecided_median_ms"] = quantile(0.5);
  state.counters["undecided_p99_ms"] = quantile(0.99);
}
BENCHMARK(BM_NonmemberTable)
    ->ArgName("coordinates")
    ->DenseRange(static_cast<int>(ts::Coordinates::integer), static_cast<int>(ts::Coordinates::mixed_scales))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
