// Measures the quadratic decision of objectives: matrices the eigenvalues accept alone, beside exactly
// semidefinite singular matrices of the same size that they refuse and the exact step then accepts.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <stdexcept>
#include <variant>
#include <vector>

#include "qel/optimization/objective.h"

namespace {

using namespace qel;

numeric::Matrix square(std::size_t n, std::vector<double> values) {
  return std::get<numeric::Matrix>(numeric::make_dense_matrix(numeric::AuthoredDenseMatrix{n, n, std::move(values)}));
}

// diag(1, 2, …, n): accepted by the eigenvalues.
numeric::Matrix diagonal(std::size_t n) {
  std::vector<double> values(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) values[i * n + i] = 1.0 + static_cast<double>(i);
  return square(n, std::move(values));
}

// The square of a sum of n variables: exactly semidefinite of rank 1.
numeric::Matrix ones(std::size_t n) { return square(n, std::vector<double>(n * n, 1.0)); }

void decide(benchmark::State& state, const numeric::Matrix& q, bool exact) {
  const auto first = optimization::check_quadratic(q, 0.0, 0.0);
  const auto* evidence = std::get_if<optimization::QuadraticEvidence>(&first);
  if (evidence == nullptr || evidence->exact_psd.has_value() != exact) {
    state.SkipWithError("the matrix is not decided the way this benchmark measures");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(optimization::check_quadratic(q, 0.0, 0.0));
  }
}

void BM_EigenvaluesAccept(benchmark::State& state) {
  decide(state, diagonal(static_cast<std::size_t>(state.range(0))), false);
}

void BM_ExactStepAccepts(benchmark::State& state) {
  decide(state, ones(static_cast<std::size_t>(state.range(0))), true);
}

BENCHMARK(BM_EigenvaluesAccept)->Arg(3)->Arg(7)->Arg(16)->Arg(32);
BENCHMARK(BM_ExactStepAccepts)->Arg(3)->Arg(7)->Arg(16)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
