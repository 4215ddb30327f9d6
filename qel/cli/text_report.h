// The `qel` command's human-readable reports.
//
// A verification report opens with its verdict and counts, so that the answer is the first thing read:
//
//   verified     no
//   residuals    86 checked, 1 unsatisfied
//   findings     0
//   problem      qel.problem.v1.sha256:…
//   termination  completed
//   bindings     numerical_pass
//   feasibility  violation
//   objective    numerical_pass
//   recomputed   0.03919999999999994
//   unsatisfied residuals
//     field                      violation            scale  tolerance  satisfied
//     states[6].inequalities[3]  0.19999999999999996  1.2    2.2e-09    NO
//   findings
//     refuted …: …
//
// then the table of the unsatisfied residuals only (every residual, headed "residuals", with
// `all_residuals`), then the findings (severity, field path, message). Each table is left out when it would
// be empty. Numbers are in their shortest round-trip form ("inf", "-inf", "nan" for non-finite ones); every
// text is escaped (qel/core/escape.h).
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/verification/trajectory.h"

namespace qel::cli {

struct TextReportOptions {
  bool all_residuals = false;  // list every residual, not only the unsatisfied ones
};

// One "label  value" line per entry, the values aligned in one column after the longest label. The reports
// are lists of such lines, so that a new field is one more entry.
using SummaryLines = std::vector<std::pair<std::string, std::string>>;
void print_summary(const SummaryLines& lines, std::ostream& out);

// "  SEVERITY FIELD: MESSAGE" per finding, in order, under the heading `title`; nothing when there are none.
void print_findings(const char* title, std::span<const Diagnostic> diagnostics, std::ostream& out);

// The shortest round-trip text of a binary64, "inf", "-inf" or "nan" when not finite.
[[nodiscard]] std::string number_text(double value);

void print_report(const verification::TrajectoryVerificationReport& report, std::ostream& out,
                  const TextReportOptions& options = {});

}  // namespace qel::cli
