// The certifying check on fuzzed multipliers and plans. On fuzzed published problems: nothing is thrown,
// the rounding mode is restored, a proven bound is never NaN and optimality passes only within its
// tolerance. On a fixed MPC problem whose exact optimum is known (−9/4): no multipliers, however wrong,
// and no plan, however far off, give a bound above it.
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "problem_builder.h"
#include "qel/certify/certify.h"
#include "qel/certify/mpc_test_support.h"

namespace {

using namespace qel;
using qel::fuzz::Reader;

// Multipliers of the right lengths mostly, wrong ones sometimes, with any values.
certify::Multipliers multipliers(Reader& in, const certify::ExportedProgram& program) {
  const auto length = [&](std::size_t right) { return in.rarely(16) ? in.size(right + 2) : right; };
  certify::Multipliers y;
  y.equality = in.numbers(length(program.equality_rows()), !in.rarely(16));
  y.inequality = in.numbers(length(program.inequality.rows()), !in.rarely(16));
  return y;
}

std::vector<std::vector<double>> rows(Reader& in, std::size_t count, std::size_t width) {
  std::vector<std::vector<double>> out;
  for (std::size_t k = 0; k < count; ++k) out.push_back(in.numbers(width, !in.rarely(32)));
  return out;
}

// x(k+1) = x_k + u_k in one state from x0 = 0, u in [−1, 1], T = 3, 2 x ≤ 7 (never binding), min ½ x3² − 3 x3:
// x3 ranges over [−3, 3], and the minimum is 4.5 − 9 = −4.5 at x3 = 3.
const certify::test_support::Mpc& known() {
  static const certify::test_support::Mpc mpc = [] {
    certify::test_support::Mpc m;
    m.horizon = 3;
    m.a = {1.0};
    m.b = {1.0};
    m.initial = {0.0};
    m.input_lower = {-1.0};
    m.input_upper = {1.0};
    m.state_rows = {2.0};
    m.state_rhs = {7.0};
    m.quadratic = true;
    m.q = {1.0};
    m.c = {-3.0};
    return m;
  }();
  return mpc;
}
constexpr double kKnownOptimum = -4.5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  RunControl control{std::stop_token{}, std::nullopt, 1e-8, 1e-8};
  if (in.flag()) {
    static const problem::ResolvedProblem problem = certify::test_support::publish_mpc(known());
    static const auto program = std::get<std::shared_ptr<const certify::ExportedProgram>>(certify::export_program(*problem));
    verification::TrajectoryWitness witness{problem->identity_text(), VectorSequence(rows(in, 4, 1)),
                                            VectorSequence(rows(in, 3, 1)), in.number()};
    const auto report = certify::certify_plan(problem, witness, control, multipliers(in, *program));
    QEL_FUZZ_REQUIRE(std::fegetround() == FE_TONEAREST);
    if (report.lower_bound) QEL_FUZZ_REQUIRE(*report.lower_bound <= kKnownOptimum);
    return 0;
  }
  const fuzz::FuzzedProblem authored = fuzz::ProblemBuilder(in, false).build();
  const auto published = fuzz::publish(authored);
  if (!published) return 0;
  const problem::ResolvedProblem& p = *published;
  const auto exported = certify::export_program(*p);
  const auto* program = std::get_if<std::shared_ptr<const certify::ExportedProgram>>(&exported);
  const model::SystemStorage& system = p->model();
  verification::TrajectoryWitness witness{p->identity_text(),
                                          VectorSequence(rows(in, system.horizon() + 1, system.state_dimension)),
                                          VectorSequence(rows(in, system.horizon(), system.input_dimension)),
                                          in.number()};
  std::optional<certify::Multipliers> given;
  if (program != nullptr && !in.rarely(8)) given = multipliers(in, **program);
  const certify::CertificationOptions options{in.rarely(16) ? in.number() : 1e-8, in.rarely(16) ? in.number() : 1e-6};
  const auto report = certify::certify_plan(p, witness, control, given, options);
  QEL_FUZZ_REQUIRE(std::fegetround() == FE_TONEAREST);
  QEL_FUZZ_REQUIRE(report.lower_bound.has_value() == report.gap.has_value());
  if (report.lower_bound) {
    QEL_FUZZ_REQUIRE(!std::isnan(*report.lower_bound) && !std::isnan(*report.gap));
    QEL_FUZZ_REQUIRE(*report.lower_bound < std::numeric_limits<double>::infinity());
  }
  if (report.optimality == CheckStatus::numerical_pass) {
    QEL_FUZZ_REQUIRE(report.verification.feasibility == CheckStatus::numerical_pass);
    QEL_FUZZ_REQUIRE(*report.gap <= options.absolute_tolerance + options.relative_tolerance * std::abs(*report.plan_cost));
  }
  return 0;
}
