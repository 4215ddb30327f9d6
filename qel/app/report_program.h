// The entry function of qel_app01_plan_report: checks the argument count and the three counts
// BATCH WARMUPS REPETITIONS, in that order, and runs the report.
//
// An exception of the standard family that escapes (a bad argument, a fixture that cannot be built, an
// enumerator outside its name table) is written to `err` as its message and one newline, and the result is
// 1; nothing else is written for it. A stream that fails to take the records is such an exception. The
// result is 0 when every round met its expectations, 2 when one did not.
#pragma once

#include <cstdint>
#include <ostream>

#include "qel/app/fixtures.h"

namespace qel::app {

// The WARMUPS + REPETITIONS rounds of one case, BATCH checks each, one trial record per round. False as
// soon as a round fails (a failed expectation, a short count or an elapsed time that is not positive),
// after its record is written and flushed. Throws std::runtime_error("event stream write failed") when
// `out` is in a failed state after a record was written and flushed.
[[nodiscard]] bool run_case(std::ostream& out, const problem::ResolvedProblem& problem, const PlanCase& plan_case,
                            std::uint64_t batch, std::uint64_t warmups, std::uint64_t repetitions);

[[nodiscard]] int run_program(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace qel::app
