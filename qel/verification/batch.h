// Many plans of one published problem, verified across a pool of threads.
//
// `verify_many` gives, for each plan in input order, exactly the report that `verify_trajectory` gives for it
// alone under the same run control: the problem is immutable and shared by every thread, each verification
// has its own context and report, and nothing one plan does reaches another. The run control's stop token
// and deadline reach every verification, so a stop ends the batch quickly: the plans not yet finished report
// the stop (termination `cancelled` or `resource_limit`) as a single verification would.
//
// `OrderedPool` is the streaming form: inputs are submitted one by one (a stream of any length), processed
// by `workers` threads, and their outputs are handed back in submission order on the submitting thread, with
// at most a fixed window of inputs in flight, so memory stays bounded whatever the stream's length.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "qel/core/run_control.h"
#include "qel/problem/publication.h"
#include "qel/registry/lp_query_runner.h"
#include "qel/verification/trajectory.h"
#include "qel/verification/trajectory_witness.h"

namespace qel::verification {

// The reports of `plans`, in their order, verified by `workers` threads (0 is taken as 1; never more threads
// than plans). With `lp_method`, each verification admits it as `verify_trajectory` does; the method must
// allow calls from several threads at once (the library's GLPK method keeps its state per thread). Throws
// std::invalid_argument for a null problem; memory exhaustion and programming errors of any verification are
// rethrown on the calling thread once every worker has ended.
[[nodiscard]] std::vector<TrajectoryVerificationReport> verify_many(
    const problem::ResolvedProblem& problem, std::span<const TrajectoryWitness> plans, const RunControl& run_control,
    unsigned workers, std::shared_ptr<const registry::AdmittedMethod> lp_method = nullptr);

// The same for whole requests (limits and claims of their own), each taken over into its report.
[[nodiscard]] std::vector<TrajectoryVerificationReport> verify_many(
    const problem::ResolvedProblem& problem, std::vector<TrajectoryVerificationRequest> requests,
    const RunControl& run_control, unsigned workers,
    std::shared_ptr<const registry::AdmittedMethod> lp_method = nullptr);

// The streaming form of `verify_many` for batches too large to keep every report: each of `workers` threads
// fills one report of its own plan after plan, its storage reused (see verify_trajectory_into), and hands it
// to `visit(index, report)` on that thread, in no fixed order and possibly concurrently; the report is valid
// during the call only and is exactly the one `verify_trajectory` gives for plans[index]. An exception of
// `visit` ends the batch like one of a verification.
void verify_each(const problem::ResolvedProblem& problem, std::span<const TrajectoryWitness> plans,
                 const RunControl& run_control, unsigned workers,
                 const std::function<void(std::size_t, const TrajectoryVerificationReport&)>& visit,
                 std::shared_ptr<const registry::AdmittedMethod> lp_method = nullptr);

// A pool of threads that maps inputs to outputs, handing the outputs back in the order the inputs came.
// `submit` blocks while `window` inputs are in flight; `deliver` is called on the thread that calls `submit`
// or `finish`, once per input, in submission order. An exception of `work` is rethrown by the `submit` or
// `finish` that would have delivered its output (after which the pool only drains); one of `deliver` ends the
// call it was made from. Destroying the pool without `finish` waits for the work in flight and drops it.
template <class In, class Out>
class OrderedPool {
 public:
  OrderedPool(unsigned workers, std::size_t window, std::function<Out(In&)> work, std::function<void(Out&)> deliver)
      : work_(std::move(work)), deliver_(std::move(deliver)), slots_(window == 0 ? 1 : window) {
    const unsigned count = workers == 0 ? 1 : workers;
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
  }

  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  ~OrderedPool() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Queues one input; delivers every output that is ready in order, waiting while the window is full.
  void submit(In input) {
    std::unique_lock lock(mutex_);
    for (;;) {
      deliver_ready(lock);
      if (submitted_ - delivered_ < slots_.size()) break;
      done_.wait(lock);
    }
    Slot& slot = slots_[submitted_ % slots_.size()];
    slot.input.emplace(std::move(input));
    slot.output.reset();
    slot.failure = nullptr;
    slot.finished = false;
    ++submitted_;
    lock.unlock();
    work_ready_.notify_one();
  }

  // Waits for every submitted input and delivers the remaining outputs in order.
  void finish() {
    std::unique_lock lock(mutex_);
    for (;;) {
      deliver_ready(lock);
      if (delivered_ == submitted_) return;
      done_.wait(lock);
    }
  }

 private:
  struct Slot {
    std::optional<In> input;
    std::optional<Out> output;
    std::exception_ptr failure;
    bool finished = false;
  };

  // Delivers the finished outputs at the head of the order; the lock is released while `deliver` runs.
  void deliver_ready(std::unique_lock<std::mutex>& lock) {
    while (delivered_ < submitted_) {
      Slot& slot = slots_[delivered_ % slots_.size()];
      if (!slot.finished) return;
      std::exception_ptr failure = std::exchange(slot.failure, nullptr);
      std::optional<Out> output = std::move(slot.output);
      slot.output.reset();
      ++delivered_;
      if (failure) std::rethrow_exception(failure);
      lock.unlock();
      try {
        deliver_(*output);
      } catch (...) {
        lock.lock();
        throw;
      }
      lock.lock();
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return closing_ || claimed_ < submitted_; });
      if (claimed_ == submitted_) return;  // closing, and nothing left to take
      Slot& slot = slots_[claimed_ % slots_.size()];
      ++claimed_;
      In input = std::move(*slot.input);
      slot.input.reset();
      lock.unlock();
      std::optional<Out> output;
      std::exception_ptr failure;
      try {
        output.emplace(work_(input));
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      slot.output = std::move(output);
      slot.failure = failure;
      slot.finished = true;
      done_.notify_all();
    }
  }

  std::function<Out(In&)> work_;
  std::function<void(Out&)> deliver_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable done_;
  std::size_t submitted_ = 0;  // inputs queued so far
  std::size_t claimed_ = 0;    // inputs taken by a worker
  std::size_t delivered_ = 0;  // outputs handed back
  bool closing_ = false;
};

}  // namespace qel::verification
