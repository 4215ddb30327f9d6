// Running a long library call without holding the GIL while staying responsive to Ctrl-C.
//
// `run_interruptible` runs `task(stop_token)` on a worker thread. The calling thread waits without the GIL
// and, every `kSignalPollInterval`, takes the GIL back to run the pending signal handlers. When a handler
// raises (Ctrl-C raises KeyboardInterrupt), the task's stop token is requested, the worker is joined (the
// library observes the stop within one arithmetic term), its result is dropped and the Python exception is
// raised to the caller. So no call outlives its Python frame and nothing of it is left behind. Exceptions
// of the task itself (memory exhaustion, programming errors) are rethrown on the calling thread.
//
// Signals are delivered to the main thread only, so a call from another Python thread runs to its end
// unless its own stop conditions (deadline, limits) end it.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace qel::python {

namespace py = pybind11;

inline constexpr std::chrono::milliseconds kSignalPollInterval{20};

// Number of worker threads currently running; read by the module's tests to see that nothing is left.
inline std::atomic<int> g_running_tasks{0};

template <class Task>
auto run_interruptible(Task&& task) -> std::invoke_result_t<Task&, std::stop_token> {
  using Value = std::invoke_result_t<Task&, std::stop_token>;
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable finished_signal;
  bool finished = false;
  std::optional<Value> value;
  std::exception_ptr failure;

  g_running_tasks.fetch_add(1);
  std::thread worker;
  try {
    worker = std::thread([&] {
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
  // Joined on every way out, also when a signal handler raised.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      py::gil_scoped_release release;
      thread.join();
    }
  } joiner{worker};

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
