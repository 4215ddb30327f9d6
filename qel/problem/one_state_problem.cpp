/*
 * Turns the builder's scalars into one-by-one matrices in a newly allocated model, then wraps that
 * model in a definition, so separate calls never share a model.
 */
#include "qel/problem/one_state_problem.h"

#include <memory>
#include <utility>

#include "qel/model/system_model.h"
#include "qel/optimization/objective.h"

namespace qel::problem {

ProblemDefinition OneStateProblem::definition() const {
  auto model = std::make_shared<model::SystemModel>();
  model->state_dimension = 1;
  model->input_dimension = 1;
  model->external_dimension = 0;
  model->time_domain = model::TimeDomain::discrete;
  auto& dynamics = model->dynamics.emplace<model::DynamicsCoefficients>();
  dynamics.a = {1, 1, {a}};
  dynamics.b = {1, 1, {b}};
  // One row and no columns: the row count follows the state dimension, the column count the zero
  // external dimension.
  dynamics.e = {1, 0, {}};
  dynamics.offset = {offset};

  ProblemDefinition definition;
  definition.name = name;
  definition.model = std::move(model);
  // The bound is inclusive because a horizon of 2 needs three times: 0, 1 and 2.
  for (std::size_t k = 0; k <= horizon; ++k) definition.state_times.push_back(static_cast<double>(k));
  definition.initial = KnownInitial{{initial}};
  // A nonempty list passes through at its own length, neither padded nor trimmed to the horizon.
  definition.controls =
      ContinuousControls{controls.empty() ? std::vector<StageDomain>(horizon, FixedPoint{{3.0}}) : controls};
  // One more entry than the controls, since the final state has a domain but no control follows
  // it.
  definition.states = states.empty() ? std::vector<StageDomain>(horizon + 1, UnconstrainedDomain{1}) : states;
  definition.temporal = temporal;
  definition.information = information;
  definition.objective = optimization::LinearObjective{{objective_weight}, 0.0};
  return definition;
}

}  // namespace qel::problem
