// The restart timer of a plugin instance's execution: shared by the routine container that
// restarts the execution and by the execution itself, which resets it after a long run.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "util/backoff/backoff.h"

namespace kiln::plugin::host::scheduler {

// A run of an admitted plugin at least this long resets the restart delays.
inline constexpr std::chrono::seconds kLongRunResetsBackoff{300};

class RestartBackoff final : public ::util::backoff::BackOff {
 public:
  explicit RestartBackoff(std::unique_ptr<::util::backoff::BackOff> bo) : bo_(std::move(bo)) {}
  std::chrono::nanoseconds NextBackOff() override {
    std::lock_guard l(mu_);
    return bo_->NextBackOff();
  }
  void Reset() override {
    std::lock_guard l(mu_);
    bo_->Reset();
  }
  // Called as an admitted execution ends, with how long it ran since it was admitted.
  void OnAdmittedRunEnded(std::chrono::nanoseconds ran) {
    if (ran >= kLongRunResetsBackoff) Reset();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<::util::backoff::BackOff> bo_;
};

}  // namespace kiln::plugin::host::scheduler
