// The trajectory verification report as one JSON document.
//
// Members, in this order: "verified" (the report's `verified()`), "problem_identity", "method_identity",
// "method_version", "absolute_tolerance", "relative_tolerance", "termination", "bindings", "feasibility",
// "objective", "optimality", "completeness", "validated" (statuses and terminations by their printed names),
// "recomputed_objective" (null until evaluated; for a problem with stage costs, their sum and the terminal
// objective), then, once stage costs were evaluated, "recomputed_stage_costs" (in stage order) and
// "recomputed_terminal_objective" (null until evaluated), "residuals" ({"field", "violation", "scale",
// "tolerance", "satisfied"} in evaluation order), "lp_attempts" ({"kind", "program_id"}) and "diagnostics"
// ({"severity", "field", "message"}, severity by name). Numbers are written in the shortest form that reads
// back to the same binary64 value; a non-finite number (which a report can hold only after a stop) is
// written as null, never as a string. schemas/report.schema.json describes the document; a member added
// here is added there too.
#pragma once

#include <string>
#include <string_view>

#include "qel/core/diagnostic.h"
#include "qel/verification/trajectory.h"

namespace qel::io {

// "invalid", "unsupported", "mismatch", "refuted"; "severity N" outside the table.
[[nodiscard]] std::string severity_name(Severity severity);

// "SEVERITY FIELD: MESSAGE", the one line a finding prints as in messages and text reports, escaped
// (qel/core/escape.h).
[[nodiscard]] std::string describe(const Diagnostic& diagnostic);

// The report as one compact JSON document without a trailing newline.
[[nodiscard]] std::string write_report(const verification::TrajectoryVerificationReport& report);

}  // namespace qel::io
