/*
 * Spreads trajectory verifications over threads that live for one call. Each entry point rejects a
 * null problem, then gives a lambda to one shared loop, which passes it the index to verify and
 * the number of the thread it runs on. The collecting forms write to a slot per index, the
 * visiting form to a slot per thread, so the reports need no lock.
 */
#include "qel/verification/batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <stdexcept>

namespace qel::verification {

namespace {

// Never more threads than plans, and at least one.
std::size_t thread_count(unsigned workers, std::size_t count) {
  // For 301 plans, 0 workers give 1 thread and 400 give 301. An empty batch still gives 1, which
  // keeps `threads - 1` below from wrapping around.
  return std::min<std::size_t>(std::max(workers, 1u), std::max<std::size_t>(count, 1));
}

// Runs verify(i, thread) for i < count across `workers` threads (thread 0 the calling thread), each index claimed
// once through the counter, so that no two threads touch one report. The first exception ends the claiming and
// is rethrown once every thread has ended.
template <class Verify>
void for_each_index(std::size_t count, unsigned workers, const Verify& verify) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto work = [&](std::size_t thread) {
    // Each thread may push the counter past `count` once before it leaves. After a failure a
    // freshly claimed index is dropped, while verifications already running go on to their end.
    for (std::size_t i = next.fetch_add(1); i < count && !failed.load(); i = next.fetch_add(1)) {
      try {
        verify(i, thread);
      } catch (...) {
        // Several threads can fail together; the lock lets only the first exception be kept.
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        failed.store(true);
      }
    }
  };
  const std::size_t threads = thread_count(workers, count);
  {
    // The jthreads join when this block closes, also if starting a later one throws. Only then is
    // `failure` read without the lock.
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
  }
  if (failure) std::rethrow_exception(failure);
}

void require_problem(const problem::ResolvedProblem& problem) {
  if (!problem) throw std::invalid_argument("trajectory verification needs a published problem");
}

}  // namespace

std::vector<TrajectoryVerificationReport> verify_many(const problem::ResolvedProblem& problem,
                                                      std::span<const TrajectoryWitness> plans,
                                                      const RunControl& run_control, unsigned workers,
                                                      std::shared_ptr<const registry::AdmittedMethod> lp_method) {
  require_problem(problem);
  std::vector<TrajectoryVerificationReport> reports(plans.size());
  for_each_index(plans.size(), workers, [&](std::size_t i, std::size_t) {
    // `reports` has its full size before any thread starts and never grows, so concurrent writes
    // to different elements are safe.
    reports[i] = lp_method ? verify_trajectory(problem, TrajectoryVerificationRequest(plans[i]), run_control, lp_method)
                           : verify_trajectory(problem, plans[i], run_control);
  });
  return reports;
}

std::vector<TrajectoryVerificationReport> verify_many(const problem::ResolvedProblem& problem,
                                                      std::vector<TrajectoryVerificationRequest> requests,
                                                      const RunControl& run_control, unsigned workers,
                                                      std::shared_ptr<const registry::AdmittedMethod> lp_method) {
  require_problem(problem);
  std::vector<TrajectoryVerificationReport> reports(requests.size());
  for_each_index(requests.size(), workers, [&](std::size_t i, std::size_t) {
    // Moving out is sound because each index is claimed only once.
    reports[i] = verify_trajectory(problem, std::move(requests[i]), run_control, lp_method);
  });
  return reports;
}

void verify_each(const problem::ResolvedProblem& problem, std::span<const TrajectoryWitness> plans,
                 const RunControl& run_control, unsigned workers,
                 const std::function<void(std::size_t, const TrajectoryVerificationReport&)>& visit,
                 std::shared_ptr<const registry::AdmittedMethod> lp_method) {
  require_problem(problem);
  // One report per thread, filled plan after plan.
  std::vector<TrajectoryVerificationReport> reports(thread_count(workers, plans.size()));
  // `thread` stays within `reports` because the loop computes its thread count from the same two
  // arguments.
  for_each_index(plans.size(), workers, [&](std::size_t i, std::size_t thread) {
    TrajectoryVerificationRequest request;
    request.witness = plans[i];
    verify_trajectory_into(reports[thread], problem, std::move(request), run_control, lp_method);
    visit(i, reports[thread]);
  });
}

}  // namespace qel::verification
