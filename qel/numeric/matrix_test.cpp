#include "qel/numeric/matrix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "qel/core/diagnostic_matchers.h"

namespace qel::numeric {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

constexpr ExpectedDiagnostic kLayout{Severity::unsupported, "numeric.dense.layout", "Unknown dense layout."};
constexpr ExpectedDiagnostic kNegative{Severity::unsupported, "numeric.dense.stride",
                                       "Negative strides are unsupported."};
constexpr ExpectedDiagnostic kZeroStride{Severity::unsupported, "numeric.dense.stride",
                                         "Nonempty shapes require positive strides."};
constexpr ExpectedDiagnostic kLayoutRule{Severity::unsupported, "numeric.dense.stride",
                                         "Strides are inconsistent with the declared layout."};
constexpr ExpectedDiagnostic kOverlap{Severity::unsupported, "numeric.dense.stride",
                                      "Overlapping coefficient addresses are unsupported."};
constexpr ExpectedDiagnostic kExtent{Severity::invalid, "numeric.dense.extent",
                                     "Dense addressed extent overflows size_t."};
constexpr ExpectedDiagnostic kShort{Severity::invalid, "numeric.dense.storage",
                                    "Dense storage does not cover the addressed extent."};
constexpr ExpectedDiagnostic kNonfinite{Severity::invalid, "numeric.values",
                                        "Numeric coefficients must be finite doubles."};

// Each rule of dense view validation, in order: when two rules fail, the earlier one is reported.
TEST(ValidateDenseView, FirstFailedRuleWins) {
  const std::vector<double> six{1, 2, 3, 4, 5, 6};
  const std::vector<double> with_nan{1, kNaN, 3, 4, 5, 6};
  const auto L = [](int v) { return static_cast<DenseLayout>(v); };
  struct Case {
    const char* name;
    DenseView view;
    ExpectedDiagnostic expected;
  };
  const Case cases[] = {
      {"unknown layout before negative stride", {six.data(), 6, 2, 3, -1, 1, L(3)}, kLayout},
      {"negative layout value", {six.data(), 6, 2, 3, 3, 1, L(-1)}, kLayout},
      {"negative stride on an empty shape", {nullptr, 0, 0, 3, -1, 1, L(0)}, kNegative},
      {"negative column stride", {six.data(), 6, 2, 3, 3, -1, L(2)}, kNegative},
      {"zero stride before layout rule", {six.data(), 6, 2, 3, 0, 1, L(0)}, kZeroStride},
      {"row-major with column stride 2", {six.data(), 6, 2, 3, 6, 2, L(0)}, kLayoutRule},
      {"row-major with row stride below cols", {six.data(), 6, 2, 3, 2, 1, L(0)}, kLayoutRule},
      // A column-major view with col_stride below rows breaks the layout rule before the overlap test.
      {"column-major with col stride below rows", {six.data(), 6, 3, 2, 1, 2, L(1)}, kLayoutRule},
      {"strided overlap: (0,1) and (2,0) share address 4", {six.data(), 6, 3, 2, 2, 4, L(2)}, kOverlap},
      {"strided equal strides overlap", {six.data(), 6, 2, 2, 1, 1, L(2)}, kOverlap},
      {"extent multiplication overflows", {six.data(), 6, 4, 1, std::numeric_limits<std::ptrdiff_t>::max(), 1, L(2)},
       kExtent},
      {"extent addition overflows",
       {six.data(), 6, 2, 3, std::numeric_limits<std::ptrdiff_t>::max(), std::numeric_limits<std::ptrdiff_t>::max() - 1,
        L(2)},
       kExtent},
      {"storage shorter than extent", {six.data(), 5, 2, 3, 3, 1, L(0)}, kShort},
      {"NaN among addressed values", {with_nan.data(), 6, 2, 3, 3, 1, L(0)}, kNonfinite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(detail::validate_dense_view(c.view), HasDiagnostic(c.expected));
  }
}

// An extent whose sum is exactly 2^64 − 1 before the final +1 overflows; one below it does not.
TEST(ValidateDenseView, ExtentAdditionBoundary) {
  const std::ptrdiff_t big = std::numeric_limits<std::ptrdiff_t>::max();  // 2^63 − 1
  // (1 · (2^63 − 1)) + (1 · 2^63) = 2^64 − 1: the +1 overflows. 2^63 is not a ptrdiff_t, so use a 3-row view.
  const DenseView at_limit{nullptr, kSizeMax, 2, 3, big, big / 2 + 1, DenseLayout::strided};
  // (2^63 − 1) + 2 · (2^62) = 2^64 − 1.
  EXPECT_THAT(detail::validate_dense_view(at_limit), HasDiagnostic(kExtent));
  // (2^63 − 2) + 2 · (2^62) = 2^64 − 2: the extent 2^64 − 1 fits, so the storage rule is the one that fails.
  const DenseView below_limit{nullptr, kSizeMax - 1, 2, 3, big - 1, big / 2 + 1, DenseLayout::strided};
  EXPECT_THAT(detail::validate_dense_view(below_limit), HasDiagnostic(kShort));
}

// Strides that pass the gcd test are accepted, and gap values are copied but never examined.
TEST(ValidateDenseView, StridedViewCopiesExtentWithGaps) {
  // rows 3, cols 2, row_stride 2, col_stride 3: g = 1 and 3 < 3 fails, so no overlap. Extent 2·2 + 3 + 1 = 8.
  const std::vector<double> data{0, kInf, 2, 3, 4, 5, 6, 7, 99};
  auto result = detail::validate_dense_view({data.data(), data.size(), 3, 2, 2, 3, DenseLayout::strided});
  ASSERT_TRUE(std::holds_alternative<DenseMatrix>(result));
  const auto& m = std::get<DenseMatrix>(result);
  EXPECT_EQ(m.values, std::vector<double>(data.begin(), data.begin() + 8));  // NaN-free but +inf gap kept
  EXPECT_EQ(m.row_stride, 2);
  EXPECT_EQ(m.col_stride, 3);
  EXPECT_EQ(m.layout, DenseLayout::strided);
}

// A 1 × n row-major view never overlaps, however small its row stride may be for one row.
TEST(ValidateDenseView, SingleRowAndColumnMajorAccepted) {
  const std::vector<double> data{1, 2, 3, 4, 5, 6};
  EXPECT_TRUE(std::holds_alternative<DenseMatrix>(
      detail::validate_dense_view({data.data(), 6, 1, 6, 6, 1, DenseLayout::row_major})));
  auto cm = detail::make_dense_view_matrix({data.data(), 6, 2, 3, 1, 2, DenseLayout::column_major});
  ASSERT_TRUE(std::holds_alternative<Matrix>(cm));
  const auto& m = std::get<Matrix>(cm);
  EXPECT_EQ(m.coefficient(1, 0), 2);
  EXPECT_EQ(m.coefficient(0, 2), 5);
}

// Handles exist only around storage that a factory checked: neither handle can be built from storage.
static_assert(!std::is_constructible_v<Matrix, std::shared_ptr<const detail::MatrixStorage>>);
static_assert(!std::is_constructible_v<Matrix, std::shared_ptr<detail::MatrixStorage>>);
static_assert(!std::is_constructible_v<Matrix, detail::MatrixStorage>);
static_assert(!std::is_constructible_v<Vector, std::shared_ptr<const detail::VectorStorage>>);
static_assert(!std::is_constructible_v<Vector, std::shared_ptr<detail::VectorStorage>>);
static_assert(!std::is_constructible_v<Vector, detail::VectorStorage>);
static_assert(!std::is_default_constructible_v<Matrix> && !std::is_default_constructible_v<Vector>);
static_assert(std::is_copy_constructible_v<Matrix> && std::is_copy_constructible_v<Vector>);

// The view factory publishes what the view validation accepts, and passes its finding on unchanged.
TEST(MakeDenseViewMatrix, PublishesValidatedViewsOnly) {
  const std::vector<double> data{1, 2, 3, 4, 5, 6, 7, 8};
  // Offsets 1 and 6 are gaps of the 3 × 2 view with strides (2, 3); offset 5 is coefficient (1, 1).
  const std::vector<double> nan_in_gap{1, kNaN, 3, 4, 5, 6, kNaN, 8};
  const std::vector<double> with_nan{1, 2, 3, 4, 5, kNaN, 7, 8};
  auto strided = detail::make_dense_view_matrix({data.data(), 8, 3, 2, 2, 3, DenseLayout::strided});
  ASSERT_TRUE(std::holds_alternative<Matrix>(strided));
  const auto& m = std::get<Matrix>(strided);
  ASSERT_EQ(m.rows(), 3u);
  ASSERT_EQ(m.cols(), 2u);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_EQ(m.coefficient(i, j), data[i * 2 + j * 3]);
    }
  }
  EXPECT_THAT(detail::make_dense_view_matrix({with_nan.data(), 8, 3, 2, 2, 3, DenseLayout::strided}),
              HasDiagnostic(kNonfinite));
  EXPECT_TRUE(std::holds_alternative<Matrix>(
      detail::make_dense_view_matrix({nan_in_gap.data(), 8, 3, 2, 2, 3, DenseLayout::strided})));
  EXPECT_THAT(detail::make_dense_view_matrix({data.data(), 8, 3, 2, 2, 4, DenseLayout::strided}),
              HasDiagnostic(kOverlap));
  EXPECT_THAT(detail::make_dense_view_matrix({data.data(), 3, 2, 2, 2, 1, DenseLayout::row_major}),
              HasDiagnostic(kShort));
}

