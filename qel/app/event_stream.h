// The report program's event stream: one header record, then one trial record per round, each a single-line
// JSON object with a fixed key order and formatting (schema "qel.app01-plan-raw/2").
//
// Records are written piece by piece to the given stream, each name looked up as its piece is written, so a
// value outside its name table throws std::logic_error and leaves exactly the partial line written so far.
// Numbers follow the stream's floating-point setting, which the program sets once to 17 significant digits
// in the default format (3.0 is written 3; 3e-8 computed as 2 × 1e-8 + 1e-8 is written
// 3.0000000000000004e-08); a non-finite number, which the program's cases never produce, is written null so
// that every line stays valid JSON. Only residual field names are escaped.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include "qel/plan/reachable_plan.h"

namespace qel::app {

// Sets the stream to 17 significant digits in the default floating format, once, before the header.
void configure_number_format(std::ostream& out);

// The header line; does not flush.
void write_header(std::ostream& out, std::uint64_t batch, std::uint64_t warmups, std::uint64_t repetitions);

// One trial line from the round counters and the latest result of the round, then a flush, so that each
// line reaches the consumer when its round ends.
void write_trial(std::ostream& out, std::string_view case_name, std::uint64_t round, std::uint64_t warmups,
                 std::uint64_t batch, std::int64_t elapsed_ns, std::uint64_t checked_calls, std::uint64_t failures,
                 const plan::ReachablePlanResult& latest, std::uint64_t observation_token);

// `text` between double quotes, with a backslash before every double quote and every backslash.
void write_escaped(std::ostream& out, std::string_view text);

// A binary64 value in the stream's format, or null when it is not finite.
void write_number(std::ostream& out, double value);

}  // namespace qel::app
