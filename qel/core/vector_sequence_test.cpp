#include "qel/core/vector_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>
#include <sstream>
#include <utility>
#include <vector>

namespace qel {
namespace {

using Vectors = std::vector<std::vector<double>>;

// The vectors copied out, as separate editable vectors.
Vectors to_vectors(const VectorSequence& sequence) {
  Vectors vectors;
  for (const std::span<const double> vector : sequence) vectors.emplace_back(vector.begin(), vector.end());
  return vectors;
}

// Every vector reads back with its own length and values, empty vectors included, from either way of
// building; the values lie end to end.
TEST(VectorSequence, ReadsBackWhatItWasBuiltFrom) {
  const Vectors shapes[] = {{}, {{}}, {{1.0}}, {{1.0, 2.0}, {}, {3.0}}, {{}, {-0.0, 4.5, 1e-310}}};
  for (const Vectors& vectors : shapes) {
    const VectorSequence sequence = vectors;
    ASSERT_EQ(sequence.size(), vectors.size());
    EXPECT_EQ(sequence.empty(), vectors.empty());
    std::vector<double> laid_out;
    std::size_t k = 0;
    for (const std::span<const double> vector : sequence) {
      EXPECT_EQ(std::vector<double>(vector.begin(), vector.end()), vectors[k]);
      EXPECT_EQ(sequence[k].size(), vectors[k].size());
      laid_out.insert(laid_out.end(), vectors[k].begin(), vectors[k].end());
      ++k;
    }
    EXPECT_EQ(k, vectors.size());
    EXPECT_EQ(std::vector<double>(sequence.values().begin(), sequence.values().end()), laid_out);
    EXPECT_EQ(to_vectors(sequence), vectors);
  }

  const VectorSequence braced = {{2.0}, {}, {3.0, -0.0}};
  EXPECT_EQ(to_vectors(braced), (Vectors{{2.0}, {}, {3.0, -0.0}}));
  EXPECT_TRUE(std::signbit(braced.back()[1]));
  EXPECT_EQ(braced.front()[0], 2.0);
}

// A copy shares the values of its source; assigning new vectors leaves the other copies as they were.
TEST(VectorSequence, CopiesShareOneBlock) {
  VectorSequence original = {{1.0, 2.0}, {3.0}};
  const VectorSequence copy = original;
  EXPECT_EQ(copy.values().data(), original.values().data());
  EXPECT_EQ(copy[1].data(), original[1].data());

  Vectors edited = to_vectors(original);
  edited[0][1] = 7.0;
  original = edited;
  EXPECT_EQ(original[0][1], 7.0);
  EXPECT_EQ(copy[0][1], 2.0);
}

// A move takes the block over and leaves its source empty and usable; nothing reads the moved block through
// the source.
TEST(VectorSequence, MoveLeavesTheSourceEmpty) {
  VectorSequence source = {{1.0}, {2.0, 3.0}};
  const double* block = source.values().data();
  VectorSequence moved = std::move(source);
  EXPECT_EQ(moved.values().data(), block);
  EXPECT_EQ(moved[1][1], 3.0);
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(source.size(), 0U);
  EXPECT_TRUE(source.values().empty());
  EXPECT_EQ(source, VectorSequence{});

  VectorSequence assigned = {{4.0}};
  assigned = std::move(moved);
  EXPECT_EQ(assigned.values().data(), block);
  EXPECT_EQ(assigned.size(), 2U);
  EXPECT_TRUE(moved.empty());
  moved = assigned;
  EXPECT_EQ(moved, assigned);
  EXPECT_EQ(moved[0][0], 1.0);
}

// Iterators walk the vectors in order, work with the standard algorithms, and stay valid when the sequence
// they came from is moved, as a vector's do.
TEST(VectorSequence, IteratorsOutliveAMove) {
  VectorSequence source = {{1.0}, {}, {2.0, 3.0}};
  const VectorSequence::iterator first = source.begin();
  const VectorSequence::iterator last = source.end();
  const VectorSequence moved = std::move(source);
  ASSERT_EQ(std::distance(first, last), 3);
  EXPECT_EQ(first, moved.begin());
  EXPECT_EQ((*first)[0], 1.0);
  EXPECT_TRUE(first[1].empty());
  EXPECT_EQ(first[2].size(), 2U);
  const std::vector<std::span<const double>> views(moved.begin(), moved.end());
  EXPECT_EQ(views.size(), 3U);
  EXPECT_EQ(std::ranges::count_if(moved, [](std::span<const double> v) { return v.empty(); }), 1);
  EXPECT_EQ(VectorSequence{}.begin(), VectorSequence{}.end());
}

// Equal as vectors of vectors are: the same split into vectors and values equal under ==.
TEST(VectorSequence, ComparesAsVectorsOfVectors) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Vectors a, b;
  };
  const Case cases[] = {
      {{}, {}},
      {{}, {{}}},
      {{{}}, {{}, {}}},
      {{{1.0, 2.0}, {3.0}}, {{1.0, 2.0}, {3.0}}},
      {{{1.0, 2.0}, {3.0}}, {{1.0}, {2.0, 3.0}}},
      {{{1.0, 2.0}}, {{1.0, 2.0}, {}}},
      {{{0.0}}, {{-0.0}}},
      {{{kNaN}}, {{kNaN}}},
      {{{1.0}}, {{std::nextafter(1.0, 2.0)}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VectorSequence(c.a) == VectorSequence(c.b), c.a == c.b) << VectorSequence(c.a);
  }
  // Copies of one block still compare their values.
  const VectorSequence nan = {{kNaN}};
  const VectorSequence shared = nan;
  EXPECT_FALSE(nan == shared);
  EXPECT_TRUE(VectorSequence{{1.0}} == VectorSequence{{1.0}});
}

TEST(VectorSequence, Prints) {
  std::ostringstream out;
  out << VectorSequence{{1.0, 2.5}, {}, {-3.0}} << ' ' << VectorSequence{};
  EXPECT_EQ(out.str(), "[[1, 2.5], [], [-3]] []");
}

}  // namespace
}  // namespace qel
