// Verifying one plan from NumPy arrays through `qel.verify`, against the same verification called from C++:
// horizon 1000, 10 states, 4 inputs, box state and input sets, a linear objective.
//
// Both sides verify the same numbers against the same problem (the benchmark checks that both problems
// have one identity and that both reports verify). The C++ side calls `verify_trajectory` with a request
// built beforehand; the Python side calls `qel.verify` from an embedded interpreter with float64 arrays, so
// it pays everything the binding adds: reading the arrays, the worker thread, the report object. Run
// pinned to one core, the two interleaved, e.g.
//   taskset -c 4 qel_python_verify_benchmark --benchmark_repetitions=20 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "qel/problem/publication.h"
#include "qel/sets/native_set.h"
#include "qel/verification/trajectory.h"

namespace {

namespace py = pybind11;
using namespace qel;

constexpr std::size_t kStates = 10;
constexpr std::size_t kInputs = 4;
constexpr std::size_t kHorizon = 1000;
constexpr double kStateLimit = 100.0;
constexpr double kInputLimit = 1.0;

template <class T, class... Findings>
T take(std::variant<T, Findings...> result) {
  if (auto* value = std::get_if<T>(&result)) {
    return std::move(*value);
  }
  throw std::runtime_error("benchmark problem rejected");
}

// A stable, coupled system and a plan that keeps every bound: inputs swing inside [−1, 1].
struct Data {
  std::vector<double> a;  // row-major n × n
  std::vector<double> b;  // row-major n × m
  std::vector<double> x0;
  std::vector<std::vector<double>> states;
  std::vector<std::vector<double>> controls;
  std::vector<double> c;
  double objective = 0.0;
};

Data make_data() {
  Data data;
  data.a.assign(kStates * kStates, 0.0);
  for (std::size_t i = 0; i < kStates; ++i) {
    data.a[i * kStates + i] = 0.9;
    data.a[i * kStates + (i + 1) % kStates] = 0.05;
  }
  data.b.assign(kStates * kInputs, 0.0);
  for (std::size_t i = 0; i < kStates; ++i) {
    data.b[i * kInputs + i % kInputs] = 0.5;
  }
  data.x0.assign(kStates, 1.0);
  data.states.push_back(data.x0);
  for (std::size_t k = 0; k < kHorizon; ++k) {
    std::vector<double> u(kInputs);
    for (std::size_t j = 0; j < kInputs; ++j) {
      u[j] = static_cast<double>((k * 7 + j * 3) % 21) / 10.0 - 1.0;
    }
    const std::vector<double>& x = data.states.back();
    std::vector<double> next(kStates, 0.0);
    for (std::size_t i = 0; i < kStates; ++i) {
      for (std::size_t j = 0; j < kStates; ++j) next[i] += data.a[i * kStates + j] * x[j];
      for (std::size_t j = 0; j < kInputs; ++j) next[i] += data.b[i * kInputs + j] * u[j];
    }
    data.controls.push_back(std::move(u));
    data.states.push_back(std::move(next));
  }
  data.c.assign(kStates, 1.0);
  for (double v : data.states.back()) data.objective += v;
  return data;
}

// The box rows as qel.Box makes them: per coordinate x_i ≤ limit, then −x_i ≤ limit.
problem::StageDomain box(std::size_t n, double limit) {
  numeric::AuthoredDenseMatrix rows{2 * n, n, std::vector<double>(2 * n * n, 0.0)};
  std::vector<double> rhs(2 * n, limit);
  for (std::size_t i = 0; i < n; ++i) {
    rows.values[(2 * i) * n + i] = 1.0;
    rows.values[(2 * i + 1) * n + i] = -1.0;
  }
  sets::HPolyhedron content{take(numeric::make_dense_matrix(rows)), take(numeric::make_vector(rhs)),
                            take(numeric::make_dense_matrix({0, n, {}})), take(numeric::make_vector({}))};
  return problem::SetDomain{sets::handle(take(sets::make_h_polyhedron({"box", n, {}}, std::move(content))))};
}

problem::ResolvedProblem cpp_problem(const Data& data) {
  auto system = std::make_shared<model::SystemModel>();
  system->state_dimension = kStates;
  system->input_dimension = kInputs;
  // Built in place: from a braced temporary GCC 12 at -O3 takes its members for maybe uninitialized.
  system->dynamics.emplace<model::DynamicsCoefficients>(
      numeric::AuthoredDenseMatrix{kStates, kStates, data.a}, numeric::AuthoredDenseMatrix{kStates, kInputs, data.b},
      numeric::AuthoredDenseMatrix{kStates, 0, {}}, std::vector<double>(kStates, 0.0));
  problem::ProblemDefinition definition;
  definition.model = std::move(system);
  for (std::size_t k = 0; k <= kHorizon; ++k) definition.state_times.push_back(static_cast<double>(k));
  definition.initial = problem::KnownInitial{data.x0};
  definition.controls =
      problem::ContinuousControls{std::vector<problem::StageDomain>(kHorizon, box(kInputs, kInputLimit))};
  definition.states = std::vector<problem::StageDomain>(kHorizon + 1, box(kStates, kStateLimit));
  definition.objective = optimization::LinearObjective{data.c, 0.0};
  const problem::PublicationRequest request{
      problem::UncertaintyStructure::stage_product, {evidence::Assurance::numerical, 1e-8, 1e-8}, {}};
  return take(problem::publish(definition, request));
}

py::array_t<double> to_array(const std::vector<std::vector<double>>& rows, std::size_t cols) {
  py::array_t<double> array({rows.size(), cols});
  auto view = array.mutable_unchecked<2>();
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < cols; ++j) view(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(j)) = rows[i][j];
  return array;
}

