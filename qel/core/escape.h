// Text taken from outside (a file's member names, ids, labels and names; a file name or an option value
// from the command line) made safe to print in a one-line message.
//
// `escaped` keeps printable ASCII and well-formed UTF-8 as they stand and writes everything a terminal or a
// reader could take for something else as a visible escape:
//   - backslash as "\\", newline, carriage return and tab as "\n", "\r", "\t";
//   - every other ASCII control byte and DEL as "\xHH" (lower-case hexadecimal), so an escape sequence
//     never reaches the terminal;
//   - the C1 controls U+0080 … U+009F, the line and paragraph separators U+2028 and U+2029 and the
//     bidirectional controls U+202A … U+202E and U+2066 … U+2069 as "\u{XXXX}": they move or reorder what
//     is printed after them;
//   - each byte of malformed UTF-8 (a stray continuation byte, a truncated or overlong sequence, a
//     surrogate, a code point above U+10FFFF) as "\xHH".
// The result never holds a line break or a control character, and differs from the input only where the
// input would print as something other than itself.
#pragma once

#include <string>
#include <string_view>

namespace qel {

[[nodiscard]] std::string escaped(std::string_view text);
void append_escaped(std::string& out, std::string_view text);

}  // namespace qel
