// What the file readers return when their input cannot be read: one InputError that says where.
//
// A reader returns `InputResult<T>`: the value, or the one InputError of the first fault it met. Malformed
// JSON is located by line and column (1-based, counted in bytes); a well-formed document whose content is
// wrong is located by the JSON pointer of the offending member (for a missing member, the pointer it would
// have). Faults that belong to the whole document or file carry neither.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace qel::io {

struct InputError {
  std::string source;      // the file name, or empty when a JSON value was read directly
  std::size_t line = 0;    // 1-based line of malformed JSON; 0 when not located by position
  std::size_t column = 0;  // 1-based byte column within that line
  std::string pointer;     // JSON pointer of the offending member; empty when located by position or not at all
  std::string message;     // fixed English text

  friend bool operator==(const InputError&, const InputError&) = default;
};

// The value, or the one InputError of the first fault.
template <class T>
using InputResult = std::variant<T, InputError>;

// One line of text: "SOURCE:LINE:COLUMN: MESSAGE" for malformed JSON, "SOURCE: POINTER: MESSAGE" for
// content faults ("POINTER: MESSAGE" without a source), "SOURCE: MESSAGE" otherwise. An empty pointer
// names the document itself and prints as "/" would not, so it is left out. Source, pointer and message are
// escaped (qel/core/escape.h): a member name or a file name never breaks the line or reaches the terminal
// as a control sequence.
[[nodiscard]] std::string describe(const InputError& error);

}  // namespace qel::io
