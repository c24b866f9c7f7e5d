#include "rpc/vrpc/read_budget.h"

#include <algorithm>
#include <vector>

namespace rpc::vrpc {

bool ReadBudget::Take(size_t n, uint64_t& ticket, std::function<void()> granted) {
  n = std::min(n, limit_);
  std::lock_guard lock(mu_);
  if (waiters_.empty() && used_ + n <= limit_) {
    used_ += n;
    return true;
  }
  ticket = next_ticket_++;
  waiters_.push_back({ticket, n, std::move(granted)});
  return false;
}

bool ReadBudget::Withdraw(uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [&](const Waiter& w) { return w.ticket == ticket; });
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  return true;
}

void ReadBudget::Release(size_t n) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(n, used_);
    while (!waiters_.empty() && used_ + waiters_.front().n <= limit_) {
      used_ += waiters_.front().n;
      granted.push_back(std::move(waiters_.front().granted));
      waiters_.pop_front();
    }
  }
  for (auto& g : granted) g();
}

HeldBytes& HeldBytes::operator=(HeldBytes&& o) noexcept {
  if (this == &o) return *this;
  Release();
  c_ = std::move(o.c_);
  grant_ = o.grant_;
  budget_ = o.budget_;
  o.c_ = nullptr;
  return *this;
}

void HeldBytes::Release() {
  if (!c_) return;
  std::shared_ptr<FrameCredit> c = std::move(c_);
  c_ = nullptr;
  c->Grant(grant_);
  c->Refund(budget_);
}

namespace {
thread_local HeldBytes* current_frame = nullptr;
}  // namespace

HeldBytes TakeFrameCredit() {
  if (current_frame == nullptr) return {};
  return std::move(*current_frame);
}

FrameCreditScope::FrameCreditScope(HeldBytes* slot) : prev_(current_frame) { current_frame = slot; }

FrameCreditScope::~FrameCreditScope() { current_frame = prev_; }

void FrameCredit::Grant(size_t n) {
  if (n > 0) stream_->GrantCredit(n);
}

void FrameCredit::Progress(size_t size, size_t held) {
  size_t grant = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (size_ == 0) {
      size_ = size;
      taken_ = budget_ ? std::min(size, budget_->limit()) : 0;
      uint64_t ticket = 0;
      std::weak_ptr<FrameCredit> weak = weak_from_this();
      if (!budget_ || budget_->Take(size, ticket, [weak] {
            if (auto self = weak.lock()) self->Granted();
          })) {
        reserved_ = true;
      } else {
        queued_ = true;
        ticket_ = ticket;
      }
    }
    held_ = held;
    // Reserved, the whole packet fits: the rest of it is granted at once.
    if (reserved_) {
      grant = size_ - granted_;
      granted_ = size_;
    }
  }
  Grant(grant);
}

void FrameCredit::Granted() {
  size_t grant = 0;
  {
    std::lock_guard lock(mu_);
    // A packet that completed or a reader that stopped meanwhile has settled the budget already.
    if (!queued_ || stopped_) return;
    queued_ = false;
    reserved_ = true;
    grant = size_ - granted_;
    granted_ = size_;
  }
  Grant(grant);
}

HeldBytes FrameCredit::Complete(size_t size) {
  size_t grant_now = 0;
  size_t grant_later = size;
  size_t budget = 0;
  {
    std::lock_guard lock(mu_);
    if (size_ != 0) {
      if (queued_ && !budget_->Withdraw(ticket_)) reserved_ = true;
      queued_ = false;
      if (reserved_) {
        grant_now = size - granted_;
        grant_later = 0;
        budget = taken_;
      }
      size_ = held_ = granted_ = taken_ = 0;
      reserved_ = false;
    }
  }
  Grant(grant_now);
  return HeldBytes(shared_from_this(), grant_later, budget);
}

void FrameCredit::Stop() {
  size_t refund = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (queued_ && !budget_->Withdraw(ticket_)) reserved_ = true;
    queued_ = false;
    if (reserved_) refund = taken_;
    reserved_ = false;
  }
  Refund(refund);
}

}  // namespace rpc::vrpc
