// The reachable-plan check on the report program's published problem, with its stage reference, request
// and plan mutated: every result carries at most one finding of the check's own, well formed, and a
// membership verdict only after an enclosed approximation; nothing is thrown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "qel/app/fixtures.h"
#include "qel/plan/reachable_plan.h"

namespace {

using namespace qel;
using qel::fuzz::Reader;

// Built once per process and then shared by every fuzz input, so an input may only read these
// objects. The edits further down go to the case made from them.
struct Fixtures {
  problem::ResolvedProblem problem = app::build_problem();
  sets::SetHandle stage_reference = app::build_stage_reference();
  sets::SetHandle inner_point = app::build_inner_point();
  sets::SetHandle empty_vertex_set = app::build_empty_vertex_set();
};

const Fixtures& fixtures() {
  static const Fixtures built;
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const Fixtures& f = fixtures();
  static constexpr const char* kNames[] = {"valid_plan", "invalid_plan", "empty_inner"};
  // The bound passed to `size` is inclusive: `size(2)` gives 0, 1 or 2, which covers the three
  // names and stays inside the array.
  app::PlanCase c = app::build_case(kNames[in.size(2)], f.problem, f.stage_reference, f.inner_point,
                                    f.empty_vertex_set);

  // Between zero and four edits; with zero, the named case is checked as built. One field can be
  // hit twice: a replaced coordinate map can still grow by the append in case 3, while most cases
  // overwrite the earlier edit.
  for (int edits = static_cast<int>(in.size(4)); edits > 0; --edits) {
    switch (in.size(11)) {
      case 0: c.reference.problem_identity = in.text(4); break;
      case 1: c.reference.stage = in.rarely(4) ? in.u64() : in.size(2); break;
      case 2: c.reference.coordinate_map = {in.rarely(4) ? in.u64() : in.size(1)}; break;
      case 3: c.reference.coordinate_map.push_back(in.size(1)); break;
      case 4: c.reference.source_set = in.flag() ? f.inner_point : f.empty_vertex_set; break;
      case 5: c.reference.declared_stage = in.text(4); break;
      case 6: c.request.relation = in.enumeration<approximation::ApproximationRelation>(4); break;
      case 7: c.request.primitive_budget = in.size(2); break;
      // Each of the two states draws its own length from 0 to 2, so the rows can differ in length
      // from each other.
      case 8: c.plan.states = std::vector<std::vector<double>>{in.numbers(in.size(2)), in.numbers(in.size(2))}; break;
      case 9: c.plan.controls = std::vector<std::vector<double>>{in.numbers(in.size(2))}; break;
      case 10: c.plan.problem = in.text(4); break;
      default: c.plan.original_objective = in.number(); break;
    }
  }

  // A default stop token can never request a stop, so cancellation plays no part in the result.
  const RunControl control{std::stop_token{}, std::nullopt, 1e-8, 1e-8};
  const registry::MethodSelector selector{in.rarely(16) ? in.text(4) : "app01.literal-provider", std::nullopt};
  const plan::ReachablePlanResult result =
      plan::check_reachable_plan(f.problem, c.reference, c.registry, selector, c.request, c.plan, control);
  QEL_FUZZ_REQUIRE(result.diagnostics.size() <= 1);
  for (const Diagnostic& d : result.diagnostics) QEL_FUZZ_REQUIRE(fuzz::well_formed(d));
  // Both verdicts need the enclosed approximation, the negative one as much as the pass. Other
  // statuses are left unconstrained here.
  if (result.membership == CheckStatus::numerical_pass || result.membership == CheckStatus::violation) {
    QEL_FUZZ_REQUIRE(result.approximation.has_value() &&
                     std::holds_alternative<approximation::EnclosedApproximation>(*result.approximation));
  }
  // The trajectory is verified only for a state inside the admitted set.
  QEL_FUZZ_REQUIRE(!result.trajectory || result.membership == CheckStatus::numerical_pass);
  // Exact equality, with no tolerance: the achievable value must be the objective recomputed by
  // the trajectory check, not the plan's own `original_objective`, which the default edit may have
  // replaced.
  if (result.achievable_value) {
    QEL_FUZZ_REQUIRE(result.trajectory.has_value() && result.trajectory->recomputed_objective == result.achievable_value);
  }
  return 0;
}
