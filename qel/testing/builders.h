// Builders of numeric fixtures for tests and benchmarks: `dense(rows, cols, values)` (row-major),
// `dense_rows(cols, rows)` (one vector per row; `cols` fixes the width when there are no rows) and
// `vec(values)`. Each goes through the validating factory and throws std::runtime_error when the fixture is
// not valid (see `unwrap`).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "qel/numeric/matrix.h"
#include "qel/testing/values.h"

namespace qel::testing {

[[nodiscard]] inline numeric::Matrix dense(std::size_t rows, std::size_t cols, std::vector<double> values) {
  return unwrap(numeric::make_dense_matrix(numeric::AuthoredDenseMatrix{rows, cols, std::move(values)}));
}

[[nodiscard]] inline numeric::Matrix dense_rows(std::size_t cols, const std::vector<std::vector<double>>& rows) {
  numeric::AuthoredDenseMatrix authored{rows.size(), cols, {}};
  for (const auto& row : rows) authored.values.insert(authored.values.end(), row.begin(), row.end());
  return unwrap(numeric::make_dense_matrix(std::move(authored)));
}

[[nodiscard]] inline numeric::Vector vec(const std::vector<double>& values) {
  return unwrap(numeric::make_vector(values));
}

}  // namespace qel::testing
