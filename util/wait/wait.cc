#include "util/wait/wait.h"

#include <vector>

namespace util::wait {

// Sleeps until a source it is attached to changes. fired_ is set by the source, with the source's
// lock held, so a waiter that has detached from every source can be destroyed safely.
class Waiter {
 public:
  // An acquire read-modify-write, not a plain store: a plain store may become visible after the
  // looks that follow it (store-load reordering) and then overwrite a Fire made in between, which
  // loses that wake-up. Reading fired_ here either sees such a Fire, and with it the change that
  // preceded it, or comes before it in fired_'s order, so the Fire stays.
  void Arm() { fired_.exchange(0, std::memory_order_acquire); }
  void Sleep() { fired_.wait(0, std::memory_order_acquire); }
  void Fire() {
    fired_.store(1, std::memory_order_release);
    fired_.notify_one();
  }

 private:
  std::atomic<int> fired_{0};
};

void Source::Attach(WaitNode* node) {
  std::lock_guard lock(mu_);
  node->prev = nullptr;
  node->next = head_;
  if (head_) head_->prev = node;
  head_ = node;
}

void Source::Detach(WaitNode* node) {
  std::lock_guard lock(mu_);
  if (node->prev) {
    node->prev->next = node->next;
  } else {
    head_ = node->next;
  }
  if (node->next) node->next->prev = node->prev;
  node->prev = node->next = nullptr;
}

void Source::NotifyLocked() {
  for (WaitNode* n = head_; n; n = n->next) n->waiter->Fire();
}

int TrySelect(std::span<const Case> cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.ready && c.ready(c)) return static_cast<int>(i);
  }
  return -1;
}

int Select(std::span<const Case> cases) {
  if (int i = TrySelect(cases); i >= 0) return i;

  Waiter waiter;
  WaitNode inline_nodes[4];
  std::vector<WaitNode> heap_nodes;
  WaitNode* nodes = inline_nodes;
  if (cases.size() > std::size(inline_nodes)) {
    heap_nodes.resize(cases.size());
    nodes = heap_nodes.data();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    nodes[i].waiter = &waiter;
    if (cases[i].source) cases[i].source->Attach(&nodes[i]);
  }
  int chosen;
  for (;;) {
    // Arm before looking: a change after the look fires the waiter and Sleep returns at once.
    waiter.Arm();
    chosen = TrySelect(cases);
    if (chosen >= 0) break;
    waiter.Sleep();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].source) cases[i].source->Detach(&nodes[i]);
  }
  return chosen;
}

bool WaitCh::State::Close() {
  std::lock_guard lock(mu_);
  if (closed.load(std::memory_order_relaxed)) return false;
  closed.store(true, std::memory_order_release);
  NotifyLocked();
  return true;
}

WaitCh WaitCh::Make() { return WaitCh(std::make_shared<State>()); }

bool WaitCh::Close() const { return state_ && state_->Close(); }

bool WaitCh::IsClosed(const Case& c) {
  return static_cast<const State*>(c.a)->closed.load(std::memory_order_acquire);
}

Case WaitCh::OnClosed() const {
  if (!state_) return Case{};
  return Case{state_.get(), &WaitCh::IsClosed, state_.get(), nullptr};
}

void WaitCh::Wait() const {
  if (Closed()) return;
  Select({OnClosed()});
}

const WaitCh& ClosedCh() {
  static const WaitCh* closed = [] {
    auto* ch = new WaitCh(WaitCh::Make());
    ch->Close();
    return ch;
  }();
  return *closed;
}

}  // namespace util::wait
