#include "qel/verification/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "qel/problem/one_state_problem.h"
#include "qel/problem/publication.h"

namespace qel::verification {
namespace {

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Two reports agree in every field, numbers to the bit.
void expect_same_report(const TrajectoryVerificationReport& a, const TrajectoryVerificationReport& b) {
  EXPECT_EQ(a.problem_identity, b.problem_identity);
  EXPECT_EQ(a.request.witness, b.request.witness);
  EXPECT_EQ(a.termination, b.termination);
  EXPECT_EQ(a.bindings, b.bindings);
  EXPECT_EQ(a.feasibility, b.feasibility);
  EXPECT_EQ(a.objective, b.objective);
  ASSERT_EQ(a.recomputed_objective.has_value(), b.recomputed_objective.has_value());
  if (a.recomputed_objective) {
    EXPECT_EQ(bits(*a.recomputed_objective), bits(*b.recomputed_objective));
  }
  ASSERT_EQ(a.residuals.size(), b.residuals.size());
  for (std::size_t i = 0; i < a.residuals.size(); ++i) {
    EXPECT_EQ(a.residuals[i].field, b.residuals[i].field);
    EXPECT_EQ(bits(a.residuals[i].violation), bits(b.residuals[i].violation));
    EXPECT_EQ(bits(a.residuals[i].scale), bits(b.residuals[i].scale));
    EXPECT_EQ(bits(a.residuals[i].tolerance), bits(b.residuals[i].tolerance));
    EXPECT_EQ(a.residuals[i].satisfied, b.residuals[i].satisfied);
  }
  EXPECT_EQ(a.diagnostics, b.diagnostics);
}

problem::ResolvedProblem publish_problem(std::size_t horizon) {
  problem::OneStateProblem p;
  p.horizon = horizon;
  p.a = 0.5;
  p.controls.assign(horizon, problem::UnconstrainedDomain{1});
  problem::PublicationResult published = problem::publish(
      p.definition(), {problem::UncertaintyStructure::stage_product, {evidence::Assurance::numerical, 1e-8, 1e-8}, {}});
  return std::get<problem::ResolvedProblem>(published);
}

// Plans that verify, break the dynamics, have the wrong shape or name another problem, in a random mix.
std::vector<TrajectoryWitness> mixed_plans(const problem::ResolvedProblem& problem, std::size_t count,
                                           std::mt19937& random) {
  const std::size_t horizon = problem->model().horizon();
  std::vector<TrajectoryWitness> plans;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::vector<double>> states{{2.0}}, controls;
    for (std::size_t k = 0; k < horizon; ++k) {
      const double u = static_cast<double>(random() % 9) - 4.0;
      controls.push_back({u});
      states.push_back({0.5 * states.back()[0] + u});
    }
    const unsigned kind = random() % 4;
    if (kind == 1) states[1 + random() % horizon][0] += 0.125;
    if (kind == 2) states.pop_back();
    plans.push_back({kind == 3 ? std::string("qel.problem.v1.sha256:other") : problem->identity(), states, controls,
                     states.back()[0]});
  }
  return plans;
}

RunControl tolerances() {
  RunControl control;
  control.absolute_tolerance = 1e-9;
  control.relative_tolerance = 1e-9;
  return control;
}

// For every number of workers, each report is the one a single verification gives, in input order.
TEST(VerifyMany, EachReportIsTheSingleVerificationsInInputOrder) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  const problem::ResolvedProblem problem = publish_problem(12);
  const std::vector<TrajectoryWitness> plans = mixed_plans(problem, 301, random);
  const RunControl control = tolerances();
  for (const unsigned workers : {0u, 1u, 3u, 8u, 400u}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    const std::vector<TrajectoryVerificationReport> reports = verify_many(problem, plans, control, workers);
    ASSERT_EQ(reports.size(), plans.size());
    for (std::size_t i = 0; i < plans.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "plan " << i);
      expect_same_report(reports[i], verify_trajectory(problem, plans[i], control));
    }
  }
  EXPECT_TRUE(verify_many(problem, std::span<const TrajectoryWitness>(), control, 4).empty());

  // Whole requests keep their own limits: each is taken over into its report.
  std::vector<TrajectoryVerificationRequest> requests;
  for (std::size_t i = 0; i < 40; ++i) {
    requests.emplace_back(plans[i]);
    requests.back().residual_limit = i % 5;
  }
  const std::vector<TrajectoryVerificationRequest> kept = requests;
  const std::vector<TrajectoryVerificationReport> limited = verify_many(problem, std::move(requests), control, 3);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "request " << i);
    expect_same_report(limited[i], verify_trajectory(problem, kept[i], control));
  }
  EXPECT_THROW((void)verify_many(nullptr, plans, control, 2), std::invalid_argument);
}

