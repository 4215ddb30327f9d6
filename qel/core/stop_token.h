// StopToken and StopSource: the cooperative stop of a run control.
//
// They are std::stop_token and std::stop_source wherever the standard library has them (libstdc++, and
// libc++ from version 18). A standard library without them (libc++ 14, Debian's clang) gets a minimal pair
// with the same names and meaning for what the library uses (a token that can be asked whether a stop was
// requested, a source that requests it), so that the installed headers build with either library.
#pragma once

#include <version>

#if defined(__cpp_lib_jthread)
#include <stop_token>

namespace qel {
using StopToken = std::stop_token;
using StopSource = std::stop_source;
}  // namespace qel

#else
#include <atomic>
#include <memory>

namespace qel {

// A token sees the one flag of the source it came from; a default token never requests a stop.
class StopToken {
 public:
  StopToken() noexcept = default;
  [[nodiscard]] bool stop_requested() const noexcept {
    return flag_ != nullptr && flag_->load(std::memory_order_acquire);
  }
  [[nodiscard]] bool stop_possible() const noexcept { return flag_ != nullptr; }

 private:
  friend class StopSource;
  explicit StopToken(std::shared_ptr<const std::atomic<bool>> flag) noexcept : flag_(std::move(flag)) {}
  std::shared_ptr<const std::atomic<bool>> flag_;
};

class StopSource {
 public:
  StopSource() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  [[nodiscard]] StopToken get_token() const noexcept { return StopToken(flag_); }
  // True when this call made the request.
  bool request_stop() noexcept { return !flag_->exchange(true, std::memory_order_acq_rel); }
  [[nodiscard]] bool stop_requested() const noexcept { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace qel

#endif
