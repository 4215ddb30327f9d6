#include "qel/verification/field_text.h"

#include <algorithm>
#include <ostream>

namespace qel::verification {

char* FieldText::reserve(std::size_t size) {
  if (size > kInlineCapacity) {
    storage_.heap = new char[size];
    size_ = size;
    return storage_.heap;
  }
  size_ = size;
  return storage_.local;
}

void FieldText::release() noexcept {
  if (is_long()) delete[] storage_.heap;
  size_ = 0;
}

// std::copy, not memcpy: an empty view may carry a null pointer.
FieldText::FieldText(std::string_view text) { std::copy(text.begin(), text.end(), reserve(text.size())); }

void FieldText::take(FieldText& other) noexcept {
  size_ = other.size_;
  if (other.is_long()) {
    storage_.heap = other.storage_.heap;
  } else {
    // Only the characters in use are read: the rest of the inline buffer may never have been written.
    std::copy(other.storage_.local, other.storage_.local + other.size_, storage_.local);
  }
  other.size_ = 0;
}

FieldText::FieldText(FieldText&& other) noexcept { take(other); }

FieldText& FieldText::operator=(const FieldText& other) {
  if (this != &other) *this = FieldText(other);
  return *this;
}

FieldText& FieldText::operator=(FieldText&& other) noexcept {
  if (this != &other) {
    release();
    take(other);
  }
  return *this;
}

FieldText FieldText::joined(std::string_view first, std::string_view second, std::string_view third) {
  FieldText text;
  char* out = text.reserve(first.size() + second.size() + third.size());
  out = std::copy(first.begin(), first.end(), out);
  out = std::copy(second.begin(), second.end(), out);
  std::copy(third.begin(), third.end(), out);
  return text;
}

std::ostream& operator<<(std::ostream& out, const FieldText& text) { return out << text.view(); }

}  // namespace qel::verification