// Empty shapes succeed without looking at data or size, and store both strides as 0.
TEST(ValidateDenseView, EmptyShapesIgnoreDataAndKeepLayout) {
  auto result = detail::validate_dense_view({nullptr, 0, 0, 4, 7, 9, DenseLayout::column_major});
  ASSERT_TRUE(std::holds_alternative<DenseMatrix>(result));
  const auto& m = std::get<DenseMatrix>(result);
  EXPECT_EQ(m.rows, 0u);
  EXPECT_EQ(m.cols, 4u);
  EXPECT_EQ(m.row_stride, 0);
  EXPECT_EQ(m.col_stride, 0);
  EXPECT_EQ(m.layout, DenseLayout::column_major);
  EXPECT_TRUE(m.values.empty());
}

// make_dense_matrix's own rules run before the view's, in order.
TEST(MakeDenseMatrix, FirstFailedRuleWins) {
  struct Case {
    const char* name;
    AuthoredDenseMatrix authored;
    ExpectedDiagnostic expected;
  };
  const Case cases[] = {
      {"shape product overflows", {kSizeMax / 2 + 1, 2, {}},
       {Severity::invalid, "numeric.dense.shape", "Dense shape product overflows size_t."}},
      {"2 x 3 with five values", {2, 3, {1, 2, 3, 4, 5}},
       {Severity::invalid, "numeric.dense.storage", "Authored dense storage must equal rows times columns."}},
      {"0 x 5 with a value", {0, 5, {1}},
       {Severity::invalid, "numeric.dense.storage", "Authored dense storage must equal rows times columns."}},
      {"infinite coefficient", {2, 2, {1, 2, -kInf, 4}}, kNonfinite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(make_dense_matrix(c.authored), HasDiagnostic(c.expected));
  }
}

// An empty authored matrix is valid; its view has the authored shape, zero strides and no data.
TEST(MakeDenseMatrix, ZeroByFiveIsValid) {
  auto result = make_dense_matrix({0, 5, {}});
  ASSERT_TRUE(std::holds_alternative<Matrix>(result));
  const Matrix& m = std::get<Matrix>(result);
  EXPECT_EQ(m.rows(), 0u);
  EXPECT_EQ(m.cols(), 5u);
  const auto view = std::get<DenseView>(m.view());
  EXPECT_EQ(view.rows, 0u);
  EXPECT_EQ(view.cols, 5u);
  EXPECT_EQ(view.row_stride, 0);
  EXPECT_EQ(view.col_stride, 0);
  EXPECT_EQ(view.layout, DenseLayout::row_major);
  EXPECT_EQ(view.size, 0u);
}

// The factory copies the caller's numbers: later edits of the authored buffer do not reach the matrix.
TEST(MakeDenseMatrix, CopiesAndReadsRowMajor) {
  AuthoredDenseMatrix authored{2, 3, {1, 2, 3, 4, 5, -0.0}};
  auto result = make_dense_matrix(authored);
  authored.values.assign(6, 42.0);
  ASSERT_TRUE(std::holds_alternative<Matrix>(result));
  const Matrix m = std::get<Matrix>(result);
  EXPECT_EQ(m.coefficient(0, 2), 3);
  EXPECT_EQ(m.coefficient(1, 0), 4);
  EXPECT_TRUE(std::signbit(m.coefficient(1, 2)));
  const auto view = std::get<DenseView>(m.view());
  EXPECT_EQ(view.size, 6u);
  EXPECT_EQ(view.row_stride, 3);
  EXPECT_EQ(view.col_stride, 1);
  const Matrix copy = m;
  EXPECT_TRUE(copy.same_storage(m));
}

// CSR rules in order: storage sizes, offsets count, offset ends, then per row offsets before columns, and
// finite values only after the whole structure passed.
TEST(MakeCsrMatrix, FirstFailedRuleWins) {
  constexpr ExpectedDiagnostic storage{Severity::invalid, "numeric.csr.storage",
                                       "CSR values and column indices must have equal sizes."};
  constexpr ExpectedDiagnostic count{Severity::invalid, "numeric.csr.offsets",
                                     "CSR requires rows plus one offsets without overflow."};
  constexpr ExpectedDiagnostic ends{Severity::invalid, "numeric.csr.offsets",
                                    "CSR offsets must start at zero and end at nnz."};
  constexpr ExpectedDiagnostic order{Severity::invalid, "numeric.csr.offsets",
                                     "CSR offsets must be nondecreasing and within nnz."};
  constexpr ExpectedDiagnostic columns{Severity::invalid, "numeric.csr.indices",
                                       "CSR columns must be in range, sorted and unique within each row."};
  constexpr ExpectedDiagnostic values{Severity::invalid, "numeric.values", "CSR values must be finite doubles."};
  struct Case {
    const char* name;
    CsrMatrix csr;
    ExpectedDiagnostic expected;
  };
  const Case cases[] = {
      {"values and indices differ, offsets also bad", {1, 2, {5}, {0}, {}}, storage},
      {"rows at the maximum", {kSizeMax, 2, {0}, {}, {}}, count},
      {"too few offsets", {2, 2, {0, 1}, {0}, {1}}, count},
      {"offsets start at 1", {1, 2, {1, 1}, {0}, {1}}, ends},
      {"offsets end below nnz", {1, 2, {0, 1}, {0, 1}, {1, 2}}, ends},
      {"interior offset beyond nnz", {2, 2, {0, 3, 1}, {0}, {1}}, order},
      {"decreasing offsets", {3, 2, {0, 2, 1, 2}, {0, 1}, {1, 2}}, order},
      {"column out of range", {1, 2, {0, 1}, {2}, {1}}, columns},
      {"repeated column [1, 1]", {1, 3, {0, 2}, {1, 1}, {1, 2}}, columns},
      {"descending columns [2, 1]", {1, 3, {0, 2}, {2, 1}, {1, 2}}, columns},
      // Row 0's bad columns are found before row 1's bad offset is looked at.
      {"row 0 columns before row 1 offsets", {3, 3, {0, 2, 1, 3}, {2, 1, 0}, {1, 2, 3}}, columns},
      // Row 1's bad offset comes before row 2's bad columns.
      {"row 1 offsets before row 2 columns", {3, 3, {0, 1, 0, 2}, {0, 0}, {1, 2}}, order},
      {"NaN after a clean structure", {1, 3, {0, 2}, {0, 2}, {1, kNaN}}, values},
      {"NaN with bad columns reports columns", {1, 3, {0, 2}, {2, 0}, {kNaN, 1}}, columns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(make_csr_matrix(c.csr), HasDiagnostic(c.expected));
  }
}

// A CSR matrix with no rows needs exactly the single offset 0.
TEST(MakeCsrMatrix, ZeroRows) {
  EXPECT_TRUE(std::holds_alternative<Matrix>(make_csr_matrix({0, 4, {0}, {}, {}})));
  EXPECT_THAT(make_csr_matrix({0, 4, {}, {}, {}}),
              HasDiagnostic(Severity::invalid, "numeric.csr.offsets", "CSR requires rows plus one offsets without overflow."));
  EXPECT_THAT(make_csr_matrix({0, 4, {1}, {}, {}}),
              HasDiagnostic(Severity::invalid, "numeric.csr.offsets", "CSR offsets must start at zero and end at nnz."));
}

// coefficient binary-searches the row: stored columns give their value, missing ones 0.0.
TEST(MakeCsrMatrix, CoefficientSearchesWithinTheRow) {
  auto result = make_csr_matrix({3, 5, {0, 3, 3, 4}, {0, 2, 4, 2}, {1.5, -2, 3, 7}});
  ASSERT_TRUE(std::holds_alternative<Matrix>(result));
  const Matrix& m = std::get<Matrix>(result);
  const double expected[3][5] = {{1.5, 0, -2, 0, 3}, {0, 0, 0, 0, 0}, {0, 0, 7, 0, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 5; ++j) {
      SCOPED_TRACE(testing::Message() << i << "," << j);
      EXPECT_EQ(m.coefficient(i, j), expected[i][j]);
    }
  }
  const auto view = std::get<CsrView>(m.view());
  EXPECT_EQ(view.offsets.size(), 4u);
  EXPECT_EQ(view.indices.size(), 4u);
  EXPECT_EQ(view.values[3], 7);
}

// Vectors keep finite values and refuse infinities and NaN.
TEST(MakeVector, RefusesNonfiniteValues) {
  constexpr ExpectedDiagnostic nonfinite{Severity::invalid, "numeric.values", "Vector values must be finite doubles."};
  for (double bad : {kInf, -kInf, kNaN}) {
    const double values[] = {1.0, bad};
    EXPECT_THAT(make_vector(values), HasDiagnostic(nonfinite));
  }
  const double good[] = {1.0, -0.0, 5e-324};
  auto result = make_vector(good);
  ASSERT_TRUE(std::holds_alternative<Vector>(result));
  const Vector& v = std::get<Vector>(result);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2], 5e-324);
  EXPECT_EQ(v.values().data()[0], 1.0);
  EXPECT_TRUE(std::holds_alternative<Vector>(make_vector({})));
}

}  // namespace
}  // namespace qel::numeric
