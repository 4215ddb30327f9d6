#include "qel/io/input_error.h"

namespace qel::io {

std::string describe(const InputError& error) {
  std::string text = error.source;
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
    text += error.pointer;
  }
  if (!text.empty()) text += ": ";
  text += error.message;
  return text;
}

}  // namespace qel::io
