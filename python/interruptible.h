// Running a long library call without holding the GIL while staying responsive to Ctrl-C.
//
// `run_interruptible` runs `task(stop_token)` on a worker thread. The calling thread waits without the GIL
// and, every `kSignalPollInterval`, takes the GIL back to run the pending signal handlers. When a handler
// raises (Ctrl-C raises KeyboardInterrupt), the task's stop token is requested, the task is waited for (the
// library observes the stop within a few hundred arithmetic terms), its result is dropped and the Python
// exception is raised to the caller. So no call outlives its Python frame and nothing of it is left behind.
// Exceptions of the task itself (memory exhaustion, programming errors) are rethrown on the calling thread.
//
// Each calling thread has one worker thread of its own, made on its first call and kept for the next ones
// (joined when the calling thread ends): a thread made per call, and the fresh stack and heap memory it
// brings, would cost more than a short verification. A process made by fork() has no thread behind its
// parent's worker, so it makes its own.
//
// Signals are delivered to the main thread only, so a call from another Python thread runs to its end
// unless its own stop conditions (deadline, limits) end it.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include <unistd.h>

namespace qel::python {

namespace py = pybind11;

inline constexpr std::chrono::milliseconds kSignalPollInterval{20};

// Number of tasks currently running; read by the module's tests to see that nothing is left.
inline std::atomic<int> g_running_tasks{0};

// A thread that runs the tasks handed to it, one at a time, until it is destroyed.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  // Hands over a task; the caller waits for its end before handing over the next.
  void start(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      task_ = std::move(task);
    }
    ready_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return task_ != nullptr || closing_; });
      if (task_ == nullptr) return;
      std::function<void()> task = std::move(task_);
      task_ = nullptr;
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::function<void()> task_;
  bool closing_ = false;
  std::thread thread_;  // last: it starts running `loop` once everything above exists
};

// The calling thread's worker, made on first use.
inline Worker& worker_of_this_thread() {
  thread_local std::unique_ptr<Worker> worker;
  thread_local pid_t owner = 0;
  if (worker && owner != getpid()) {
    // Made before a fork: its thread does not exist in this process, so it can be neither used nor joined.
    static_cast<void>(worker.release());
  }
  if (!worker) {
    worker = std::make_unique<Worker>();
    owner = getpid();
  }
  return *worker;
}

template <class Task>
auto run_interruptible(Task&& task) -> std::invoke_result_t<Task&, std::stop_token> {
  using Value = std::invoke_result_t<Task&, std::stop_token>;
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable finished_signal;
  bool finished = false;
  std::optional<Value> value;
  std::exception_ptr failure;

  Worker& worker = worker_of_this_thread();
  g_running_tasks.fetch_add(1);
  try {
    worker.start([&] {
      try {
        value.emplace(task(stop.get_token()));
      } catch (...) {
        failure = std::current_exception();
      }
      g_running_tasks.fetch_sub(1);
      std::lock_guard lock(mutex);
      finished = true;
      finished_signal.notify_one();
    });
  } catch (...) {
    g_running_tasks.fetch_sub(1);
    throw;
  }
  // Waited for on every way out, also when a signal handler raised: the task uses this frame's variables.
  struct Waiter {
    std::mutex& mutex;
    std::condition_variable& finished_signal;
    bool& finished;
    ~Waiter() {
      py::gil_scoped_release release;
      std::unique_lock lock(mutex);
      finished_signal.wait(lock, [&] { return finished; });
    }
  } waiter{mutex, finished_signal, finished};

  for (;;) {
    bool done = false;
    {
      py::gil_scoped_release release;
      std::unique_lock lock(mutex);
      done = finished_signal.wait_for(lock, kSignalPollInterval, [&] { return finished; });
    }
    if (done) {
      break;
    }
    if (PyErr_CheckSignals() != 0) {
      stop.request_stop();
      throw py::error_already_set();
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*value);
}

}  // namespace qel::python
