// Stage costs: the running part of a problem's objective, paid at every transition stage beside the terminal
// objective φ(x_T):
//
//     ℓₖ(x, u) = ½ xᵀQₖx + xᵀSₖu + ½ uᵀRₖu + qₖᵀx + rₖᵀu + cₖ      (quadratic)
//     ℓₖ(x, u) = qₖᵀx + rₖᵀu + cₖ                                   (linear)
//
// with n states and m inputs: Q n × n, S n × m, R m × m, q of length n, r of length m. A problem carries one
// cost for every stage (the common case) or one per stage k = 0 … T−1 (time-varying weights, a reference
// trajectory); its whole objective is Σₖ ℓₖ(xₖ, uₖ) + φ(x_T).
//
// The representation every consumer reads: a validated stage cost is an ordinary `ObjectiveStorage` of the
// stacked point z = (x, u), of dimension n + m,
//
//     quadratic: QuadraticContent {H = [[Q, S], [Sᵀ, R]], g = (q, r), offset c}, so ½ zᵀHz + g·z + c = ℓ(x, u);
//     linear:    LinearContent {g = (q, r), offset c},
//
// with the QuadraticEvidence of H. `StageCostStorage` holds one such handle per stage; a cost given once for
// every stage is validated once and its handle shared by all stages.
//
// Validation mirrors the quadratic objective's: every member has its shape and finite values; the block H
// is symmetric within the policy (so Q and R are) and positive semidefinite by the eigenvalue rule with the
// exact fallback of `check_quadratic`, so an exactly semidefinite block is accepted. Findings name the
// member under the stage cost's field path ("problem.stage_cost.R", "problem.stage_cost[3].psd"); the
// messages of the symmetry and semidefiniteness findings are the objective's own. Nothing here throws for
// bad input; allocation failure propagates.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "qel/numeric/matrix.h"
#include "qel/optimization/objective.h"

namespace qel::optimization {

// ℓ(x, u) = qᵀx + rᵀu + c.
struct LinearStageCost {
  std::vector<double> q;  // length n
  std::vector<double> r;  // length m
  double c = 0.0;
};

// ℓ(x, u) = ½ xᵀQx + xᵀSu + ½ uᵀRu + qᵀx + rᵀu + c. Every member is required; a cost without a cross term
// has S = 0 (n × m zeros).
struct QuadraticStageCost {
  numeric::AuthoredDenseMatrix state_weight;  // Q, n × n
  numeric::AuthoredDenseMatrix cross_weight;  // S, n × m
  numeric::AuthoredDenseMatrix input_weight;  // R, m × m
  std::vector<double> q;                      // length n
  std::vector<double> r;                      // length m
  double c = 0.0;
};

// Tag order is fixed: the canonical problem identity writes it.
using StageCost = std::variant<LinearStageCost, QuadraticStageCost>;
static_assert(std::is_same_v<std::variant_alternative_t<0, StageCost>, LinearStageCost>);
static_assert(std::is_same_v<std::variant_alternative_t<1, StageCost>, QuadraticStageCost>);

// One cost for every stage (tag 0) or one per transition stage, T in all (tag 1). Tag order is fixed.
using StageCostSpecification = std::variant<StageCost, std::vector<StageCost>>;
static_assert(std::is_same_v<std::variant_alternative_t<0, StageCostSpecification>, StageCost>);
static_assert(std::is_same_v<std::variant_alternative_t<1, StageCostSpecification>, std::vector<StageCost>>);

// The field path of a problem's stage costs; a per-stage cost appends its index ("problem.stage_cost[3]").
inline constexpr std::string_view kStageCostField = "problem.stage_cost";

namespace detail {

// Validated stage costs, created complete by make_stage_costs and never changed.
struct StageCostStorage {
  std::size_t state_dimension = 0;  // n
  std::size_t input_dimension = 0;  // m
  // One handle per stage k = 0 … T−1: the cost of stage k as an objective of (xₖ, uₖ) laid end to end.
  std::vector<std::shared_ptr<const ObjectiveStorage>> stages;
};

}  // namespace detail

// Validates one stage cost for n states and m inputs under `policy`; `field` is its path. Findings in order:
// the policy's (as make_objective reports them); then each member in the order Q, S, R, q, r: its shape
// (field + ".Q" …, "Stage cost Q must be n × n." …), then its values ("Stage cost coefficients must be
// finite."); then c (field + ".c"); then check_quadratic of the block H: a symmetry finding under the member
// that breaks it (".Q" or ".R"), a semidefiniteness finding under field + ".psd", an index-range finding
// under field + ".shape", each with the objective's message, and an ArithmeticFailure as it is.
[[nodiscard]] ArithmeticResult<std::shared_ptr<const detail::ObjectiveStorage>> make_stage_cost(
    const StageCost& cost, std::size_t state_dimension, std::size_t input_dimension, const ObjectivePolicy& policy,
    std::string_view field);

// Validates a problem's stage costs for n states, m inputs and horizon T. One cost for every stage is
// validated under kStageCostField; per-stage costs are first counted (a count other than T:
// kStageCostField, "Stage cost count must match the model horizon."), then validated in stage order under
// kStageCostField indexed by the stage.
[[nodiscard]] ArithmeticResult<std::shared_ptr<const detail::StageCostStorage>> make_stage_costs(
    const StageCostSpecification& costs, std::size_t state_dimension, std::size_t input_dimension,
    std::size_t horizon, const ObjectivePolicy& policy);

// The cost of stage k at (x, u): `evaluate` of the stage's objective at the stacked point, bit for bit, with
// its findings ("objective.point" for a wrong length of x or u or a nonfinite coordinate; an
// ArithmeticFailure for nonfinite arithmetic). k must be below the horizon.
[[nodiscard]] ArithmeticResult<double> evaluate_stage_cost(const detail::StageCostStorage& costs, std::size_t stage,
                                                           std::span<const double> x, std::span<const double> u);

}  // namespace qel::optimization
