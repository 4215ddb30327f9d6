#include "qel/core/vector_sequence.h"

#include <algorithm>

namespace qel {

template <class Range>
void VectorSequence::assign(const Range& vectors) {
  if (vectors.size() == 0) return;
  auto block = std::make_shared<Block>();
  std::size_t count = 0;
  for (const auto& vector : vectors) count += vector.size();
  block->values.reserve(count);
  block->offsets.reserve(vectors.size() + 1);
  block->offsets.push_back(0);
  for (const auto& vector : vectors) {
    block->values.insert(block->values.end(), vector.begin(), vector.end());
    block->offsets.push_back(block->values.size());
  }
  values_ = block->values.data();
  offsets_ = block->offsets.data();
  size_ = vectors.size();
  block_ = std::move(block);
}

VectorSequence::VectorSequence(std::initializer_list<std::initializer_list<double>> vectors) { assign(vectors); }

VectorSequence::VectorSequence(std::span<const std::vector<double>> vectors) { assign(vectors); }

std::vector<std::vector<double>> VectorSequence::to_vectors() const {
  std::vector<std::vector<double>> vectors;
  vectors.reserve(size());
  for (const std::span<const double> vector : *this) vectors.emplace_back(vector.begin(), vector.end());
  return vectors;
}

bool operator==(const VectorSequence& a, const VectorSequence& b) noexcept {
  // Values compare with == even between copies of one block, so a sequence holding NaN equals nothing.
  return a.size_ == b.size_ && std::equal(a.offsets_, a.offsets_ + a.size_ + 1, b.offsets_) &&
         std::ranges::equal(a.values(), b.values());
}

std::ostream& operator<<(std::ostream& out, const VectorSequence& sequence) {
  out << '[';
  for (std::size_t k = 0; k < sequence.size(); ++k) {
    out << (k == 0 ? "[" : ", [");
    const std::span<const double> vector = sequence[k];
    for (std::size_t i = 0; i < vector.size(); ++i) out << (i == 0 ? "" : ", ") << vector[i];
    out << ']';
  }
  return out << ']';
}

}  // namespace qel
