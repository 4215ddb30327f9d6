// Measures the `qel verify` command on a problem file with 10^6 matrix coefficients (a dense 1000 × 1000
// transition matrix over one stage) against its peer, nlohmann-json alone parsing the same file, and, for the
// breakdown, the readers' parsing step and the whole problem reader. All read the file from disk in every
// iteration.
//
//   qel_problem_file_benchmark [benchmark options]   runs both measurements in one run
//   qel_problem_file_benchmark --write DIR           only writes DIR/problem.json and DIR/plan.json, for
//                                                    measuring the command's peak memory from outside
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "qel/cli/command.h"
#include "qel/io/json_tree.h"
#include "qel/io/problem_file.h"

namespace {

constexpr std::size_t kStates = 1000;

void append(std::string& out, double x) {
  char buffer[32];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, x).ptr);
}

void append_vector(std::string& out, const std::vector<double>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    append(out, values[i]);
  }
  out += ']';
}

// x1 = A x0 + B u0 with a dense random A; x free at both stages, u0 free; objective c·x1. The plan is the
// exact successor computed in binary64, so it verifies within the default tolerances.
void write_files(const std::filesystem::path& directory) {
  std::mt19937_64 random(20261221);
  std::uniform_real_distribution<double> coefficient(-1.0, 1.0);
  std::vector<double> a(kStates * kStates);
  for (double& x : a) x = coefficient(random);
  std::vector<double> b(kStates), c(kStates), x0(kStates);
  for (double& x : b) x = coefficient(random);
  for (double& x : c) x = coefficient(random);
  for (double& x : x0) x = coefficient(random);
  const double u0 = 0.25;

  std::string problem = R"({"format":"qel.problem/1","name":"dense 1000","model":{"state_dimension":1000,)"
                        R"("input_dimension":1,"dynamics":{"constant":{"a":[)";
  for (std::size_t i = 0; i < kStates; ++i) {
    if (i != 0) problem += ',';
    append_vector(problem, std::vector<double>(a.begin() + i * kStates, a.begin() + (i + 1) * kStates));
  }
  problem += "],\"b\":[";
  for (std::size_t i = 0; i < kStates; ++i) {
    if (i != 0) problem += ',';
    problem += '[';
    append(problem, b[i]);
    problem += ']';
  }
  problem += "]}}},\"state_times\":[0,1],\"initial\":{\"known\":";
  append_vector(problem, x0);
  problem += R"(},"controls":{"continuous":[{"unconstrained":1}]},"states":[{"unconstrained":1000},)"
             R"({"unconstrained":1000}],"objective":{"linear":{"c":)";
  append_vector(problem, c);
  problem += "}}}";

  std::vector<double> x1(kStates);
  double objective = 0.0;
  for (std::size_t i = 0; i < kStates; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < kStates; ++j) sum += x0[j] * a[i * kStates + j];
    x1[i] = sum + u0 * b[i];
    objective += c[i] * x1[i];
  }
  std::string plan = R"({"format":"qel.plan/1","states":[)";
  append_vector(plan, x0);
  plan += ',';
  append_vector(plan, x1);
  plan += "],\"controls\":[[0.25]],\"objective\":";
  append(plan, objective);
  plan += '}';

  std::filesystem::create_directories(directory);
  std::ofstream(directory / "problem.json", std::ios::binary) << problem;
  std::ofstream(directory / "plan.json", std::ios::binary) << plan;
}

const std::filesystem::path& files() {
  static const std::filesystem::path directory = [] {
    auto path = std::filesystem::temp_directory_path() / "qel_problem_file_benchmark";
    write_files(path);
    return path;
  }();
  return directory;
}

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void BM_NlohmannParse(benchmark::State& state) {
  const auto path = files() / "problem.json";
  for (auto _ : state) {
    // nlohmann-json's fastest ordinary path: the whole file in memory, then one parse of the text.
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    nlohmann::json document = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(document);
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}

// The readers' own parsing step alone (the file streamed into the flat tree: bounded nesting, repeated names
// refused, positions counted), for the breakdown.
void BM_QelParse(benchmark::State& state) {
  const auto path = files() / "problem.json";
  for (auto _ : state) {
    auto tree = qel::io::read_tree_file(path);
    benchmark::DoNotOptimize(tree);
  }
}

// The whole problem reader: parsing, and the library's types filled from the tree.
void BM_QelReadProblem(benchmark::State& state) {
  const auto path = files() / "problem.json";
  for (auto _ : state) {
    auto file = qel::io::read_problem_file(path);
    benchmark::DoNotOptimize(file);
  }
}

void BM_QelVerify(benchmark::State& state) {
  const std::string problem = (files() / "problem.json").string();
  const std::string plan = (files() / "plan.json").string();
  const char* argv[] = {"qel", "verify", problem.c_str(), plan.c_str(), "--json"};
  NullBuffer null;
  std::ostream out(&null);
  std::ostringstream err;
  for (auto _ : state) {
    const int status = qel::cli::run(5, argv, out, err);
    if (status != qel::cli::kVerified) {
      state.SkipWithError(("the plan did not verify: " + err.str()).c_str());
      break;
    }
  }
}

BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_QelParse)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_QelReadProblem)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_QelVerify)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write") {
    write_files(argv[2]);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
