// The entry function of qel_app01_plan_report: checks the argument count and the three counts
// BATCH WARMUPS REPETITIONS, in that order, and runs the report.
//
// An exception of the standard family that escapes (a bad argument, a fixture that cannot be built, an
// enumerator outside its name table) is written to `err` as its message and one newline, and the result is
// 1; nothing else is written for it. The result is 0 when every round met its expectations, 2 when one
// did not.
#pragma once

#include <ostream>

namespace qel::app {

[[nodiscard]] int run_program(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace qel::app
