#include "qel/approximation/supplied_inner_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "qel/testing/builders.h"
#include "qel/testing/values.h"

namespace qel::approximation {
namespace {

using qel::testing::dense_rows;
using qel::testing::HoldsAlternative;
using qel::testing::unwrap;
using qel::testing::vec;

sets::SetDefinition definition(std::string id) { return sets::SetDefinition{std::move(id), 1, {"x"}}; }

// The stage set [2, 4] and a request for an inner point of it.
const sets::SetHandle kStage = sets::handle(unwrap(sets::make_h_polyhedron(
    definition("stage"), sets::HPolyhedron{dense_rows(1, {{1.0}, {-1.0}}), vec({4.0, -2.0}), dense_rows(1, {}),
                                           vec({})})));

ApproximationRequest request() {
  return ApproximationRequest{"problem-1", "stage-check", "stage", kStage, "qel.singleton",
                              ApproximationRelation::inner, 1, 0};
}

sets::SetHandle point(std::string id, double x) {
  return sets::handle(unwrap(sets::make_singleton(definition(std::move(id)), vec({x}))));
}

const registry::MethodSelector kSelector{std::string(kSuppliedInnerSetMethod), std::nullopt};

// The registry holds the one method under its own ID and version, and no other.
TEST(SuppliedInnerSet, RegistersOneMethodUnderItsOwnIdentity) {
  EXPECT_EQ(kSuppliedInnerSetMethod, "qel.supplied-inner-set");
  const auto methods = supplied_inner_set(request(), point("inside", 3.0));
  const auto* entry = methods.find(kSuppliedInnerSetMethod);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->method_id, "qel.supplied-inner-set");
  EXPECT_EQ(entry->version, "1");
  EXPECT_EQ(methods.find("app01.literal-provider"), nullptr);

  const ApproximationResult other_version =
      approximate_set(methods, {std::string(kSuppliedInnerSetMethod), "2"}, request(), RunControl{});
  EXPECT_THAT(other_version, HoldsAlternative<registry::RegistryFailure>());
}

// The supplied set is taken on no word: a point of the stage set is admitted on its basis, with the
// library's own support on the evidence; a point outside it, or one asked of another input than the one the
// method was built for, is refused.
TEST(SuppliedInnerSet, AdmitsOnlyAnInnerSetOfTheRequestItWasBuiltFor) {
  const ApproximationResult inside =
      approximate_set(supplied_inner_set(request(), point("inside", 4.0)), kSelector, request(), RunControl{});
  ASSERT_THAT(inside, HoldsAlternative<EnclosedApproximation>());
  const auto& enclosed = std::get<EnclosedApproximation>(inside);
  EXPECT_EQ(enclosed.basis, InclusionBasis::h_point_containment);
  EXPECT_EQ(enclosed.output.output.identity, "inside");
  EXPECT_EQ(enclosed.output.relation, ApproximationRelation::inner);
  EXPECT_EQ(enclosed.output.evidence.problem, "problem-1");

  const ApproximationResult outside =
      approximate_set(supplied_inner_set(request(), point("outside", 5.0)), kSelector, request(), RunControl{});
  EXPECT_THAT(outside, HoldsAlternative<std::vector<Diagnostic>>());

  ApproximationRequest other_problem = request();
  other_problem.problem = "problem-2";
  const ApproximationResult elsewhere =
      approximate_set(supplied_inner_set(request(), point("inside", 3.0)), kSelector, other_problem, RunControl{});
  ASSERT_THAT(elsewhere, HoldsAlternative<std::vector<Diagnostic>>());
  EXPECT_EQ(std::get<std::vector<Diagnostic>>(elsewhere),
            std::vector<Diagnostic>{make_diagnostic(
                Severity::mismatch, "geometry.reference",
                "Evidence does not identify the requested operation, ordered inputs, ideal output and claim scope")});
}

}  // namespace
}  // namespace qel::approximation
