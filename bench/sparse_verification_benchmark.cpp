// A banded system stored as CSR (n = 20,000 states, three nonzeros a row in A, one input, horizon 50) beside a
// dense one (n = 2,000, every coefficient of A nonzero) over the same horizon, split into the two costs of a
// problem: its canonical identity (computed once, at publication) and the verification of one plan.
//
// - `identity/banded_20000` and `identity/dense_2000`: the problem identity; its stream expands A to n × n
//   values whatever the storage, so compare `bytes_per_second` with `sha256_alone` (OpenSSL over a buffer).
// - `verify/banded_20000` and `verify/dense_2000`: one verification of a plan that follows the dynamics
//   exactly, with a fresh report, and `…_reused` with one report refilled; `per_product` is the time per
//   multiplied coefficient (the stored entries of A and B, every stage), `per_residual` the time per recorded
//   residual.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "qel/problem/identity.h"
#include "qel/problem/publication.h"
#include "qel/verification/trajectory.h"

namespace {

using namespace qel;

constexpr std::size_t kHorizon = 50;

struct Case {
  problem::ProblemDefinition definition;
  problem::ResolvedProblem problem;
  verification::TrajectoryWitness witness;
  std::uint64_t products_per_call = 0;
  std::uint64_t residuals_per_call = 0;
};

// x[k+1] = A x[k] + b u[k] with A banded (a_ii = 0.5, a_i,i±1 = 0.25) as CSR, or A dense (every a_ij = 1 / n²
// plus 0.25 on the diagonal); b is one dense column of 1.0. The plan is the exact trajectory from x0 = 1
// under u = 0.5 and the objective is the sum of the last state.
Case make_case(std::size_t n, bool banded) {
  auto system = std::make_shared<model::SystemModel>();
  system->state_dimension = n;
  system->input_dimension = 1;
  // Filled member by member: from a braced temporary GCC 12 at -O3 takes its members for maybe uninitialized.
  model::DynamicsCoefficients record;
  record.b = {n, 1, std::vector<double>(n, 1.0)};
  record.e = {n, 0, {}};
  record.offset.assign(n, 0.0);
  std::uint64_t nonzeros = 0;
  if (banded) {
    numeric::CsrMatrix a{n, n, {0}, {}, {}};
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i == 0 ? 0 : i - 1; j <= i + 1 && j < n; ++j) {
        a.indices.push_back(j);
        a.values.push_back(i == j ? 0.5 : 0.25);
      }
      a.offsets.push_back(a.values.size());
    }
    nonzeros = a.values.size();
    record.sparse.a = std::move(a);
  } else {
    const double small = 1.0 / static_cast<double>(n * n);
    record.a = {n, n, std::vector<double>(n * n, small)};
    for (std::size_t i = 0; i < n; ++i) record.a.values[i * n + i] += 0.25;
    nonzeros = n * n;
  }
  const auto a_times = [&](const std::vector<double>& x) {
    std::vector<double> next(n, 0.0);
    if (const auto& a = record.sparse.a) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = a->offsets[i]; k < a->offsets[i + 1]; ++k) next[i] += a->values[k] * x[a->indices[k]];
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) next[i] += record.a.values[i * n + j] * x[j];
      }
    }
    return next;
  };
  system->dynamics = record;

  problem::ProblemDefinition d;
  d.name = banded ? "banded" : "dense";
  d.model = system;
  for (std::size_t k = 0; k <= kHorizon; ++k) d.state_times.push_back(static_cast<double>(k));
  d.initial = problem::KnownInitial{std::vector<double>(n, 1.0)};
  d.controls = problem::ContinuousControls{std::vector<problem::StageDomain>(kHorizon, problem::UnconstrainedDomain{1})};
  d.states = std::vector<problem::StageDomain>(kHorizon + 1, problem::UnconstrainedDomain{n});
  d.objective = optimization::LinearObjective{std::vector<double>(n, 1.0), 0.0};
  problem::PublicationResult published =
      problem::publish(d, {problem::UncertaintyStructure::stage_product, {evidence::Assurance::numerical, 1e-8, 1e-8}, {}});
  auto* resolved = std::get_if<problem::ResolvedProblem>(&published);
  if (resolved == nullptr) throw std::runtime_error("benchmark problem refused");

  std::vector<std::vector<double>> states{std::vector<double>(n, 1.0)};
  std::vector<std::vector<double>> controls;
  for (std::size_t k = 0; k < kHorizon; ++k) {
    std::vector<double> next = a_times(states.back());
    for (double& v : next) v += 0.5;
    states.push_back(std::move(next));
    controls.push_back({0.5});
  }
  double objective = 0.0;
  for (const double v : states.back()) objective += v;
  verification::TrajectoryWitness witness{(*resolved)->identity(), std::move(states), std::move(controls), objective};
  return {std::move(d), *resolved, std::move(witness), kHorizon * (nonzeros + n), n + kHorizon * n + 1};
}

