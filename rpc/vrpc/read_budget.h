// What received bytes may cost: flow control from the framer back to the remote writer.
//
// Over a stream with a receive window (a multiplexed stream) the framer returns the window
// itself: the bytes of a packet are granted back only once they are no longer held, that is when
// a control packet has been handled or when the application has taken a queued message. What a
// call holds therefore stays within its stream's window, and the reading task never waits for the
// application: it goes on reading control packets and stream ends as they come.
//
// A packet larger than kLargePacket could not complete inside the window; it reserves its whole
// size from its connection's ReadBudget when its length prefix arrives, and only then is the rest
// of it granted back, at once (one window update rather than one per window's worth). A packet that cannot reserve waits, first come first served, and its
// remote is held back by the window meanwhile. So one connection holds at most its streams'
// windows plus its budget, and every reserved packet can complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace rpc::vrpc {

// Packets up to this size (prefix included) take no budget; they fit the window of a stream.
inline constexpr size_t kLargePacket = 64 * 1024;
// The default budget of one connection.
inline constexpr size_t kDefaultReadBudget = 16 * 1024 * 1024;

// A byte stream whose receive window its reader returns itself (see above).
class CreditedStream {
 public:
  virtual ~CreditedStream() = default;
  // From now on reading returns no window; GrantCredit does.
  virtual void HoldCredit() = 0;
  // Returns n bytes of receive window to the remote.
  virtual void GrantCredit(size_t n) = 0;
  // From now on writes fail where they would wait for the remote; a write that can go on does.
  virtual void StopWaiting() = 0;
};

// The bytes that the large packets of one connection may hold at once. Safe for concurrent use.
class ReadBudget {
 public:
  explicit ReadBudget(size_t limit) : limit_(limit) {}

  // Takes n bytes now when they are free and nobody waits (true). Otherwise queues the request and
  // returns false; granted(ticket) then runs, on the task that freed the room, once the bytes are
  // taken for it. n above the limit is treated as the limit.
  bool Take(size_t n, uint64_t& ticket, std::function<void()> granted);
  // Withdraws a queued request: true when it was still queued, false when it was granted.
  bool Withdraw(uint64_t ticket);
  void Release(size_t n);

  size_t limit() const { return limit_; }
  size_t InUse() const {
    std::lock_guard lock(mu_);
    return used_;
  }

 private:
  struct Waiter {
    uint64_t ticket;
    size_t n;
    std::function<void()> granted;
  };
  const size_t limit_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  uint64_t next_ticket_ = 1;
  std::deque<Waiter> waiters_;
};

class FrameCredit;

// Bytes of one received packet that are still held; releasing returns them (once).
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(std::shared_ptr<FrameCredit> c, size_t grant, size_t budget)
      : c_(std::move(c)), grant_(grant), budget_(budget) {}
  HeldBytes(HeldBytes&& o) noexcept { *this = std::move(o); }
  HeldBytes& operator=(HeldBytes&& o) noexcept;
  ~HeldBytes() { Release(); }

  explicit operator bool() const { return c_ != nullptr; }
  void Release();

 private:
  std::shared_ptr<FrameCredit> c_;
  size_t grant_ = 0;
  size_t budget_ = 0;
};

// Called by a data handler while it handles a frame: the frame's bytes, which the caller now holds
// and releases when it is done with them. Empty over streams without flow control, and when the
// frame was taken already. Frames not taken are released when the handler returns.
HeldBytes TakeFrameCredit();

// The flow control state of one framer (used by the framer and by HeldBytes).
class FrameCredit : public std::enable_shared_from_this<FrameCredit> {
 public:
  FrameCredit(std::shared_ptr<void> owner, CreditedStream* stream,
              std::shared_ptr<ReadBudget> budget)
      : owner_(std::move(owner)), stream_(stream), budget_(std::move(budget)) {}
  ~FrameCredit() { Stop(); }

  // Reading task: the packet at the head of the buffer is size bytes long (prefix included) and
  // held bytes of it have arrived.
  void Progress(size_t size, size_t held);
  // Reading task: the packet at the head is complete; returns what it holds.
  HeldBytes Complete(size_t size);
  // Reading task: reading has ended.
  void Stop();

  void Grant(size_t n);
  void Refund(size_t n) {
    if (n > 0 && budget_) budget_->Release(n);
  }

 private:
  void Granted();

  const std::shared_ptr<void> owner_;  // keeps stream_ alive
  CreditedStream* const stream_;
  const std::shared_ptr<ReadBudget> budget_;
  std::mutex mu_;          // guards the state of the large packet at the head:
  size_t size_ = 0;        // its size; 0 when none is large
  size_t held_ = 0;        // bytes of it received
  size_t granted_ = 0;     // bytes of it granted back
  bool queued_ = false;    // waiting for its budget
  bool reserved_ = false;  // its budget is taken
  size_t taken_ = 0;       // what it takes of the budget
  uint64_t ticket_ = 0;
  bool stopped_ = false;
};

// Sets the frame that TakeFrameCredit hands out on this task while a handler runs.
class FrameCreditScope {
 public:
  explicit FrameCreditScope(HeldBytes* slot);
  ~FrameCreditScope();

 private:
  HeldBytes* prev_;
};

}  // namespace rpc::vrpc
