#include "qel/verification/field_text.h"

#include <new>
#include <ostream>

namespace qel::verification {

// The plain allocation functions, not the array forms: a long text is one block of exactly its size.
char* FieldText::allocate(std::size_t size) { return static_cast<char*>(::operator new(size)); }

void FieldText::deallocate(char* heap) noexcept { ::operator delete(heap); }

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
