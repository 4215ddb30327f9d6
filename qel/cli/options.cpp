/*
 * Reads option values strictly and hooks those readers into CLI11. Each public add function passes
 * a parser, the wording of its accepted range and a setter to one shared template, which registers
 * a callback taking the raw text. During parsing the callback either stores the value through the
 * setter or throws a CLI11 error, so a refused text leaves the target unchanged. The setters hold
 * references, so the targets must outlive the parse.
 */
#include "qel/cli/options.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "qel/core/escape.h"

namespace qel::cli {
namespace {

// Whether the text is a number at all, for the choice between the two usage errors.
bool looks_numeric(std::string_view text) {
  // Only the start of the text is judged, after one sign: "-1" and "12x" count as numeric and get
  // the range message, "abc" and "" the conversion one.
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  return !text.empty() && ((text.front() >= '0' && text.front() <= '9') || text.front() == '.' ||
                           text.starts_with("inf") || text.starts_with("nan"));
}

template <class T, class Parse>
CLI::Option* add_parsed_option(CLI::App& command, const std::string& name, Parse parse, const std::string& expected,
                               const std::string& description, const std::string& type_name, T set) {
  // The callback runs later, when the command line is parsed, so it captures its strings and
  // functions by value.
  CLI::Option* option = command.add_option_function<std::string>(
      name,
      [name, parse, expected, set](const std::string& text) {
        const auto value = parse(text);
        if (!value) {
          if (!looks_numeric(text)) throw CLI::ConversionError(name, std::vector<std::string>{escaped(text)});
          throw CLI::ValidationError(name, "expected " + expected + ", found '" + escaped(text) + "'");
        }
        set(*value);
      },
      description);
  option->type_name(type_name);
  return option;
}

constexpr const char* kCount = "an integer from 0 to 18446744073709551615";

}  // namespace

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no sign for an unsigned type, so "-1" and "+1" are refused, as is an empty text.
  const auto [stop, code] = std::from_chars(text.data(), end, value, 10);
  // "12x" converts without an error code but stops at the x, hence the second test;
  // 18446744073709551616 fails the first.
  if (code != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<double> parse_tolerance(std::string_view text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  // The general format takes "0.5" and "1e-6" but no hexadecimal; "-0" also passes, since negative
  // zero compares equal to zero.
  const auto [stop, code] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // result_out_of_range is overflow (1e400) or underflow; neither is the number the user wrote.
  if (code != std::errc() || stop != end || !std::isfinite(value) || !(value >= 0.0)) return std::nullopt;
  return value;
}

CLI::Option* add_count_option(CLI::App& command, const std::string& name, std::optional<std::uint64_t>& target,
                              const std::string& description) {
  return add_parsed_option(command, name, parse_count, kCount, description, "UINT",
                           [&target](std::uint64_t value) { target = value; });
}

CLI::Option* add_count_option(CLI::App& command, const std::string& name, std::uint64_t& target,
                              const std::string& description) {
  return add_parsed_option(command, name, parse_count, kCount, description, "UINT",
                           [&target](std::uint64_t value) { target = value; });
}

CLI::Option* add_tolerance_option(CLI::App& command, const std::string& name, double& target,
                                  const std::string& description) {
  CLI::Option* option = add_parsed_option(command, name, parse_tolerance, "a finite number, at least 0", description,
                                          "FLOAT", [&target](double value) { target = value; });
  // The default shown in the help is the value `target` holds now, so it must be initialised
  // before this call. This `to_chars` form writes the shortest text that reads back to the same
  // double, at most 24 characters, so 32 suffice.
  std::string shown;
  shown.resize(32);
  const auto printed = std::to_chars(shown.data(), shown.data() + shown.size(), target);
  shown.resize(static_cast<std::size_t>(printed.ptr - shown.data()));
  return option->default_str(shown);
}

}  // namespace qel::cli
