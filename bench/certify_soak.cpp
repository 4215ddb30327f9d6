// The long randomized check of the proven optimality bound against the exact rational oracle, outside the
// test suite: random small LP and convex QP MPC problems with dyadic data (half of each; a third of them
// with free controls and the control weight raised by 0.1·I, which no binary64 holds), the optimum and its
// multipliers computed in rationals. For each problem the bound is proven with the oracle's own
// multipliers at its optimal plan (it must lie at or below the optimum and within 1e-9 of it), and with
// flipped, ×10, noisy and random multipliers at the optimal and at a perturbed plan (at or below the
// optimum). Prints the counts; exits 1 on any bound above the optimum or any loose bound.
//
//   qel_certify_soak [PROBLEMS] [SEED]     (defaults 10000 and 1)
#include <gmpxx.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "qel/certify/exact_oracle_test_support.h"
#include "qel/certify/lower_bound.h"
#include "qel/certify/mpc_test_support.h"
#include "qel/core/result.h"

namespace {

using namespace qel;
using namespace qel::certify;

bool at_most(double bound, const mpq_class& optimum) {
  return bound == -std::numeric_limits<double>::infinity() || mpq_class(bound) <= optimum;
}

}  // namespace

int main(int argc, char** argv) {
  const long problems = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
  const unsigned long seed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  std::mt19937_64 random(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  long solved = 0, lp = 0, qp = 0, free = 0, unsolved = 0, bounds = 0, above = 0, loose = 0;
  double worst_gap = 0.0;
  for (long trial = 0; solved < problems; ++trial) {
    const bool quadratic = trial % 2 == 1;
    const bool free_controls = trial % 3 == 2;
    test_support::Mpc mpc = test_support::random_mpc(random, quadratic);
    if (free_controls) mpc = test_support::with_free_controls(mpc);
    const auto optimum = test_support::exact_optimum(mpc);
    if (!optimum) {
      ++unsolved;
      continue;
    }
    ++solved;
    ++(mpc.quadratic || mpc.stage_quadratic ? qp : lp);
    free += free_controls;
    const auto problem = test_support::publish_mpc(mpc);
    const auto program = value(export_program(*problem));
    std::vector<double> controls;
    for (const mpq_class& u : optimum->controls) controls.push_back(u.get_d());
    Multipliers oracle{std::vector<double>(program->equality.rows(), 0.0), {}};
    for (const mpq_class& y : optimum->row_multipliers) oracle.inequality.push_back(y.get_d());
    const auto bound = [&](const std::vector<double>& plan, const Multipliers& multipliers) {
      ++bounds;
      const auto witness = test_support::rollout(problem, mpc, plan, 0.0);
      const double lower = value(prove_lower_bound(*problem, *program, multipliers, witness)).lower_bound;
      if (!at_most(lower, optimum->value)) {
        ++above;
        std::printf("bound above the optimum: trial %ld, bound %.17g, optimum %s\n", trial, lower,
                    optimum->value.get_str().c_str());
      }
      return lower;
    };
    const double tight = bound(controls, oracle);
    const double gap = optimum->value.get_d() - tight;
    worst_gap = std::max(worst_gap, gap / (1.0 + std::abs(optimum->value.get_d())));
    if (!(gap <= 1e-9 * (1.0 + std::abs(optimum->value.get_d())))) ++loose;

    std::vector<double> perturbed = controls;
    for (double& u : perturbed) u += 1e-3 * noise(random);
    for (int variant = 0; variant < 4; ++variant) {
      Multipliers other = oracle;
      for (auto* part : {&other.equality, &other.inequality}) {
        for (double& y : *part) {
          y = variant == 0 ? -y : variant == 1 ? 10.0 * y : variant == 2 ? y + 1e-3 * noise(random) : 3.0 * noise(random);
        }
      }
      bound(controls, other);
      bound(perturbed, other);
    }
    bound(perturbed, oracle);
  }
  std::printf("problems %ld (LP %ld, QP %ld; %ld of them with free controls; %ld generated problems without a "
              "proven optimum skipped)\n",
              solved, lp, qp, free, unsolved);
  std::printf("bounds proven %ld, above the exact optimum %ld, oracle multipliers looser than 1e-9: %ld "
              "(worst relative gap %.3g)\n",
              bounds, above, loose, worst_gap);
  return above == 0 && loose == 0 ? 0 : 1;
}
