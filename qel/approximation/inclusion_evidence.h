// Structural set-inclusion evidence: the library's own proof that an approximation's output and input are
// included in one another as requested, without trusting the provider and without any tolerance.
//
// The check is named "QEL native structural set-inclusion check". It recognises five structural situations
// in which the inclusion holds for certain (the same immutable set, an empty subset, a universal superset,
// retained H constraints, an H point containment decided exactly) and reports which one applied. Anything
// else yields no evidence. Numbers are compared with binary64 equality, and point containment is decided
// in exact fixed-point arithmetic that never rounds and never touches the heap. Comparing retained
// constraints costs rows × rows × columns whatever is stored, so that rule runs under a work limit decided
// from the shapes before any row is compared. Nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "qel/approximation/relation.h"
#include "qel/core/status.h"
#include "qel/sets/native_set.h"

namespace qel::approximation {

// The default work limit of the retained-constraint rule, in comparisons of binary64 values (about ten
// seconds' worth). A caller may raise it.
inline constexpr std::uint64_t kDefaultInclusionWorkLimit = std::uint64_t{1} << 32;

// What the structural check found under a work limit: a basis, or none; and whether the retained-constraint
// rule was skipped because its worst case exceeds the limit, in which case no evidence was found.
struct InclusionSearch {
  std::optional<InclusionBasis> basis;
  bool work_limit_reached = false;

  friend bool operator==(const InclusionSearch&, const InclusionSearch&) = default;
};

// The basis on which `output` stands in `relation` to `input`, or none. For `inner` the output is the
// subset and the input the superset; for `outer` the reverse. Any other relation gives no evidence. The
// first rule that applies wins: the same handle in all seven fields (identical_set, any payload); then both
// must be native sets with equal ambient dimensions and equal coordinate labels; then h_point_containment,
// h_constraint_containment, empty_subset (inner only), universal_superset (outer only).
//
// The retained-constraint rule runs only when `retention_work` of its superset and subset is at most
// `work_limit`. The rule's worst case is decided from the shapes before any
// row is compared. Beyond the limit the rule is skipped, the later rules are still tried (none of them can
// apply to two H-polyhedra), and `work_limit_reached` is set.
[[nodiscard]] InclusionSearch search_inclusion_evidence(ApproximationRelation relation, const sets::SetHandle& input,
                                                        const sets::SetHandle& output, std::uint64_t work_limit);

namespace detail {

// `search_inclusion_evidence` for a caller that has already looked up the output's native storage:
// `output_set` must be `sets::native_storage(output)` (null when the output is not a valid native set).
[[nodiscard]] InclusionSearch search_inclusion_evidence(ApproximationRelation relation, const sets::SetHandle& input,
                                                        const sets::SetHandle& output,
                                                        const sets::detail::Storage* output_set,
                                                        std::uint64_t work_limit);

}  // namespace detail

// The worst-case number of value comparisons of `constraints_retained`: (columns + 1) × (inequality row
// pairs + equality row pairs), each pair comparing its right-hand sides and every column. Saturates at
// 2^64 − 1 instead of wrapping.
[[nodiscard]] std::uint64_t retention_work(const sets::HPolyhedron& superset, const sets::HPolyhedron& subset);

// True when `point` satisfies every row of `polyhedron` exactly: each a·x − b is formed without rounding
// and must be ≤ 0 (inequality rows) or = 0 (equality rows). A non-finite coefficient, point value or
// right-hand side, or a point whose length differs from the polyhedron's columns, means not contained.
// A class without rows is satisfied. Allocates nothing.
[[nodiscard]] bool point_in_h_polyhedron(const sets::HPolyhedron& polyhedron, std::span<const double> point);

// True when every inequality row of `superset` is an inequality row of `subset` and every equality row of
// `superset` is an equality row of `subset`: coefficients and right-hand side equal as binary64 values
// (−0 equals +0). Polyhedra over different column counts retain nothing.
[[nodiscard]] bool constraints_retained(const sets::HPolyhedron& superset, const sets::HPolyhedron& subset);

}  // namespace qel::approximation
