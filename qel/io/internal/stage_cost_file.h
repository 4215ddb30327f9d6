// The "stage_cost" member of a problem document: the problem's stage costs, read into and written from
// optimization::StageCostSpecification.
//
//   "stage_cost": {"every_stage": COST}          one cost for every stage
//   "stage_cost": {"per_stage": [COST, ...]}     one cost per transition stage, T in all
//   COST: {"quadratic": {"Q", "S", "R", "q", "r", "c"}} or {"linear": {"q", "r", "c"}}
//
// ℓ(x, u) = ½ xᵀQx + xᵀSu + ½ uᵀRu + qᵀx + rᵀu + c. Q and R are required in a quadratic cost; S, q and r
// default to zeros of the model's shape (S is n × m) and c to 0. Matrices take either form of a problem
// document's matrices. Reading checks the form only; publication judges the values and shapes. A default S
// larger than kMaxExpandedCoefficients is refused, so that an omitted member cannot make the reader allocate
// more than a written one could.
#pragma once

#include <cstddef>
#include <string>

#include "qel/io/internal/json_fields.h"
#include "qel/numeric/matrix.h"
#include "qel/optimization/stage_cost.h"

namespace qel::io::detail {

// How the problem reader reads, and the writer writes, one dense matrix of coefficients.
using DenseReader = numeric::AuthoredDenseMatrix (*)(Json value, const std::string& pointer);
using DenseWriter = void (*)(Writer& out, const numeric::AuthoredDenseMatrix& matrix);

// The stage costs at `pointer`, for n states and m inputs; faults as the other members' (Fault).
[[nodiscard]] optimization::StageCostSpecification read_stage_costs(Json value, const std::string& pointer,
                                                                    std::size_t state_dimension,
                                                                    std::size_t input_dimension,
                                                                    DenseReader read_dense);

// The member's value, every member of every cost written out.
void write_stage_costs(Writer& out, const optimization::StageCostSpecification& costs, DenseWriter write_dense);

}  // namespace qel::io::detail