const Case& banded_case() {
  static const Case c = make_case(20000, true);
  return c;
}

const Case& dense_case() {
  static const Case c = make_case(2000, false);
  return c;
}

std::uint64_t identity_bytes(std::size_t n) {
  // Header, dimensions, times, the dynamics record (A, B, E, offset), the rest of the stream is small; the
  // benchmark reports bytes for A alone plus B, which is all but a few hundred bytes of the stream.
  return static_cast<std::uint64_t>(8 * (n * n + n));
}

void identity(benchmark::State& state, const Case& (*make)()) {
  const Case& c = make();
  for (auto _ : state) {
    auto text = problem::problem_identity(c.definition, {});
    if (!std::holds_alternative<std::string>(text)) {
      state.SkipWithError("identity limit");
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  const std::size_t n = c.definition.model->state_dimension;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * identity_bytes(n)));
}

// A fresh report per call (`verify_trajectory`), or one report refilled call after call
// (`verify_trajectory_into`, filled once before timing starts).
void verify(benchmark::State& state, const Case& (*make)(), bool reuse) {
  const Case& c = make();
  RunControl control;
  control.absolute_tolerance = 1e-9;
  control.relative_tolerance = 1e-9;
  // The banded plan records 1,020,001 residuals, past the default limit of 10^6.
  verification::TrajectoryVerificationRequest request(c.witness);
  request.residual_limit = 2 * c.residuals_per_call;
  verification::TrajectoryVerificationReport kept;
  if (reuse) verification::verify_trajectory_into(kept, c.problem, request, control);
  for (auto _ : state) {
    verification::TrajectoryVerificationReport fresh;
    if (reuse) {
      verification::verify_trajectory_into(kept, c.problem, request, control);
    } else {
      fresh = verification::verify_trajectory(c.problem, request, control);
    }
    const verification::TrajectoryVerificationReport& report = reuse ? kept : fresh;
    if (report.feasibility != CheckStatus::numerical_pass || report.residuals.size() != c.residuals_per_call) {
      state.SkipWithError("the plan did not verify");
      break;
    }
    benchmark::DoNotOptimize(report);
  }
  using benchmark::Counter;
  state.counters["per_product"] = Counter(static_cast<double>(c.products_per_call),
                                          Counter::kIsIterationInvariantRate | Counter::kInvert);
  state.counters["per_residual"] = Counter(static_cast<double>(c.residuals_per_call),
                                           Counter::kIsIterationInvariantRate | Counter::kInvert);
}

void sha256_alone(benchmark::State& state) {
  const std::vector<std::uint8_t> buffer(std::size_t{64} << 20, 0x5a);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_Digest(buffer.data(), buffer.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
      state.SkipWithError("SHA-256 failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

BENCHMARK_CAPTURE(identity, banded_20000, &banded_case)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(identity, dense_2000, &dense_case)->Unit(benchmark::kMillisecond);
BENCHMARK(sha256_alone)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(verify, banded_20000, &banded_case, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(verify, dense_2000, &dense_case, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(verify, banded_20000_reused, &banded_case, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(verify, dense_2000_reused, &dense_case, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
