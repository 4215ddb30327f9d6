/*
 * Checks the builder by reading back the plain definition it returns, first with every default and
 * then with longer horizons and caller-given domains. Expected values are written as literals, so
 * a changed default in the builder fails here. The definition is never published, so these tests
 * say nothing about its validity.
 */
#include "qel/problem/one_state_problem.h"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "qel/model/system_model.h"
#include "qel/optimization/objective.h"

namespace qel::problem {
namespace {

// Left at its defaults, the builder gives the report program's problem, member by member.
TEST(OneStateProblem, DefaultsAreTheReportProgramsProblem) {
  const ProblemDefinition d = OneStateProblem{}.definition();
  EXPECT_EQ(d.name, "app01-plan-report");
  // Fatal on failure, because the lines below dereference the model.
  ASSERT_NE(d.model, nullptr);
  EXPECT_EQ(d.model->state_dimension, 1U);
  EXPECT_EQ(d.model->input_dimension, 1U);
  EXPECT_EQ(d.model->external_dimension, 0U);
  EXPECT_EQ(d.model->time_domain, model::TimeDomain::discrete);
  // std::get throws on another alternative, so this also checks that the dynamics are one set of
  // coefficients, not a list per stage.
  const auto& dynamics = std::get<model::DynamicsCoefficients>(d.model->dynamics);
  EXPECT_EQ(dynamics.a.values, std::vector<double>{0.0});
  EXPECT_EQ(dynamics.b.values, std::vector<double>{1.0});
  EXPECT_EQ(dynamics.e.rows, 1U);
  EXPECT_EQ(dynamics.e.cols, 0U);
  EXPECT_EQ(dynamics.offset, std::vector<double>{0.0});
  EXPECT_EQ(d.state_times, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(std::get<KnownInitial>(d.initial).state, std::vector<double>{2.0});
  EXPECT_EQ(std::get<ContinuousControls>(d.controls).stages, std::vector<StageDomain>{FixedPoint{{3.0}}});
  EXPECT_EQ(d.states, (std::vector<StageDomain>{UnconstrainedDomain{1}, UnconstrainedDomain{1}}));
  EXPECT_FALSE(d.temporal);
  EXPECT_FALSE(d.external);
  EXPECT_EQ(d.information, InformationPattern::observation_free);
  const auto& objective = std::get<optimization::LinearObjective>(d.objective);
  EXPECT_EQ(objective.c, std::vector<double>{1.0});
  EXPECT_EQ(objective.offset, 0.0);
}

// The horizon sets the state times and the default domains of every stage; given domains are kept as given.
TEST(OneStateProblem, HorizonAndGivenDomains) {
  const ProblemDefinition defaults = OneStateProblem{.horizon = 3}.definition();
  EXPECT_EQ(defaults.state_times, (std::vector<double>{0.0, 1.0, 2.0, 3.0}));
  // Horizon 3 has four state times, hence four state domains, but only three stages that take a
  // control.
  EXPECT_EQ(defaults.states, std::vector<StageDomain>(4, UnconstrainedDomain{1}));
  EXPECT_EQ(std::get<ContinuousControls>(defaults.controls).stages, std::vector<StageDomain>(3, FixedPoint{{3.0}}));

  // The lengths fit horizon 2: three states, two controls. Both lists differ from the defaults, so
  // a builder that ignored them would fail.
  const std::vector<StageDomain> states{FixedPoint{{2.0}}, UnconstrainedDomain{1}, FixedPoint{{1.0}}};
  const std::vector<StageDomain> controls{UnconstrainedDomain{1}, FixedPoint{{-1.0}}};
  const ProblemDefinition given = OneStateProblem{.horizon = 2, .states = states, .controls = controls}.definition();
  EXPECT_EQ(given.states, states);
  EXPECT_EQ(std::get<ContinuousControls>(given.controls).stages, controls);
}

}  // namespace
}  // namespace qel::problem
