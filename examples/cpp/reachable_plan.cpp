// The reachable-plan check: does the cart's plan (examples/cpp/cart.h) pass, at step 2, through a set that
// the library itself admits as an inner approximation of the target window 0.5 <= p <= 1.5 (any velocity),
// and does the whole plan verify? The inner set comes from a registered approximation method, which is not
// trusted: `check_reachable_plan` admits its answer only on exact structural evidence that it lies inside
// the window, decides the plan's state at step 2 against it exactly, and only then verifies the trajectory.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "cart.h"
#include "qel/approximation/approximation.h"
#include "qel/core/run_control.h"
#include "qel/core/status.h"
#include "qel/numeric/matrix.h"
#include "qel/plan/reachable_plan.h"
#include "qel/problem/publication.h"
#include "qel/registry/offer.h"
#include "qel/registry/registry.h"
#include "qel/sets/native_set.h"

using namespace qel;

namespace {

// A method's per-call workspace. This one answers every request with one fixed set; a real method would
// compute its answer from the request's input set.
class FixedAnswer final : public SetApproximatorWorkspace {
 public:
  explicit FixedAnswer(approximation::ApproximationOutput answer) : answer_(std::move(answer)) {}
  approximation::ProviderResult approximate(const std::shared_ptr<const approximation::ApproximationRequest>&,
                                            const RunControl&) override {
    return answer_;
  }

 private:
  approximation::ApproximationOutput answer_;
};

// A registry holding the method "example.fixed-answer", which claims `answer` is an inner set of the
// request's input. Its evidence names what it answers; it establishes nothing itself.
registry::Registry<registry::ApproximationPort> registry_answering(
    const approximation::ApproximationRequest& request, sets::SetHandle answer) {
  evidence::GeometryEvidence evidence;
  evidence.problem = request.problem;
  evidence.operation = request.operation;
  evidence.ideal_output = request.ideal_output;
  evidence.inputs = {request.input.identity};
  evidence.support = evidence::Unestablished{};
  approximation::ApproximationOutput output{std::move(answer), approximation::ApproximationRelation::inner,
                                            std::move(evidence)};

  registry::Registration<registry::ApproximationPort> method;
  method.method_id = "example.fixed-answer";
  method.version = "1";
  // It serves any request, with the representation asked for, as an inner set.
  method.capability = [](const approximation::ApproximationRequest& asked, const registry::Requirements&) {
    return registry::CapabilityAnswer{registry::Offer{registry::OutputSpec{
        asked.output_representation, 0, static_cast<std::int32_t>(approximation::ApproximationRelation::inner),
        std::nullopt, std::nullopt}}};
  };
  method.factory = [output](const approximation::ApproximationRequest&) {
    return std::unique_ptr<SetApproximatorWorkspace>(std::make_unique<FixedAnswer>(output));
  };

  registry::Registry<registry::ApproximationPort> methods;
  if (registry::register_method(methods, method)) {
    std::exit(EXIT_FAILURE);
  }
  return methods;
}

// The set of states (p, v) with rows · (p, v) <= rhs, as an H-polyhedron.
sets::SetHandle states_where(const char* id, std::vector<double> rows, std::vector<double> rhs) {
  const std::size_t count = rhs.size();
  sets::HPolyhedron h{cart::take(numeric::make_dense_matrix({count, 2, std::move(rows)})),
                      cart::take(numeric::make_vector(rhs)), cart::take(numeric::make_dense_matrix({0, 2, {}})),
                      cart::take(numeric::make_vector({}))};
  return sets::handle(cart::take(sets::make_h_polyhedron({id, 2, {"p", "v"}}, std::move(h))));
}

void check(const char* title, const problem::ResolvedProblem& cart, const sets::SetHandle& answer,
           const verification::TrajectoryWitness& plan) {
  // p <= 1.5 and -p <= -0.5, at step 2 of the plan, over the state's coordinates in their order.
  const sets::SetHandle window = states_where("window", {1.0, 0.0, -1.0, 0.0}, {1.5, -0.5});
  const plan::StageReference reference{cart->identity(), 2, window, {0, 1}, "target-window"};

  approximation::ApproximationRequest request;
  request.problem = cart->identity();
  request.operation = "example.inner-window";
  request.ideal_output = "target-window";
  request.input = window;
  request.output_representation = answer.representation;
  request.relation = approximation::ApproximationRelation::inner;
  request.primitive_budget = 4;  // the answer may have up to four rows

  const auto methods = registry_answering(request, answer);
  const RunControl control{{}, std::nullopt, 1e-9, 1e-9};
  const plan::ReachablePlanResult result = plan::check_reachable_plan(
      cart, reference, methods, registry::MethodSelector{"example.fixed-answer", std::nullopt}, request, plan,
      control);

  std::cout << title << "\n  inner set " << approximation::outcome_name(result.approximation) << " ("
            << approximation::basis_name(result.approximation) << "), membership "
            << status_name(result.membership) << ", plan "
            << (!result.trajectory ? "not verified" : result.trajectory->verified() ? "verified" : "refuted");
  if (result.achievable_value) {
    std::cout << ", achievable value " << *result.achievable_value;
  }
  std::cout << '\n';
  for (const Diagnostic& finding : result.diagnostics) {
    std::cout << "  " << finding.field << ": " << finding.message << '\n';
  }
}

}  // namespace

int main() {
  const problem::ResolvedProblem cart = cart::take(problem::publish(cart::definition("cart"), {}));
  // Push, coast, brake: p(2) = 1. Push later: p(2) = 0.
  const verification::TrajectoryWitness early{
      cart->identity(), {{0.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}, {2.0, 0.0}}, {{1.0}, {0.0}, {-1.0}}, 2.0};
  const verification::TrajectoryWitness late{
      cart->identity(), {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 1.0}}, {{0.0}, {0.0}, {1.0}}, 0.0};

  // The window's own rows and 0.5 <= v <= 1.5: inside the window, as its kept rows show.
  const sets::SetHandle narrower =
      states_where("narrower", {1.0, 0.0, -1.0, 0.0, 0.0, 1.0, 0.0, -1.0}, {1.5, -0.5, 1.5, -0.5});
  // 0 <= p <= 2 is no inner set of the window.
  const sets::SetHandle wider = states_where("wider", {1.0, 0.0, -1.0, 0.0}, {2.0, 0.0});
  check("early push, answer 0.5 <= p <= 1.5 and 0.5 <= v <= 1.5", cart, narrower, early);
  check("late push, the same answer", cart, narrower, late);
  check("early push, answer 0 <= p <= 2", cart, wider, early);
  return EXIT_SUCCESS;
}
