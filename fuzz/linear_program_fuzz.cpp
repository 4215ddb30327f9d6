// Linear programs, LP result checks and the exact Farkas certificate check. Any definition gives the
// program or one well-formed finding; any result gives well-formed findings; and the certificate check's
// verdict is recomputed step by step with GMP rationals, so an accepted certificate is accepted exactly and
// a refused one fails the step the check names.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "gmp_oracle.h"
#include "qel/core/result.h"
#include "qel/lp/farkas_certificate.h"
#include "qel/lp/linear_program.h"
#include "qel/lp/lp_result.h"

namespace {

using namespace qel;
using qel::fuzz::Reader;

// Entries start at zero and about half stay so. The others are mostly finite and nonnegative, as a
// certificate needs; about one in sixteen of them may be negative, infinite or NaN to reach the
// sign step.
std::vector<double> multipliers(Reader& in, std::size_t count) {
  std::vector<double> y(count);
  for (double& v : y) {
    if (in.flag()) continue;
    v = in.rarely(16) ? in.number() : std::abs(in.flag() ? in.number(true) : in.wide_number());
  }
  return y;
}

evidence::FarkasCertificate certificate(Reader& in, const lp::LinearProgram& program) {
  const std::size_t m = program.rows().size(), n = program.variables().size();
  // An extra row multiplier makes the certificate fail the shape step, unless its subject already
  // fails.
  evidence::FarkasCertificate c{program.problem_id(), program.program_id(), multipliers(in, in.rarely(32) ? m + 1 : m),
                            multipliers(in, m), multipliers(in, n), multipliers(in, n)};
  if (in.rarely(32)) c.program_id += "'";
  // Mostly balance each column with its variable multipliers, so that the later steps are reached: the
  // combination is formed in binary64 and used only where the GMP value says it is exact.
  bool finite = true;
  // GMP rationals cannot hold infinities or NaN, so the balancing below runs only when all row
  // multipliers are finite.
  for (const auto* y : {&c.row_lower, &c.row_upper}) {
    for (const double v : *y) finite = finite && std::isfinite(v);
  }
  if (finite && m == c.row_lower.size() && in.flag()) {
    const numeric::Matrix& a = program.constraints();
    for (std::size_t j = 0; j < n; ++j) {
      double combined = 0.0;
      fuzz::Rational exact;
      for (std::size_t i = 0; i < m; ++i) {
        combined += a.coefficient(i, j) * c.row_lower[i] - a.coefficient(i, j) * c.row_upper[i];
        exact.add_product(a.coefficient(i, j), c.row_lower[i]);
        exact.add_product(a.coefficient(i, j), c.row_upper[i], true);
      }
      // Finite factors can still overflow, as 1e300 · 1e300 does. Such a column keeps the variable
      // multipliers drawn for it.
      if (!std::isfinite(combined)) continue;
      exact.add_product(combined, 1.0, true);
      // A remainder means the binary64 sum was rounded: 1 + 0x1p-1074 gives 1, for instance. Using
      // it would break exact stationarity, so the column is left as drawn.
      if (exact.sign() != 0) continue;
      // The column sum plus the lower minus the upper multiplier must be zero, with both
      // nonnegative. A coefficient 2 with lower row multiplier 1 gives `combined` = 2, so the
      // upper multiplier becomes 2 and 2 − 2 = 0. If that variable has no upper bound, the
      // absent-bound step fails instead.
      c.variable_lower[j] = combined < 0.0 ? -combined : 0.0;
      c.variable_upper[j] = combined > 0.0 ? combined : 0.0;
    }
  }
  return c;
}

// The default case carries the very certificate that the harness also checks directly.
evidence::ClaimSupport support(Reader& in, const evidence::FarkasCertificate& farkas) {
  switch (in.size(4)) {
    case 0: return evidence::Unestablished{};
    case 1: return evidence::NumericalCheck{in.number(), in.number(), in.number(), in.text(3)};
    case 2: return evidence::SymbolicProvenance{in.text(3), in.text(3)};
    case 3: return evidence::UncheckedCertificate{in.text(3), in.text(3)};
    default: return farkas;
  }
}

lp::ResidualContext context(Reader& in, const lp::LinearProgram& program) {
  return {in.rarely(8) ? in.text(3) : program.problem_id(), program.program_id(), in.text(3), in.text(2),
          in.number(), in.number()};
}

// The fields are drawn independently, so the outcome, candidate, bounds and residuals may
// contradict one another. The checker must cope with such results too.
lp::LPResult result(Reader& in, const lp::LinearProgram& program, const evidence::FarkasCertificate& farkas) {
  lp::LPResult r;
  r.termination = in.enumeration<Termination>(6);
  r.claim = {in.rarely(8) ? in.text(3) : program.problem_id(), program.program_id(),
             in.enumeration<lp::LPOutcome>(5), support(in, farkas), {}};
  // A redrawn length of 0 to 4 can still happen to equal the variable count.
  if (in.flag()) r.candidate = in.numbers(in.rarely(8) ? in.size(4) : program.variables().size());
  for (auto* bound : {&r.lower_bound, &r.upper_bound}) {
    if (in.flag()) {
      *bound = lp::BoundClaim{in.number(), program.problem_id(), in.rarely(8) ? in.text(3) : program.program_id(),
                              support(in, farkas), {}};
    }
  }
  r.message = in.text(4);
  if (in.flag()) {
    r.primal_residual = lp::PrimalResidual{context(in, program), {{{in.number(), in.number()}, {in.number(), in.number()}}}};
  }
  if (in.flag()) {
    lp::DualResidual dual{context(in, program), {}};
    for (auto& measure : dual.measures) {
      if (in.flag()) measure = lp::ResidualMeasure{in.number(), in.number()};
    }
    r.dual_residual = dual;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::size_t m = in.size(4), n = in.size(4);
  lp::LinearProgramDefinition definition;
  definition.problem_id = in.rarely(32) ? "" : "problem";
  definition.program_id = in.rarely(32) ? "" : "program." + in.text(2);
  definition.objective = in.numbers(in.rarely(32) ? n + 1 : n);
  definition.offset = in.rarely(16) ? in.number() : 0.0;
  // The coefficients may be non-finite here and the arrays are rarely damaged, so refusals by the
  // builder are expected.
  definition.constraints = in.csr(m, n);
  definition.variables = in.intervals(in.rarely(32) ? n + 1 : n);
  definition.rows = in.intervals(m);

  const auto built = lp::build_linear_program(definition);
  if (!has_value(built)) {
    QEL_FUZZ_REQUIRE(findings(built).size() == 1 && fuzz::well_formed(findings(built).front()));
    return 0;
  }
  const lp::LinearProgram& program = value(built);
  // Variable bounds drawn with length n + 1 must have been refused, since an accepted program has
  // exactly n variables.
  QEL_FUZZ_REQUIRE(program.rows().size() == m && program.variables().size() == n);

  const evidence::FarkasCertificate farkas = certificate(in, program);
  const std::string expected = fuzz::expected_farkas_finding(program, farkas);
  const auto checked = lp::check_farkas_certificate(program, farkas);
  if (!has_value(checked)) {
    const std::vector<Diagnostic>& refused = findings(checked);
    QEL_FUZZ_REQUIRE(refused.size() == 1 && fuzz::well_formed(refused.front()));
    // The fields must match, so the library has to run its steps in the oracle's order: a
    // certificate with both a wrong subject and a wrong shape must report the subject.
    QEL_FUZZ_REQUIRE(refused.front().field == expected);
  } else {
    QEL_FUZZ_REQUIRE(expected.empty() && value(checked) == farkas);
  }

  const lp::LPResult answer = result(in, program, farkas);
  // No oracle exists for these verdicts; each finding only has to be well formed. The last
  // argument is zero about half of the time and otherwise any 32-bit value.
  for (const Diagnostic& d : lp::check_lp_result(answer, program, in.flag() ? 0 : in.i32())) {
    QEL_FUZZ_REQUIRE(fuzz::well_formed(d));
  }
  return 0;
}
