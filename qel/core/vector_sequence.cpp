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
  for (const auto& vector : vectors) block->values.insert(block->values.end(), vector.begin(), vector.end());
  // The views are made once every value is in place, so that no view can outlive a reallocation.
  block->vectors.reserve(vectors.size());
  const double* begin = block->values.data();
  for (const auto& vector : vectors) {
    // An empty vector gets a zero-length view and leaves begin in place: {{1, 2}, {}, {3}} gives
    // views at offsets 0, 2 and 2.
    block->vectors.emplace_back(begin, vector.size());
    begin += vector.size();
  }
  // Both spans must be taken before the move below, which leaves block null.
  vectors_ = block->vectors;
  values_ = block->values;
  block_ = std::move(block);
}

VectorSequence::VectorSequence(std::initializer_list<std::initializer_list<double>> vectors) { assign(vectors); }

VectorSequence::VectorSequence(std::span<const std::vector<double>> vectors) { assign(vectors); }

// Lengths are compared as well because the flat values alone cannot tell {{1, 2}, {3}} from {{1},
// {2, 3}}.
bool operator==(const VectorSequence& a, const VectorSequence& b) noexcept {
  // Values compare with == even between copies of one block, so a sequence holding NaN equals nothing.
  return std::ranges::equal(a.vectors_, b.vectors_,
                            [](std::span<const double> x, std::span<const double> y) { return x.size() == y.size(); }) &&
         std::ranges::equal(a.values_, b.values_);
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
