// Strict readers of the `qel` command's option values, and the CLI11 options built on them.
//
// CLI11 reads "-1" into an unsigned option as a huge count and "nan", "inf" or "1e400" into a tolerance as
// they stand. These readers take the option's whole text and accept only what the option means; anything
// else is a usage error raised while the command line is parsed, before any file is read:
//   - text that is not a number at all: "Could not convert: --NAME = TEXT";
//   - a number outside the option's range: "--NAME: expected WHAT, found 'TEXT'".
// The text of a refused value is escaped as every text the command prints (`escaped`), so the message stays
// one line.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::cli {

// A decimal count 0 … 2^64 − 1: digits only, no sign, no space; nullopt for anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_count(std::string_view text);

// A decimal or exponent form (as std::from_chars reads it) whose value is finite and at least 0; nullopt for
// anything else, including a value that overflows or underflows binary64.
[[nodiscard]] std::optional<double> parse_tolerance(std::string_view text);

// An option holding a count; `target` is set when the option is given.
CLI::Option* add_count_option(CLI::App& command, const std::string& name, std::optional<std::uint64_t>& target,
                              const std::string& description);
CLI::Option* add_count_option(CLI::App& command, const std::string& name, std::uint64_t& target,
                              const std::string& description);

// An option holding a tolerance (finite, at least 0).
CLI::Option* add_tolerance_option(CLI::App& command, const std::string& name, double& target,
                                  const std::string& description);

}  // namespace qel::cli
