// Reading JSON documents into nlohmann::json, with the checks and located faults of the file readers' own
// parser (qel/io/json_tree.h): bounded nesting, no member name repeated within an object, "-0" as −0.0.
// Nothing here throws for bad input (running out of memory propagates).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "qel/io/input_error.h"
#include "qel/io/json_tree.h"

namespace qel::io {

// Parses `text`; `source` names it in errors. Faults: those of `parse_tree`.
[[nodiscard]] InputResult<nlohmann::json> parse_json(std::string_view text, std::string_view source);

// Reads and parses a file. Faults: those of `read_tree_file`. The error's source is the path as given.
[[nodiscard]] InputResult<nlohmann::json> read_json_file(const std::filesystem::path& path);

}  // namespace qel::io
