#include "qel/verification/field_text.h"

#include <ostream>

namespace qel::verification {

char* FieldText::allocate(std::size_t size) { return new char[size]; }

void FieldText::deallocate(char* heap) noexcept { delete[] heap; }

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

std::ostream& operator<<(std::ostream& out, const FieldText& text) { return out << text.view(); }

}  // namespace qel::verification