py::array_t<double> to_array(const std::vector<double>& values, std::size_t rows, std::size_t cols) {
  py::array_t<double> array({rows, cols});
  std::copy(values.begin(), values.end(), array.mutable_data());
  return array;
}

const Data& data() {
  static const Data instance = make_data();
  return instance;
}

void verify_from_cpp(benchmark::State& state) {
  const problem::ResolvedProblem problem = cpp_problem(data());
  verification::TrajectoryVerificationRequest request;
  request.witness = {problem->identity(), data().states, data().controls, data().objective};
  for (auto _ : state) {
    const RunControl control{std::stop_token{}, std::nullopt, 1e-8, 1e-8};
    verification::TrajectoryVerificationReport report = verification::verify_trajectory(problem, request, control);
    benchmark::DoNotOptimize(report);
    if (report.feasibility != CheckStatus::numerical_pass || report.objective != CheckStatus::numerical_pass) {
      state.SkipWithError("the C++ report does not verify");
      break;
    }
  }
}

// The C++ call on the calling thread with a stop token that can be requested, as the binding's token can be:
// the stop checks then look at the flag the token's stop callback raises.
void verify_from_cpp_with_stop_token(benchmark::State& state) {
  const problem::ResolvedProblem problem = cpp_problem(data());
  verification::TrajectoryVerificationRequest request;
  request.witness = {problem->identity(), data().states, data().controls, data().objective};
  std::stop_source stop;
  for (auto _ : state) {
    const RunControl control{stop.get_token(), std::nullopt, 1e-8, 1e-8};
    verification::TrajectoryVerificationReport report = verification::verify_trajectory(problem, request, control);
    benchmark::DoNotOptimize(report);
    if (report.feasibility != CheckStatus::numerical_pass || report.objective != CheckStatus::numerical_pass) {
      state.SkipWithError("the C++ report does not verify");
      break;
    }
  }
}

// The C++ call as the binding makes it: on a fresh worker thread, with a stop token that can be requested.
void verify_from_cpp_on_worker(benchmark::State& state) {
  const problem::ResolvedProblem problem = cpp_problem(data());
  verification::TrajectoryVerificationRequest request;
  request.witness = {problem->identity(), data().states, data().controls, data().objective};
  for (auto _ : state) {
    std::stop_source stop;
    const RunControl control{stop.get_token(), std::nullopt, 1e-8, 1e-8};
    verification::TrajectoryVerificationReport report;
    std::thread worker([&] { report = verification::verify_trajectory(problem, request, control); });
    worker.join();
    benchmark::DoNotOptimize(report);
    if (report.feasibility != CheckStatus::numerical_pass || report.objective != CheckStatus::numerical_pass) {
      state.SkipWithError("the C++ report does not verify");
      break;
    }
  }
}

void verify_from_numpy(benchmark::State& state) {
  py::module_ qel_module = py::module_::import("qel");
  py::module_ numpy = py::module_::import("numpy");
  const Data& d = data();
  py::object limit_x = numpy.attr("full")(kStates, kStateLimit);
  py::object limit_u = numpy.attr("full")(kInputs, kInputLimit);
  py::object problem = qel_module.attr("Problem")(to_array(d.a, kStates, kStates), to_array(d.b, kStates, kInputs),
                                                  py::arg("initial_state") = d.x0, py::arg("horizon") = kHorizon,
                                                  py::arg("state_set") = qel_module.attr("Box")(-limit_x, limit_x),
                                                  py::arg("input_set") = qel_module.attr("Box")(-limit_u, limit_u),
                                                  py::arg("objective") = qel_module.attr("Linear")(d.c));
  if (problem.attr("identity").cast<std::string>() != cpp_problem(d)->identity()) {
    state.SkipWithError("the Python and C++ problems differ");
    return;
  }
  py::object verify = qel_module.attr("verify");
  py::array_t<double> states = to_array(d.states, kStates);
  py::array_t<double> controls = to_array(d.controls, kInputs);
  for (auto _ : state) {
    py::object report = verify(problem, states, controls, py::arg("objective") = d.objective);
    if (!report.attr("ok").cast<bool>()) {
      state.SkipWithError("the Python report does not verify");
      break;
    }
  }
}

// CPU time of the whole process, since the Python side verifies on a worker thread; the minimum over
// repetitions is the figure least disturbed by other work on the machine.
double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

BENCHMARK(verify_from_cpp)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->ComputeStatistics("min", minimum);
BENCHMARK(verify_from_cpp_with_stop_token)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->ComputeStatistics("min", minimum);
BENCHMARK(verify_from_cpp_on_worker)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->ComputeStatistics("min", minimum);
BENCHMARK(verify_from_numpy)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->ComputeStatistics("min", minimum);

}  // namespace

int main(int argc, char** argv) {
  // A report's tens of thousands of residual texts are freed at the end of every call. With glibc's default
  // trimming the main thread's heap is handed back to the system and faulted in again on every call, while
  // a worker thread's heap is not: the peers would differ in page faults, not in the work compared. Neither
  // trims here.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 25);
  py::scoped_interpreter interpreter;
  py::module_::import("sys").attr("path").attr("insert")(0, QEL_PYTHON_PACKAGE_DIR);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
