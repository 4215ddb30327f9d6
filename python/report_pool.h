// Reports handed to Python come back here when their Python objects are gone, and the next verification fills
// one of them again: its residual storage is reused instead of being allocated (and faulted in) afresh on
// every call of a loop over plans. At most `kKeptReports` reports wait here; a report whose residual storage
// is beyond `kKeptResidualBytes` is freed rather than kept, so an idle module holds little memory.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "qel/verification/trajectory.h"

namespace qel::python {

class ReportPool {
 public:
  static constexpr std::size_t kKeptReports = 4;
  static constexpr std::size_t kKeptResidualBytes = std::size_t{256} << 20;

  // A report to fill: a returned one when there is one, else a new one.
  [[nodiscard]] std::unique_ptr<verification::TrajectoryVerificationReport> take() {
    {
      std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        std::unique_ptr<verification::TrajectoryVerificationReport> report = std::move(kept_.back());
        kept_.pop_back();
        return report;
      }
    }
    return std::make_unique<verification::TrajectoryVerificationReport>();
  }

  // The filled report as the shared, immutable report of a Python object; it returns here when the last
  // holder lets it go.
  [[nodiscard]] std::shared_ptr<const verification::TrajectoryVerificationReport> share(
      std::unique_ptr<verification::TrajectoryVerificationReport> report) {
    return {report.release(), [this](const verification::TrajectoryVerificationReport* done) { give_back(done); }};
  }

 private:
  void give_back(const verification::TrajectoryVerificationReport* done) {
    std::unique_ptr<verification::TrajectoryVerificationReport> report(
        const_cast<verification::TrajectoryVerificationReport*>(done));
    if (report->residuals.capacity() * sizeof(verification::ResidualEntry) > kKeptResidualBytes) return;
    std::lock_guard lock(mutex_);
    if (kept_.size() < kKeptReports) kept_.push_back(std::move(report));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<verification::TrajectoryVerificationReport>> kept_;
};

}  // namespace qel::python
