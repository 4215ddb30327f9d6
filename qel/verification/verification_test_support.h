// Test support for the verification layer: the report parts a context writes, a context over them, and a
// probe for whether an operation stopped verification. Included only by tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/run_control.h"
#include "qel/core/status.h"
#include "qel/verification/internal/context.h"

namespace qel::verification::test_support {

// The report fields of one verification call, owned here, and a context writing into them.
struct ReportFixture {
  explicit ReportFixture(double absolute = 1e-8, double relative = 1e-8, std::uint64_t residual_limit_in = 1000000,
                         std::string identity_in = "qel.problem.v1.sha256:00")
      : identity(std::move(identity_in)), residual_limit(residual_limit_in) {
    control.absolute_tolerance = absolute;
    control.relative_tolerance = relative;
  }

  // A context over these fields, with an optional LP query runner and a replaceable clock.
  VerificationContext context(registry::RegisteredLPQueryRunner* lp_runner = nullptr,
                              Clock::time_point (*clock)() = &Clock::now) {
    return VerificationContext{.run_control = control,
                               .fields = {identity, residual_limit, query_limit, termination, residuals, diagnostics},
                               .lp_runner = lp_runner,
                               .clock = clock};
  }

  RunControl control;
  std::string identity;
  std::uint64_t residual_limit;
  std::uint64_t query_limit = 1000;
  Termination termination = Termination::completed;
  std::vector<ResidualEntry> residuals;
  std::vector<Diagnostic> diagnostics;
};

// Runs `body`; true when it stopped verification.
template <class F>
bool stops(F&& body) {
  try {
    body();
  } catch (const Stopped&) {
    return true;
  }
  return false;
}

}  // namespace qel::verification::test_support
