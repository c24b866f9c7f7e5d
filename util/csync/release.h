// Release: what a lock of this package hands back for one hold.
//
// Calling it gives the hold back; its first call does so and every later call does nothing, also
// when calls come from several tasks at once. Dropping an unreleased Release gives the hold back
// too, so `auto rel = mu.Lock(ctx); if (!rel) return rel.error();` releases on every way out.
// Move it to hand the hold to another scope or task.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace util::csync {

class [[nodiscard]] Release {
 public:
  // Gives back the hold of `lock`; `arg` tells the lock which kind of hold it was.
  using Fn = void (*)(void* lock, uintptr_t arg);

  // Holds nothing; calling it does nothing.
  Release() = default;
  Release(Fn fn, void* lock, uintptr_t arg = 0) : fn_(fn), lock_(lock), arg_(arg) {}

  Release(Release&& other) noexcept
      : fn_(std::exchange(other.fn_, nullptr)),
        lock_(other.lock_),
        arg_(other.arg_),
        done_(other.done_.load(std::memory_order_relaxed)) {}
  // Gives back what this one holds, then takes over other's hold.
  Release& operator=(Release&& other) noexcept {
    if (this != &other) {
      (*this)();
      fn_ = std::exchange(other.fn_, nullptr);
      lock_ = other.lock_;
      arg_ = other.arg_;
      done_.store(other.done_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    return *this;
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { (*this)(); }

  void operator()() {
    if (fn_ != nullptr && !done_.exchange(true, std::memory_order_acq_rel)) fn_(lock_, arg_);
  }

  // True when this was made for a hold (given back since or not).
  explicit operator bool() const { return fn_ != nullptr; }

 private:
  Fn fn_ = nullptr;
  void* lock_ = nullptr;
  uintptr_t arg_ = 0;
  std::atomic<bool> done_{false};
};

}  // namespace util::csync
