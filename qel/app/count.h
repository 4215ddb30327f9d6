// The report program's command-line counts.
#pragma once

#include <cstdint>
#include <string_view>

namespace qel::app {

// Parses one decimal count in 1..1000000. Throws std::invalid_argument("positive decimal count required")
// for an empty text or any byte other than the ASCII digits '0'-'9' (so signs and spaces are refused),
// std::out_of_range("stoull argument out of range") above 2^64 − 1, and
// std::invalid_argument("count outside 1..1000000") outside the range. Leading zeros are accepted.
[[nodiscard]] std::uint64_t parse_count(std::string_view text);

}  // namespace qel::app
