#include "qel/io/input_error.h"

#include "qel/core/escape.h"

namespace qel::io {

std::string describe(const InputError& error) {
  // The source, the pointer (member names) and the message (a parser's message quotes what it last read)
  // all carry text from outside.
  std::string text = escaped(error.source);
  if (error.line != 0) {
    // Appended piece by piece: `":" + std::to_string(…)` inserts at the front of a temporary, which GCC 12
    // at -O3 takes for an overlapping copy (-Wrestrict).
    text += ':';
    text += std::to_string(error.line);
    text += ':';
    text += std::to_string(error.column);
  }
  if (!error.pointer.empty()) {
    if (!text.empty()) text += ": ";
    append_escaped(text, error.pointer);
  }
  if (!text.empty()) text += ": ";
  append_escaped(text, error.message);
  return text;
}

}  // namespace qel::io
