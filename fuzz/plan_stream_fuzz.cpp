// Fuzzes `qel verify --plans` with arbitrary bytes as the JSON Lines stream, against a fixed one-state problem:
// the stream never crashes, hangs or throws; every line that is not blank gives exactly one output line, in input
// order (a bad line names its own line number), and every output line is one JSON document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include "qel/cli/plan_stream.h"
#include "qel/problem/one_state_problem.h"
#include "qel/problem/publication.h"

namespace {

const qel::problem::ResolvedProblem& fixed_problem() {
  static const qel::problem::ResolvedProblem problem = [] {
    qel::problem::OneStateProblem p;
    p.horizon = 2;
    auto published = qel::problem::publish(
        p.definition(), {qel::problem::UncertaintyStructure::stage_product, {qel::evidence::Assurance::numerical, 1e-8, 1e-8}, {}});
    return std::get<qel::problem::ResolvedProblem>(std::move(published));
  }();
  return problem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  std::ostringstream out;
  qel::RunControl control;
  control.absolute_tolerance = 1e-9;
  control.relative_tolerance = 1e-9;
  const unsigned workers = size % 3 + 1;
  const auto counts = qel::cli::verify_plan_stream(fixed_problem(), in, "fuzz", out, control, nullptr, workers);

  // The expected lines: those holding something besides blanks, numbered from 1.
  std::istringstream again(text);
  std::istringstream written(out.str());
  std::string line;
  std::string result;
  std::uint64_t expected = 0;
  for (std::uint64_t number = 1; std::getline(again, line); ++number) {
    if (line.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    ++expected;
    if (!std::getline(written, result)) std::abort();
    const nlohmann::json document = nlohmann::json::parse(result, nullptr, false);
    if (document.is_discarded() || !document.is_object()) std::abort();
    if (document.contains("line") && document["line"] != number) std::abort();
  }
  if (std::getline(written, result)) std::abort();
  if (counts.verified + counts.not_verified + counts.bad_lines != expected) std::abort();
  return 0;
}
