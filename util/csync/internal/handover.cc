#include "util/csync/internal/handover.h"

#include <chrono>
#include <thread>

namespace util::csync::internal {

namespace {
// How long a waiter looks without giving its processor up, and how long it looks in all.
constexpr std::chrono::microseconds kBusyFor{20};
constexpr std::chrono::microseconds kLookFor{50};
}  // namespace

bool SpinForHandOver(const LockWaiter& w) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (int i = 1;; ++i) {
    if (w.ready.load(std::memory_order_acquire)) return true;
    base::wait::internal::CpuRelax();
    if (i % 64 == 0 && Clock::now() - start >= kBusyFor) break;
  }
  for (;;) {
    if (w.ready.load(std::memory_order_acquire)) return true;
    std::this_thread::yield();
    if (Clock::now() - start >= kLookFor) return w.ready.load(std::memory_order_acquire);
  }
}

}  // namespace util::csync::internal
