// The `qel` command: checks plans against problems given as files.
//
//   qel identity PROBLEM.json             prints the canonical identity text of the published problem
//   qel verify PROBLEM.json PLAN.json     verifies the plan against the problem and prints the report
//   qel check PROBLEM.json PLAN.json --stage K --inner SET.json
//                                         the reachable-plan check of stage K through a given inner set
//
// Exit status: 0 when the plan verifies (identity: when it is printed), 1 when it is refuted or cannot be
// verified, 2 for bad usage or bad input (a file that cannot be read, a malformed or wrong document, a
// problem that publication refuses) and for an output that cannot be written. Every fault is one line on the
// error stream saying where: the file and line:column for malformed JSON, the JSON pointer of the offending
// member, or the library's field path. Nothing is thrown out of `run`.
#pragma once

#include <memory>
#include <ostream>

#include "qel/registry/lp_query_runner.h"
#include "qel/verification/trajectory.h"

namespace qel::cli {

inline constexpr int kVerified = 0;
inline constexpr int kNotVerified = 1;
inline constexpr int kBadInput = 2;

// Runs one command line (argv[0] is the program name) and returns the exit status.
[[nodiscard]] int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The LP method through which verification decides V-polyhedron memberships, or null when the command has
// none: such memberships are then reported unsupported. The one place a method is admitted.
[[nodiscard]] std::shared_ptr<const registry::AdmittedMethod> admitted_lp_method();

// The human-readable report: statuses, the recomputed objective, one aligned line per residual (field,
// violation, scale, tolerance, satisfied) and the findings with their field paths.
void print_report(const verification::TrajectoryVerificationReport& report, std::ostream& out);

}  // namespace qel::cli
