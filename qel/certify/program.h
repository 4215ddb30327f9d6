// The published problem as one linear or convex quadratic program over the full-history vector
// z = (x0, …, xT, u0, …, u(T−1)), in the form a solver takes:
//
//   minimise ½ zᵀPz + cost·z + cost_offset
//   subject to  equality · z = equality_rhs,  inequality · z ≤ inequality_rhs,  lower ≤ z ≤ upper.
//
// Column x_k[i] is k·n + i, column u_k[j] is (T + 1)·n + k·m + j. The rows, in order:
//  - equality: the initial state x0 = s (n rows), then the dynamics of stage k = 0 … T−1, row l of stage k
//    at n + k·n + l, written x(k+1)[l] − A_k[l]·x_k − B_k[l]·u_k = offset_k[l] + E_k[l]·w_k; then the
//    equality rows of the H-polyhedron state domains (stage 0 … T) and control domains (stage 0 … T−1);
//    then the temporal rows whose two endpoints agree, in row order;
//  - inequality: the inequality rows of the H-polyhedron state domains, then of the control domains, each
//    row a·x ≤ b as stored except the bound rows below; then for each temporal row with distinct endpoints,
//    −a·z ≤ −lower when it has a lower endpoint and then a·z ≤ upper when it has an upper one;
//  - bounds: a fixed-point or singleton domain fixes its coordinates; an H-polyhedron inequality row with a
//    single nonzero coefficient of +1 or −1 (a box side) is a bound, the tightest one kept, and not a row; an
//    empty domain is the row 0 ≤ −1; everything else is unbounded (±∞).
// The objective is the problem's whole one: the stage costs ℓ_k(x_k, u_k), k = 0 … T−1, and the terminal
// objective φ(x_T). `cost` holds their linear coefficients on their columns, `cost_offset` the sum of their
// constants (rounded to nearest when there are several), and P the symmetric part (H + Hᵀ)/2 of each
// quadratic part on its own columns; P has no entries when every part is linear.
//
// Every row, bound and cost is the problem's own binary64 data, except the dynamics right-hand side with a
// known external input, offset + E·w, which may be rounded to nearest (`rounded_rhs` is then set); the proven bound reads it
// from the model instead. The export fails with one unsupported Diagnostic for what it cannot write as
// such a program: a quantified initial state, finite or mixed controls, an uncertain external input, a
// V-polyhedron domain, a residual-norm objective, a continuous-time model or observation-dependent controls.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/problem/publication.h"

namespace qel::certify {

// Rows in compressed sparse form: row r owns entries offsets[r] .. offsets[r + 1).
struct SparseRows {
  std::size_t cols = 0;
  std::vector<std::size_t> offsets{0};
  std::vector<std::size_t> indices;
  std::vector<double> values;

  [[nodiscard]] std::size_t rows() const { return offsets.size() - 1; }
};

struct ExportedProgram {
  problem::detail::ProblemCoordinates coordinates;  // n, m, p, T
  std::size_t variables = 0;                        // (T + 1)·n + T·m
  std::vector<double> cost;                         // one per variable
  double cost_offset = 0.0;
  SparseRows quadratic;  // P, variables × variables; no rows stored for a linear objective
  bool is_quadratic = false;
  SparseRows equality;
  std::vector<double> equality_rhs;
  SparseRows inequality;
  std::vector<double> inequality_rhs;
  std::vector<double> lower;  // −∞ where unbounded
  std::vector<double> upper;  // +∞ where unbounded
  bool rounded_rhs = false;   // a dynamics right-hand side holds E·w, possibly rounded
  // False in the export made for the bound alone (detail::export_without_dynamics): `equality` then holds
  // only the rows after the structural ones, which the bound reads from the model, and `quadratic` no rows.
  bool structural_written = true;

  // The number of leading equality rows that are the initial state and the dynamics: (T + 1)·n.
  [[nodiscard]] std::size_t structural_rows() const { return (coordinates.horizon + 1) * coordinates.state_dimension; }
  // The number of equality rows of the program, written or not.
  [[nodiscard]] std::size_t equality_rows() const {
    return structural_written ? equality.rows() : structural_rows() + equality.rows();
  }
  // Where the rows after the structural ones begin in `equality`.
  [[nodiscard]] std::size_t first_stored_tail_row() const { return structural_written ? structural_rows() : 0; }
};

// The program of `problem`, or one unsupported Diagnostic (field "certify.<component>") for a problem
// outside the form above. Allocates the program; throws only on memory exhaustion.
[[nodiscard]] Result<std::shared_ptr<const ExportedProgram>> export_program(
    const problem::detail::ResolvedStorage& problem);

namespace detail {

// One part of the objective: a validated objective of the stacked point (x_k, u_k) of stage k (a stage cost,
// `controls` = m) or of x_T (the terminal objective, `controls` = 0). Local coordinate j is column
// `column(j)` of z.
struct CostPart {
  const optimization::detail::ObjectiveStorage* cost = nullptr;
  std::size_t stage = 0;          // k, or T for the terminal objective
  std::size_t state_first = 0;    // column of x_k[0]
  std::size_t control_first = 0;  // column of u_k[0]
  std::size_t states = 0;         // n
  std::size_t controls = 0;       // m, or 0 for the terminal objective

  [[nodiscard]] std::size_t size() const { return states + controls; }
  [[nodiscard]] std::size_t column(std::size_t local) const {
    return local < states ? state_first + local : control_first + (local - states);
  }
};

// The stage costs in stage order (none when the problem has none), then the terminal objective.
[[nodiscard]] std::vector<CostPart> cost_parts(const problem::detail::ResolvedStorage& problem);

// The export without the initial-state and dynamics rows (`structural_written` false) and without P (no rows
// at all): all the proven bound reads of the program, at a fraction of the size.
[[nodiscard]] Result<std::shared_ptr<const ExportedProgram>> export_without_dynamics(
    const problem::detail::ResolvedStorage& problem);

}  // namespace detail

}  // namespace qel::certify
