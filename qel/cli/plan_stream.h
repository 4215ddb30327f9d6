// Many plans of one problem from a JSON Lines stream: `qel verify PROBLEM --plans FILE`.
//
// Each line of the stream is one plan document (the plan file's format, on one line). Lines are read one at a
// time and verified by a pool of worker threads against the one published problem; for every line that holds
// a plan, one line is written, in input order: the plan's report, exactly the document `qel verify --json`
// prints for that plan alone, or, for a line that is not a plan, {"line": N, "error": "FILE:N…: message"}, N
// being its 1-based line number. A bad line never stops the others. Lines that hold only white space are
// skipped. At most a fixed window of lines (four per worker) is in flight, so a stream of any length is read
// in bounded memory.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "qel/core/run_control.h"
#include "qel/problem/publication.h"
#include "qel/registry/lp_query_runner.h"

namespace qel::cli {

struct PlanStreamCounts {
  std::uint64_t verified = 0;      // reports that say the plan verified
  std::uint64_t not_verified = 0;  // reports that say it did not
  std::uint64_t bad_lines = 0;     // lines that are not plan documents
};

// Verifies every plan line of `in` (named `source` in messages) with `workers` threads (0 is taken as 1) and
// writes the result lines to `out`. A plan that claims no problem is taken to be for `problem`. Throws
// std::runtime_error when `out` fails (then nothing more is read); errors of the verification itself (memory
// exhaustion) propagate.
[[nodiscard]] PlanStreamCounts verify_plan_stream(const problem::ResolvedProblem& problem, std::istream& in,
                                                  const std::string& source, std::ostream& out,
                                                  const RunControl& run_control,
                                                  std::shared_ptr<const registry::AdmittedMethod> lp_method,
                                                  unsigned workers);

}  // namespace qel::cli
