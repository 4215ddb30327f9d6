// The problem the examples share: a cart on a rail (position p, velocity v, force u) over three steps,
//   x(k+1) = [1 1; 0 1] x(k) + [0; 1] u(k),   x(0) = (0, 0),   -1 <= u(k) <= 1,   objective p(3),
// and `take`, which unwraps a factory's result or ends the program with its finding.
#pragma once

#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/numeric/matrix.h"
#include "qel/problem/problem_definition.h"
#include "qel/sets/native_set.h"

namespace cart {

// The value of a factory's result, or the program ends with the finding.
template <class T, class... Findings>
T take(std::variant<T, Findings...> result) {
  if (auto* value = std::get_if<T>(&result)) {
    return std::move(*value);
  }
  if (auto* finding = std::get_if<qel::Diagnostic>(&result)) {
    std::cerr << finding->field << ": " << finding->message << '\n';
  }
  std::exit(EXIT_FAILURE);
}

// The interval lower <= x <= upper of one coordinate, as the rows x <= upper and -x <= -lower.
inline qel::sets::SetHandle interval(const char* id, const char* label, double lower, double upper) {
  using namespace qel;
  sets::HPolyhedron rows{take(numeric::make_dense_matrix({2, 1, {1.0, -1.0}})),
                         take(numeric::make_vector(std::vector{upper, -lower})),
                         take(numeric::make_dense_matrix({0, 1, {}})), take(numeric::make_vector({}))};
  return sets::handle(take(sets::make_h_polyhedron({id, 1, {label}}, std::move(rows))));
}

// The authored definition; `publish` turns it into a problem.
inline qel::problem::ProblemDefinition definition(const char* name) {
  using namespace qel;
  auto model = std::make_shared<model::SystemModel>();
  model->state_dimension = 2;
  model->input_dimension = 1;
  // A, B, E (no external inputs) and the offset, one record for every step.
  model->dynamics = model::DynamicsCoefficients{
      numeric::AuthoredDenseMatrix{2, 2, {1.0, 1.0, 0.0, 1.0}}, numeric::AuthoredDenseMatrix{2, 1, {0.0, 1.0}},
      numeric::AuthoredDenseMatrix{2, 0, {}}, std::vector{0.0, 0.0}};

  const problem::SetDomain force{interval("unit-force", "u", -1.0, 1.0)};
  problem::ProblemDefinition definition;
  definition.name = name;
  definition.model = std::move(model);
  definition.state_times = {0.0, 1.0, 2.0, 3.0};
  definition.initial = problem::KnownInitial{{0.0, 0.0}};
  definition.controls = problem::ContinuousControls{{force, force, force}};
  definition.states.assign(4, problem::UnconstrainedDomain{2});
  definition.objective = optimization::LinearObjective{{1.0, 0.0}, 0.0};
  return definition;
}

}  // namespace cart
