#include "qel/verification/batch.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace qel::verification {

std::vector<TrajectoryVerificationReport> verify_many(const problem::ResolvedProblem& problem,
                                                      std::span<const TrajectoryWitness> plans,
                                                      const RunControl& run_control, unsigned workers,
                                                      std::shared_ptr<const registry::AdmittedMethod> lp_method) {
  if (!problem) throw std::invalid_argument("trajectory verification needs a published problem");
  std::vector<TrajectoryVerificationReport> reports(plans.size());
  // Each plan is claimed once through the counter and written to its own report, so no two threads touch one.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < plans.size() && !failed.load(); i = next.fetch_add(1)) {
      try {
        if (lp_method) {
          reports[i] = verify_trajectory(problem, TrajectoryVerificationRequest(plans[i]), run_control, lp_method);
        } else {
          reports[i] = verify_trajectory(problem, plans[i], run_control);
        }
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        failed.store(true);
      }
    }
  };
  const std::size_t count = std::min<std::size_t>(std::max(workers, 1u), std::max<std::size_t>(plans.size(), 1));
  {
    std::vector<std::jthread> threads;
    threads.reserve(count - 1);
    for (std::size_t t = 1; t < count; ++t) threads.emplace_back(work);
    work();  // the calling thread is one of the workers
  }
  if (failure) std::rethrow_exception(failure);
  return reports;
}

}  // namespace qel::verification
