// Reading JSON documents with bounded nesting and located syntax errors.
//
// Parsing is nlohmann-json's, driven through its event interface so that a document nested deeper than
// kMaxNestingDepth is refused as soon as the limit is passed, before memory or the stack can run out.
// Decimal numbers are read as the correctly rounded binary64 value; a decimal number beyond the binary64
// range is a syntax error. Nothing here throws for bad input (running out of memory propagates).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "qel/io/input_error.h"

namespace qel::io {

// Arrays and objects may nest this deep; the document's top value is at depth 1.
inline constexpr std::size_t kMaxNestingDepth = 64;
// Files larger than this are refused before they are read.
inline constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;

// Parses `text`; `source` names it in errors. Faults: a syntax error ("SOURCE:L:C: ..." with nlohmann-json's
// description), nesting deeper than the limit ("nesting deeper than 64 levels", at the bracket that passes it).
[[nodiscard]] InputResult<nlohmann::json> parse_json(std::string_view text, std::string_view source);

// Reads and parses a file. Beyond the faults of `parse_json`: "cannot open file: <reason>" (missing,
// unreadable), "is a directory, not a file", "file is larger than 1073741824 bytes". The error's source is
// the path as given.
[[nodiscard]] InputResult<nlohmann::json> read_json_file(const std::filesystem::path& path);

}  // namespace qel::io
