// Fuzzes the GLPK-backed LP method with small linear programs decoded from the input, and asserts what the
// method promises: every answer is one `check_lp_result` accepts for its program, a solved candidate keeps
// every bound within a small tolerance, and every infeasible claim that carries a certificate carries one
// the exact check accepts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "qel/lp/farkas_certificate.h"
#include "qel/lp/linear_program.h"
#include "qel/lp/lp_result.h"
#include "qel/solvers/internal/glpk_lp_method.h"

namespace {

using namespace qel;

// Reads the input as a byte stream; past its end every read yields zero.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  // Small integers and halves in [-8, 8], or, rarely, a raw binary64 that is finite.
  double number() {
    const std::uint8_t b = byte();
    if (b < 240) return (static_cast<int>(b % 33) - 16) / 2.0;
    double raw = 0.0;
    std::uint8_t bytes[8];
    for (std::uint8_t& x : bytes) x = byte();
    std::memcpy(&raw, bytes, sizeof raw);
    return std::isfinite(raw) ? raw : 0.0;
  }

  Interval interval() {
    const std::uint8_t kind = byte() % 5;
    const double a = number();
    const double b = number();
    switch (kind) {
      case 0: return {};
      case 1: return {a, std::nullopt};
      case 2: return {std::nullopt, a};
      case 3: return {a, a};
      default: return {std::fmin(a, b), std::fmax(a, b)};
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

bool within(double value, const Interval& bounds, double slack) {
  if (bounds.lower && value < *bounds.lower - slack) return false;
  if (bounds.upper && value > *bounds.upper + slack) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::size_t m = in.byte() % 6;
  const std::size_t n = in.byte() % 6;
  lp::LinearProgramDefinition definition;
  definition.problem_id = "fuzz";
  definition.program_id = "program";
  for (std::size_t j = 0; j < n; ++j) definition.objective.push_back(in.byte() % 4 == 0 ? in.number() : 0.0);
  definition.constraints.rows = m;
  definition.constraints.cols = n;
  definition.constraints.offsets.push_back(0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double a = in.byte() % 2 == 0 ? in.number() : 0.0;
      if (a == 0.0) continue;
      definition.constraints.indices.push_back(j);
      definition.constraints.values.push_back(a);
    }
    definition.constraints.offsets.push_back(definition.constraints.values.size());
    definition.rows.push_back(in.interval());
  }
  for (std::size_t j = 0; j < n; ++j) definition.variables.push_back(in.interval());
  lp::LinearProgramOrDiagnostics built = lp::build_linear_program(definition);
  if (!std::holds_alternative<lp::LinearProgram>(built)) return 0;
  const auto program = std::make_shared<const lp::LinearProgram>(std::get<lp::LinearProgram>(std::move(built)));

  const registry::Registration<registry::LPPort> registration = solvers::glpk_lp_registration();
  std::unique_ptr<LPWorkspace> workspace = registration.factory(*program);
  LPQueryResult out;
  workspace->query(out, program, RunControl{});
  const auto* result = std::get_if<lp::LPResult>(&out);
  if (result == nullptr) std::abort();  // programs this small always fit
  for (const Diagnostic& d : lp::check_lp_result(*result, *program, 0)) {
    std::fprintf(stderr, "refused answer (%s): %s: %s\n", result->message.c_str(), d.field.c_str(), d.message.c_str());
    std::abort();
  }
  if (const auto* certificate = std::get_if<evidence::FarkasCertificate>(&result->claim.support)) {
    if (result->claim.outcome != lp::LPOutcome::infeasible) std::abort();
    if (!std::holds_alternative<evidence::FarkasCertificate>(lp::check_farkas_certificate(*program, *certificate))) {
      std::abort();
    }
  }
  if (result->claim.outcome == lp::LPOutcome::solved && result->candidate) {
    for (std::size_t j = 0; j < n; ++j) {
      const double x = (*result->candidate)[j];
      if (!within(x, program->variables()[j], 1e-9 * (1.0 + std::fabs(x)))) std::abort();
    }
  }
  return 0;
}
