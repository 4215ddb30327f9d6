// `OneStateProblem`: the definition of a problem with one state and one control,
// x(k+1) = a·x(k) + b·u(k) + offset over `horizon` stages from the known x(0) = `initial`, with the linear
// objective `objective_weight`·x(T) and state times 0, 1, …, T.
//
// With every member left at its default it is the report program's problem: x1 = 0·x0 + 1·u0 + 0, x0 = 2,
// u0 fixed to 3, both states free, objective x1, named "app01-plan-report". The program and the tests build
// that problem, and its variations, only through this builder. `definition()` only assembles plain data;
// whether the result is a valid problem is for publication to decide.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "qel/problem/components.h"
#include "qel/problem/problem_definition.h"
#include "qel/problem/stage_domain.h"

namespace qel::problem {

struct OneStateProblem {
  std::size_t horizon = 1;
  double a = 0.0;
  double b = 1.0;
  double offset = 0.0;
  double initial = 2.0;
  std::vector<StageDomain> states{};    // empty: unconstrained at every state time
  std::vector<StageDomain> controls{};  // empty: fixed to 3 at every stage
  double objective_weight = 1.0;
  std::optional<TemporalConstraints> temporal{};
  InformationPattern information = InformationPattern::observation_free;
  std::string name = "app01-plan-report";

  [[nodiscard]] ProblemDefinition definition() const;
};

}  // namespace qel::problem