// verify_each hands every plan's report, exactly the single verification's, to the visitor once, from worker
// threads that refill their reports; an exception of the visitor ends the batch and reaches the caller.
TEST(VerifyEach, VisitsEachPlansReportOnce) {
  std::mt19937 random(5);
  const problem::ResolvedProblem problem = publish_problem(9);
  const std::vector<TrajectoryWitness> plans = mixed_plans(problem, 200, random);
  const RunControl control = tolerances();
  for (const unsigned workers : {1u, 4u}) {
    std::vector<int> visits(plans.size(), 0);
    std::mutex mutex;
    verify_each(problem, plans, control, workers, [&](std::size_t i, const TrajectoryVerificationReport& report) {
      expect_same_report(report, verify_trajectory(problem, plans[i], control));
      std::lock_guard lock(mutex);
      ++visits[i];
    });
    EXPECT_EQ(visits, std::vector<int>(plans.size(), 1));
  }
  EXPECT_THROW(verify_each(problem, plans, control, 3,
                           [](std::size_t i, const TrajectoryVerificationReport&) {
                             if (i == 50) throw std::runtime_error("visitor failed");
                           }),
               std::runtime_error);
}

// A stop requested during a batch: every report is either the complete single verification or a stopped one
// (termination cancelled, the "verification" diagnostic last), and the batch ends; requested before, each
// report is the single verification's under the same stop.
TEST(VerifyMany, AStopReachesEveryVerification) {
  std::mt19937 random(7);
  const problem::ResolvedProblem problem = publish_problem(2000);
  const std::vector<TrajectoryWitness> plans = mixed_plans(problem, 400, random);
  std::stop_source stop;
  RunControl control = tolerances();
  control.stop = stop.get_token();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  const std::vector<TrajectoryVerificationReport> reports = verify_many(problem, plans, control, 4);
  stopper.join();
  std::size_t stopped = 0;
  const RunControl unstopped = tolerances();
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (reports[i].termination == Termination::cancelled) {
      ++stopped;
      ASSERT_FALSE(reports[i].diagnostics.empty());
      EXPECT_EQ(reports[i].diagnostics.back(), (Diagnostic{Severity::unsupported, "verification", "cancellation observed"}));
    } else {
      expect_same_report(reports[i], verify_trajectory(problem, plans[i], unstopped));
    }
  }
  EXPECT_GT(stopped, 0u);

  // Already requested: exactly the single verifications under that stop (plans that fail their bindings or
  // shape end before the stop check, the others are cancelled).
  const std::vector<TrajectoryVerificationReport> after = verify_many(problem, plans, control, 3);
  for (std::size_t i = 0; i < plans.size(); ++i) expect_same_report(after[i], verify_trajectory(problem, plans[i], control));
}

// A report filled again and again, across problems, plans and outcomes of every kind (stops, limits, findings),
// is each time exactly the report a fresh verification returns.
TEST(VerifyTrajectoryInto, AReusedReportIsAFreshOne) {
  std::mt19937 random(11);
  const problem::ResolvedProblem short_problem = publish_problem(3);
  const problem::ResolvedProblem long_problem = publish_problem(40);
  std::stop_source stopped;
  stopped.request_stop();
  RunControl cancelled = tolerances();
  cancelled.stop = stopped.get_token();
  TrajectoryVerificationReport report;
  for (int round = 0; round < 60; ++round) {
    const problem::ResolvedProblem& problem = round % 3 == 0 ? short_problem : long_problem;
    TrajectoryVerificationRequest request(mixed_plans(problem, 1, random).front());
    request.residual_limit = round % 7 == 0 ? 5 : 1000000;
    const RunControl& control = round % 5 == 0 ? cancelled : tolerances();
    verify_trajectory_into(report, problem, request, control);
    expect_same_report(report, verify_trajectory(problem, request, control));
    EXPECT_EQ(report.request.residual_limit, request.residual_limit);
  }
  EXPECT_THROW(verify_trajectory_into(report, nullptr, {}, tolerances()), std::invalid_argument);
}

// Outputs come back in submission order whatever order the workers finish in, with never more than the window
// in flight; a failure of the work is rethrown where its output would have been delivered, and the outputs
// before it are all delivered.
TEST(OrderedPool, DeliversInOrderWithinItsWindow) {
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::vector<int> delivered;
  {
    OrderedPool<int, int> pool(
        4, 6,
        [&](int& value) {
          const int now = in_flight.fetch_add(1) + 1;
          int seen = most_in_flight.load();
          while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds((value * 7919) % 300));
          in_flight.fetch_sub(1);
          return value * 2;
        },
        [&](int& value) { delivered.push_back(value); });
    for (int i = 0; i < 500; ++i) pool.submit(i);
    pool.finish();
  }
  ASSERT_EQ(delivered.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(delivered[static_cast<std::size_t>(i)], 2 * i);
  EXPECT_LE(most_in_flight.load(), 4);

  std::vector<int> before_failure;
  OrderedPool<int, int> failing(
      3, 4,
      [](int& value) {
        if (value == 5) throw std::runtime_error("work failed");
        return value;
      },
      [&](int& value) { before_failure.push_back(value); });
  EXPECT_THROW(
      {
        for (int i = 0; i < 20; ++i) failing.submit(i);
        failing.finish();
      },
      std::runtime_error);
  EXPECT_EQ(before_failure, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace qel::verification
