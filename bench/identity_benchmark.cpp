// The canonical identity of a problem of about 10^6 coefficients, beside OpenSSL's SHA-256 alone on the
// same number of bytes in the same binary. "bytes_per_second" of the two compare directly.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "qel/problem/identity.h"
#include "qel/problem/problem_test_support.h"

namespace {

using namespace qel;
using namespace qel::problem;

// The report program's problem with a second state domain of 500,000 rows: 10^6 coefficients with its
// right-hand side.
const ProblemDefinition& large_problem() {
  // Built once, on the first call, and shared by both benchmarks, so they work from the same data;
  // each calls this before its timed loop, which keeps construction out of the measurement.
  static const ProblemDefinition definition = [] {
    const std::size_t rows = 500000;
    std::vector<double> a(rows);
    std::vector<double> b(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      // Even rows get distinct values that binary64 holds exactly: i stays below 2^19, so 2^-40 *
      // i needs no bit below 2^-40. Row 2 gives 1 + 2^-39, row 3 gives -1.
      a[i] = i % 2 == 0 ? 1.0 + 0x1p-40 * static_cast<double>(i) : -1.0;
      b[i] = 4.0 + static_cast<double>(i);
    }
    ProblemDefinition d = test_support::fixture_problem();
    // Replaces an existing entry, so the fixture must already have a second state domain.
    d.states[1] = test_support::set_domain(test_support::unwrap(sets::make_h_polyhedron(
        test_support::set_definition("wide", 1),
        sets::HPolyhedron{test_support::dense(rows, 1, a), test_support::vec(b), test_support::dense(0, 1, {}),
                          test_support::vec({})})));
    return d;
  }();
  return definition;
}

void problem_identity_of_large_problem(benchmark::State& state) {
  const ProblemDefinition& definition = large_problem();
  // The length of the captured stream is taken once, untimed, and serves only to turn iterations
  // into a byte rate.
  const std::size_t bytes = test_support::capture_stream(definition, {}).size();
  for (auto _ : state) {
    auto identity = problem_identity(definition, {});
    if (!std::holds_alternative<std::string>(identity)) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("identity limit");
      break;
    }
    benchmark::DoNotOptimize(identity);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void sha256_alone(benchmark::State& state) {
  const std::vector<std::uint8_t> stream = test_support::capture_stream(large_problem(), {});
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    // EVP_Digest returns 1 on success and writes 32 bytes for SHA-256, within the EVP_MAX_MD_SIZE
    // buffer.
    if (EVP_Digest(stream.data(), stream.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
      state.SkipWithError("SHA-256 failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
}

BENCHMARK(problem_identity_of_large_problem)->Unit(benchmark::kMillisecond);
BENCHMARK(sha256_alone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
