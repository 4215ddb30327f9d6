// The `qel` command: checks plans against problems given as files.
//
//   qel identity PROBLEM.json             prints the canonical identity text of the published problem
//   qel verify PROBLEM.json PLAN.json     verifies the plan against the problem and prints the report
//   qel check PROBLEM.json PLAN.json --stage K --inner SET.json
//                                         the reachable-plan check of stage K through a given inner set
//   qel help [SUBCOMMAND], qel --version  the help of the command or of one subcommand; the version
//
// Exit status: 0 when the plan verifies (identity: when it is printed), 1 when it is refuted or cannot be
// verified, 2 for bad usage or bad input (a file that cannot be read, a malformed or wrong document, a
// problem that publication refuses) and for an output that cannot be written. Every fault is one line on the
// error stream saying where: the file and line:column for malformed JSON, the JSON pointer of the offending
// member, or the library's field path. Nothing is thrown out of `run`.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "qel/approximation/approximation.h"
#include "qel/cli/text_report.h"
#include "qel/plan/reachable_plan.h"
#include "qel/registry/lp_query_runner.h"
#include "qel/verification/trajectory.h"

namespace qel::cli {

inline constexpr int kVerified = 0;
inline constexpr int kNotVerified = 1;
inline constexpr int kBadInput = 2;

// Runs one command line (argv[0] is the program name) and returns the exit status.
[[nodiscard]] int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The LP method through which verification decides V-polyhedron memberships: the library's default method
// when it is built with its LP methods, otherwise null, and such memberships are then reported unsupported.
// The one place a method is admitted.
[[nodiscard]] std::shared_ptr<const registry::AdmittedMethod> admitted_lp_method();

// The version of the library and the command, "MAJOR.MINOR".
[[nodiscard]] const char* version() noexcept;

// Why a stage cannot be checked: it is past the last state stage, or its state domain is not a set.
struct StageRefusal {
  bool out_of_range = false;
  std::string message;  // "the problem has state stages 0..T", "the state domain of the checked stage must be a set"
};

// The state set of stage `stage` of `problem`, the one `qel check` checks, or why there is none.
[[nodiscard]] std::variant<sets::SetHandle, StageRefusal> stage_set(const problem::ResolvedProblem& problem,
                                                                   std::uint64_t stage);

// The reachable-plan check `qel check` runs: stage `stage` of `problem`, whose state set is `stage_set`,
// through the inner set `inner` (its primitives at most `budget`), answered by the literal provider.
[[nodiscard]] plan::ReachablePlanResult check_stage(const problem::ResolvedProblem& problem, std::uint64_t stage,
                                                    const sets::SetHandle& stage_set, const sets::SetHandle& inner,
                                                    const verification::TrajectoryWitness& plan,
                                                    std::uint64_t budget, const RunControl& control);

// Whether `qel check` passes: completed, the stage state a member of the admitted inner set, and the plan
// verified.
[[nodiscard]] bool check_passed(const plan::ReachablePlanResult& result);

// Which rules refused the inner set of a check that did not admit it, beside the check's own finding: first,
// when the inner set's coordinates differ from the stage set's, which ("check.inner.dimension" or
// "check.inner.labels", invalid, naming both), then the approximation's own findings, the registry's, or the
// provider's stop ("approximation.stop" with its message). None when the inner set was admitted or never
// asked for.
[[nodiscard]] std::vector<Diagnostic> refusal_reasons(const plan::ReachablePlanResult& result,
                                                      const sets::SetHandle& stage_set, const sets::SetHandle& inner);

}  // namespace qel::cli
