// Objectives, the quadratic decision included: any definition and policy give the storage, one
// well-formed finding or an arithmetic failure, never an exception; an accepted quadratic keeps evidence
// that passes its own tolerances, and evaluation is reproducible to the bit.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "qel/optimization/objective.h"

namespace {

using namespace qel;
using qel::fuzz::Reader;

// Picks one of the three objective kinds over a shared dimension n. Shapes disagree only in rare
// draws, so most inputs get past the shape checks and reach the numerical ones.
optimization::ObjectiveDefinition definition(Reader& in) {
  const std::size_t n = in.size(4);
  switch (in.size(2)) {
    case 0:
      return optimization::LinearObjective{in.numbers(n), in.number()};
    case 1: {
      numeric::AuthoredDenseMatrix q = in.authored(n, in.rarely(16) ? n + 1 : n);
      // Mostly symmetric, so that the semidefiniteness decision is reached.
      if (q.values.size() == n * n && in.flag()) {
        // Copies the upper triangle over the lower one. With n = 3, i = 2 and j = 0, values[6]
        // takes values[2]. The size test above keeps both indices in range when the matrix was
        // drawn with n + 1 columns.
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t j = 0; j < i; ++j) q.values[i * n + j] = q.values[j * n + i];
        }
      }
      return optimization::QuadraticObjective{std::move(q), in.numbers(in.rarely(16) ? n + 1 : n), in.number()};
    }
    default: {
      const std::size_t r = in.size(3);
      return optimization::ResidualObjective{in.authored(r, n), in.numbers(in.rarely(16) ? r + 1 : r)};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const optimization::ObjectiveDefinition authored = definition(in);
  optimization::ObjectivePolicy policy;
  policy.assurance = in.rarely(8) ? in.enumeration<evidence::Assurance>(2) : evidence::Assurance::numerical;
  // One branch gives a small nonnegative tolerance that policies normally accept; the other passes
  // on whatever the reader yields, so that the policy checks are exercised too.
  policy.absolute_tolerance = in.flag() ? std::abs(in.number(true)) * 1e-9 : in.number();
  policy.relative_tolerance = in.flag() ? 1e-12 : in.number();

  const auto result = optimization::make_objective(authored, policy);
  if (const auto* d = std::get_if<Diagnostic>(&result)) {
    QEL_FUZZ_REQUIRE(fuzz::well_formed(*d));
    return 0;
  }
  if (const auto* failure = std::get_if<evidence::ArithmeticFailure>(&result)) {
    QEL_FUZZ_REQUIRE(!failure->message.empty());
    return 0;
  }
  // The reference points into storage owned by the pointer inside `result`, so `result` has to
  // stay alive until the evaluations are done.
  const auto& objective = *std::get<std::shared_ptr<const optimization::ObjectiveStorage>>(result);
  const bool quadratic = std::holds_alternative<optimization::QuadraticObjective>(authored);
  // Evidence is required in both directions: a quadratic must carry it, and a linear or residual
  // objective must not.
  QEL_FUZZ_REQUIRE(objective.evidence.has_value() == quadratic);
  if (objective.evidence) {
    const auto& e = *objective.evidence;
    QEL_FUZZ_REQUIRE(std::isfinite(e.symmetry.value) && e.symmetry.value >= 0.0);
    QEL_FUZZ_REQUIRE(e.min_eigenvalue <= e.max_abs_eigenvalue || e.max_abs_eigenvalue == 0.0);
  }

  const std::size_t n = optimization::dimension(objective);
  const std::vector<double> point = in.numbers(in.rarely(16) ? n + 1 : n);
  const auto first = optimization::evaluate(objective, point);
  const auto second = optimization::evaluate(objective, point);
  // This must come before the bit comparison, whose std::get on `second` would throw if the two
  // calls had ended in different alternatives.
  QEL_FUZZ_REQUIRE(first.index() == second.index());
  if (const auto* value = std::get_if<double>(&first)) {
    QEL_FUZZ_REQUIRE(std::isfinite(*value));
    // Comparing bits is stricter than ==, which would take 0.0 and -0.0 as equal.
    QEL_FUZZ_REQUIRE(std::bit_cast<std::uint64_t>(*value) == std::bit_cast<std::uint64_t>(std::get<double>(second)));
  } else if (const auto* d = std::get_if<Diagnostic>(&first)) {
    QEL_FUZZ_REQUIRE(fuzz::well_formed(*d) && d->field == "objective.point");
  }
  return 0;
}
