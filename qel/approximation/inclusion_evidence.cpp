#include "qel/approximation/inclusion_evidence.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <variant>

#include "qel/numeric/rows_verdict.h"

namespace qel::approximation {

namespace {

using numeric::Matrix;
using numeric::Vector;

// Both matrices over the same columns and one right-hand side per row. Native sets always are; the
// predicates also accept polyhedra assembled by hand, and must not read past their ends.
bool is_well_shaped(const sets::HPolyhedron& h) {
  return h.inequality_matrix.cols() == h.equality_matrix.cols() &&
         h.inequality_rhs.size() == h.inequality_matrix.rows() && h.equality_rhs.size() == h.equality_matrix.rows();
}

bool rows_equal(const Matrix& s_matrix, const Vector& s_rhs, std::size_t s_row, const Matrix& t_matrix,
                const Vector& t_rhs, std::size_t t_row) {
  if (!(s_rhs[s_row] == t_rhs[t_row])) return false;
  const std::size_t cols = s_matrix.cols();
  for (std::size_t k = 0; k < cols; ++k) {
    if (!(s_matrix.coefficient(s_row, k) == t_matrix.coefficient(t_row, k))) return false;
  }
  return true;
}

// Every row of the superset's class appears among the subset's rows of the same class.
bool class_retained(const Matrix& s_matrix, const Vector& s_rhs, const Matrix& t_matrix, const Vector& t_rhs) {
  for (std::size_t i = 0; i < s_matrix.rows(); ++i) {
    bool found = false;
    for (std::size_t j = 0; j < t_matrix.rows() && !found; ++j) {
      found = rows_equal(s_matrix, s_rhs, i, t_matrix, t_rhs, j);
    }
    if (!found) return false;
  }
  return true;
}

// Labels are compared byte for byte in order; two empty lists are equal. The ambient dimensions must agree
// as well: without them the predicates below would compare sets of different spaces.
bool same_coordinates(const sets::SetDescriptor& a, const sets::SetDescriptor& b) {
  return a.ambient_dimension == b.ambient_dimension && a.labels == b.labels;
}

// Every row of `polyhedron` holds exactly at `point`, which has one value per column. A row whose value
// cannot be formed (a non-finite number) counts as not holding.
bool rows_hold(const sets::HPolyhedron& polyhedron, std::span<const double> point) {
  using numeric::RowClass;
  using numeric::RowsVerdict;
  return numeric::rows_verdict(polyhedron.inequality_matrix, polyhedron.inequality_rhs, point,
                               RowClass::inequality) == RowsVerdict::hold &&
         numeric::rows_verdict(polyhedron.equality_matrix, polyhedron.equality_rhs, point, RowClass::equality) ==
             RowsVerdict::hold;
}

// `point_in_h_polyhedron` for a native H-polyhedron and a native point of the same ambient dimension. Their
// factories have checked what the general predicate checks again: both matrices have one column per
// coordinate and one right-hand side per row, the point one value per coordinate, and every stored number
// is finite.
bool native_point_in_h_polyhedron(const sets::HPolyhedron& polyhedron, const sets::Singleton& point) {
  return rows_hold(polyhedron, point.point.values());
}

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

}  // namespace

std::uint64_t retention_work(const sets::HPolyhedron& superset, const sets::HPolyhedron& subset) {
  const std::uint64_t pairs =
      saturating_sum(saturating_product(superset.inequality_matrix.rows(), subset.inequality_matrix.rows()),
                     saturating_product(superset.equality_matrix.rows(), subset.equality_matrix.rows()));
  return saturating_product(saturating_sum(superset.inequality_matrix.cols(), 1), pairs);
}

bool point_in_h_polyhedron(const sets::HPolyhedron& polyhedron, std::span<const double> point) {
  if (!is_well_shaped(polyhedron) || point.size() != polyhedron.inequality_matrix.cols()) return false;
  // A non-finite coordinate is refused before any row: a zero coefficient would otherwise skip it.
  for (const double x : point) {
    if (!std::isfinite(x)) return false;
  }
  return rows_hold(polyhedron, point);
}

bool constraints_retained(const sets::HPolyhedron& superset, const sets::HPolyhedron& subset) {
  if (!is_well_shaped(superset) || !is_well_shaped(subset) ||
      superset.inequality_matrix.cols() != subset.inequality_matrix.cols()) {
    return false;
  }
  return class_retained(superset.inequality_matrix, superset.inequality_rhs, subset.inequality_matrix,
                        subset.inequality_rhs) &&
         class_retained(superset.equality_matrix, superset.equality_rhs, subset.equality_matrix,
                        subset.equality_rhs);
}

InclusionSearch search_inclusion_evidence(ApproximationRelation relation, const sets::SetHandle& input,
                                          const sets::SetHandle& output, std::uint64_t work_limit) {
  return detail::search_inclusion_evidence(relation, input, output, sets::native_storage(output), work_limit);
}

namespace detail {

InclusionSearch search_inclusion_evidence(ApproximationRelation relation, const sets::SetHandle& input,
                                          const sets::SetHandle& output, const sets::detail::Storage* output_set,
                                          std::uint64_t work_limit) {
  // A relation other than these two asks for no inclusion, or names no relation at all.
  if (relation != ApproximationRelation::inner && relation != ApproximationRelation::outer) return {};
  const bool inner = relation == ApproximationRelation::inner;

  if (output == input) return {InclusionBasis::identical_set};

  // Both handles stay alive for the whole search, so their storage is read without sharing it.
  const sets::detail::Storage* input_set = sets::native_storage(input);
  if (input_set == nullptr || output_set == nullptr) return {};
  const sets::detail::Storage& in = *input_set;
  const sets::detail::Storage& out = *output_set;

  if (!same_coordinates(in.descriptor, out.descriptor)) return {};

  const auto* input_h = std::get_if<sets::HPolyhedron>(&in.content);
  const auto* output_h = std::get_if<sets::HPolyhedron>(&out.content);

  if (inner) {
    const auto* point = std::get_if<sets::Singleton>(&out.content);
    if (input_h != nullptr && point != nullptr && native_point_in_h_polyhedron(*input_h, *point)) {
      return {InclusionBasis::h_point_containment};
    }
  } else {
    const auto* point = std::get_if<sets::Singleton>(&in.content);
    if (output_h != nullptr && point != nullptr && native_point_in_h_polyhedron(*output_h, *point)) {
      return {InclusionBasis::h_point_containment};
    }
  }

  InclusionSearch search;
  if (input_h != nullptr && output_h != nullptr) {
    const sets::HPolyhedron& superset = inner ? *input_h : *output_h;
    const sets::HPolyhedron& subset = inner ? *output_h : *input_h;
    // Decided from the shapes alone, before any row is compared.
    if (retention_work(superset, subset) > work_limit) {
      search.work_limit_reached = true;
    } else if (constraints_retained(superset, subset)) {
      return {InclusionBasis::h_constraint_containment};
    }
  }

  if (inner) {
    const auto* v = std::get_if<sets::VPolyhedron>(&out.content);
    if (std::holds_alternative<sets::EmptySet>(out.content) || (v != nullptr && v->vertices.rows() == 0)) {
      search.basis = InclusionBasis::empty_subset;
    }
  } else if (std::holds_alternative<sets::WholeSpace>(out.content)) {
    search.basis = InclusionBasis::universal_superset;
  }
  return search;
}

}  // namespace detail

}  // namespace qel::approximation
