#include "qel/io/input_error.h"

namespace qel::io {

std::string describe(const InputError& error) {
  std::string text = error.source;
  if (error.line != 0) {
    text += ":" + std::to_string(error.line) + ":" + std::to_string(error.column);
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
