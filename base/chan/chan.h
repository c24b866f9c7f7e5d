// Channels of values: a bounded or unbounded first-in, first-out queue shared by reference, with
// send, receive and close, usable as cases of a wait::Select beside wait channels and contexts.
//
// Closing a channel lets receivers drain what is queued and then see the close; sending on a
// closed channel fails. A null Chan (default constructed) never becomes ready.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/wait/wait.h"

namespace base::chan {

using errors::Error;

// The error of a send on a closed channel: "send on closed channel".
const Error& ErrClosed();

inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

template <class T>
class Chan {
 public:
  // A null channel.
  Chan() = default;
  // A fresh channel holding at most `capacity` queued values (at least one).
  static Chan Make(size_t capacity = kUnbounded) {
    return Chan(std::make_shared<State>(capacity == 0 ? 1 : capacity));
  }

  // Queues v, waiting while the channel is full. Fails with ErrClosed() when the channel is
  // closed, or with the context's error when ctx ends first.
  Error Send(const context::Context& ctx, T v) const {
    bool sent = false;
    if (wait::Select({OnSend(v, sent), ctx.OnDone()}) == 1) return ctx.Err();
    return sent ? Error() : ErrClosed();
  }
  // Queues v when there is room. Returns false when the channel is full or closed.
  bool TrySend(T v) const {
    bool sent = false;
    return wait::TrySelect({OnSend(v, sent)}) == 0 && sent;
  }

  // The next value, or nullopt once the channel is closed and drained. Fails with the context's
  // error when ctx ends first.
  errors::Result<std::optional<T>> Recv(const context::Context& ctx) const {
    std::optional<T> out;
    if (wait::Select({OnRecv(out), ctx.OnDone()}) == 1) return errors::Fail(ctx.Err());
    return out;
  }
  // The next value when one is queued. *closed is set when the channel is closed and drained.
  std::optional<T> TryRecv(bool* closed = nullptr) const {
    std::optional<T> out;
    const bool done = wait::TrySelect({OnRecv(out)}) == 0;
    if (closed) *closed = done && !out;
    return out;
  }

  // Closes the channel. Returns true for the call that closed it.
  bool Close() const {
    if (!state_) return false;
    std::lock_guard lock(state_->Mu());
    if (state_->closed) return false;
    state_->closed = true;
    state_->Notify();
    return true;
  }

  size_t Len() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->Mu());
    return state_->queue.size();
  }

  // Case that completes by taking the next value into out, or by seeing the channel closed and
  // drained (out left empty).
  wait::Case OnRecv(std::optional<T>& out) const {
    if (!state_) return wait::Case{};
    return wait::Case{state_.get(), &State::TryRecv, state_.get(), &out};
  }
  // Case that completes by queueing v (moved from; sent = true), or by seeing the channel closed
  // (sent = false).
  wait::Case OnSend(T& v, bool& sent) const {
    if (!state_) return wait::Case{};
    return wait::Case{state_.get(), &State::TrySend, &v, &sent};
  }

  bool IsNull() const { return state_ == nullptr; }
  friend bool operator==(const Chan& a, const Chan& b) { return a.state_ == b.state_; }

 private:
  struct State final : wait::Source {
    explicit State(size_t capacity) : capacity(capacity) {}
    std::mutex& Mu() { return mu_; }
    void Notify() { NotifyLocked(); }

    static bool TryRecv(const wait::Case& c) {
      auto* s = static_cast<State*>(c.a);
      auto* out = static_cast<std::optional<T>*>(c.b);
      std::lock_guard lock(s->mu_);
      if (s->queue.empty()) return s->closed;
      out->emplace(std::move(s->queue.front()));
      s->queue.pop_front();
      // Room was made: wake senders waiting for it.
      if (s->capacity != kUnbounded) s->NotifyLocked();
      return true;
    }

    static bool TrySend(const wait::Case& c) {
      auto* s = static_cast<State*>(c.source);
      auto* v = static_cast<T*>(c.a);
      auto* sent = static_cast<bool*>(c.b);
      std::lock_guard lock(s->mu_);
      if (s->closed) {
        *sent = false;
        return true;
      }
      if (s->queue.size() >= s->capacity) return false;
      s->queue.push_back(std::move(*v));
      *sent = true;
      s->NotifyLocked();
      return true;
    }

    const size_t capacity;
    bool closed = false;
    std::deque<T> queue;
  };

  explicit Chan(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace base::chan
