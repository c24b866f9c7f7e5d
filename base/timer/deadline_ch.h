// A wait channel that closes at a point in time: the deadline case of a wait::Select.
//
//   timer::DeadlineCh deadline(conn_deadline);   // nullopt: never closes
//   wait::Select({data.OnClosed(), deadline.ch().OnClosed()});
//
// The timer behind it is stopped when the DeadlineCh is destroyed, so a wait that ends early
// leaves no pending timer behind.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "base/timer/timer.h"
#include "base/wait/wait.h"

namespace base::timer {

class DeadlineCh {
 public:
  // A channel that never closes.
  DeadlineCh() = default;
  // Closes at `at` (at once when it has passed); never when at is nullopt. Any clock whose
  // now() can be compared with `at` serves (system time for connection deadlines).
  template <class C, class D>
  explicit DeadlineCh(std::optional<std::chrono::time_point<C, D>> at) {
    if (!at) return;
    const auto left = *at - C::now();
    if (left <= decltype(left)::zero()) {
      ch_ = wait::ClosedCh();
      return;
    }
    ch_ = wait::WaitCh::Make();
    timer_ =
        AfterFunc(std::chrono::duration_cast<Clock::duration>(left), [ch = ch_] { ch.Close(); });
  }
  DeadlineCh(const DeadlineCh&) = delete;
  DeadlineCh& operator=(const DeadlineCh&) = delete;
  ~DeadlineCh() { timer_.Stop(); }

  const wait::WaitCh& ch() const { return ch_; }
  bool Passed() const { return ch_.Closed(); }

 private:
  wait::WaitCh ch_;
  Timer timer_;
};

}  // namespace base::timer
