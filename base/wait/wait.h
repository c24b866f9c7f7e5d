// Wait channels and waits on several signals at once.
//
// A Source is anything a task can sleep on: a wait channel, a channel of values, a context's done
// signal. A wait (Select) builds one Waiter, attaches it to every source it names and sleeps; any
// source that changes wakes it, and it then looks at its cases again. Nothing polls.
//
// A WaitCh is a one-shot, close-only signal shared by reference. Closing it wakes every present and
// future waiter; it cannot be reopened. A null WaitCh never closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>

namespace base::wait {

class Waiter;

// One waiter's entry on one source.
struct WaitNode {
  Waiter* waiter = nullptr;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  // Cleared by a source that drops all its entries at once (NotifyAllAndDetach), so that a waiter
  // leaving its wait need not take that source's lock again.
  std::atomic<bool> linked{false};
};

// Base of everything a Select can wait on. A source guards its own state with mu_ and calls
// NotifyLocked (with mu_ held) after every change that could make a waiting case ready.
class Source {
 public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  void Attach(WaitNode* node);
  void Detach(WaitNode* node);

 protected:
  ~Source() = default;
  void NotifyLocked();
  // For a change after which the source never needs waking again (a close): drops every entry,
  // releases `lock` (holding mu_) and then wakes the waiters, so that they do not wake up only to
  // wait for mu_ while the rest are woken.
  void NotifyAllAndDetach(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;

 private:
  WaitNode* head_ = nullptr;
};

// One case of a Select: the source to sleep on (null: the case never becomes ready) and a test
// that completes the case when it can (receives the value, sees the close) and says whether it did.
struct Case {
  Source* source = nullptr;
  bool (*ready)(const Case&) = nullptr;
  void* a = nullptr;
  void* b = nullptr;
};

// Blocks until one of the cases completes and returns its index. Cases are tried in order, so when
// several are ready at once the first is taken. With no case that can ever complete, blocks
// forever.
int Select(std::span<const Case> cases);
inline int Select(std::initializer_list<Case> cases) {
  return Select(std::span<const Case>(cases.begin(), cases.size()));
}

// Completes the first ready case and returns its index, or -1 when none is ready.
int TrySelect(std::span<const Case> cases);
inline int TrySelect(std::initializer_list<Case> cases) {
  return TrySelect(std::span<const Case>(cases.begin(), cases.size()));
}

namespace internal {
bool EnterSpin();
void LeaveSpin();
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace internal

// How long a running task looks for what it waits for before it sleeps.
inline constexpr std::chrono::microseconds kSpinFor{20};

// Looks at ready() for up to kSpinFor, as long as not too many tasks look at once (half the
// processors); true once it held. For waits that the other side usually ends within microseconds
// (a hand-off to a task that is running): they then end without a sleep and a wake-up.
template <class Ready>
bool SpinUntil(Ready&& ready) {
  bool held = false;
  if (internal::EnterSpin()) {
    const auto until = std::chrono::steady_clock::now() + kSpinFor;
    for (int i = 1;; ++i) {
      if (ready()) {
        held = true;
        break;
      }
      internal::CpuRelax();
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
  }
  internal::LeaveSpin();
  return held;
}

class WaitCh {
 public:
  // A null channel: never closes.
  WaitCh() = default;
  // A fresh, open channel.
  static WaitCh Make();

  // Closes the channel and wakes every waiter. Returns true for the call that closed it.
  bool Close() const;
  bool Closed() const { return state_ && state_->closed.load(std::memory_order_acquire); }
  // Blocks until the channel is closed (forever for a null channel).
  void Wait() const;
  // The Select case that completes once the channel is closed.
  Case OnClosed() const;

  bool IsNull() const { return state_ == nullptr; }
  friend bool operator==(const WaitCh& a, const WaitCh& b) { return a.state_ == b.state_; }

 private:
  struct State final : Source {
    std::atomic<bool> closed{false};
    bool Close();
  };
  explicit WaitCh(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static bool IsClosed(const Case& c);

  std::shared_ptr<State> state_;
};

// A channel that is already closed.
const WaitCh& ClosedCh();

}  // namespace base::wait
