#include "base/wait/wait.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace base::wait {

// Sleeps until a source it is attached to changes. A waiter is shared by reference count between
// its Select and any source that is waking it outside the source's lock, so it lives until both
// are done with it.
class Waiter {
 public:
  // An acquire read-modify-write, not a plain store: a plain store may become visible after the
  // looks that follow it (store-load reordering) and then overwrite a Fire made in between, which
  // loses that wake-up. Reading fired_ here either sees such a Fire, and with it the change that
  // preceded it, or comes before it in fired_'s order, so the Fire stays.
  void Arm() { fired_.exchange(0, std::memory_order_acquire); }
  void Sleep() {
    if (SpinUntil([&] { return fired_.load(std::memory_order_acquire) != 0; })) return;
    fired_.wait(0, std::memory_order_acquire);
  }
  void Fire() {
    fired_.store(1, std::memory_order_release);
    fired_.notify_one();
  }

  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  bool Unique() const { return refs_.load(std::memory_order_acquire) == 1; }

 private:
  std::atomic<int> fired_{0};
  std::atomic<int> refs_{1};
};

namespace internal {

namespace {
std::atomic<int> spinning{0};
}  // namespace

bool EnterSpin() {
  static const int max_spinning =
      std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
  return spinning.fetch_add(1, std::memory_order_relaxed) < max_spinning;
}

void LeaveSpin() { spinning.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace internal

namespace {

// One spare waiter per thread, so that a Select that sleeps allocates nothing in the usual case.
struct WaiterCache {
  Waiter* spare = nullptr;
  ~WaiterCache() {
    if (spare) spare->Unref();
  }
};
thread_local WaiterCache waiter_cache;

Waiter* TakeWaiter() {
  if (Waiter* w = std::exchange(waiter_cache.spare, nullptr)) return w;
  return new Waiter();
}

void GiveBackWaiter(Waiter* w) {
  // Still referenced by a source that is waking it: let that source free it.
  if (!waiter_cache.spare && w->Unique()) {
    waiter_cache.spare = w;
  } else {
    w->Unref();
  }
}

}  // namespace

void Source::Attach(WaitNode* node) {
  std::lock_guard lock(mu_);
  node->prev = nullptr;
  node->next = head_;
  if (head_) head_->prev = node;
  head_ = node;
  node->linked.store(true, std::memory_order_relaxed);
}

void Source::Detach(WaitNode* node) {
  // Dropped already by NotifyAllAndDetach; acquire pairs with its release, after which the source
  // no longer touches the node.
  if (!node->linked.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  if (!node->linked.load(std::memory_order_relaxed)) return;
  if (node->prev) {
    node->prev->next = node->next;
  } else {
    head_ = node->next;
  }
  if (node->next) node->next->prev = node->prev;
  node->prev = node->next = nullptr;
  node->linked.store(false, std::memory_order_relaxed);
}

void Source::NotifyLocked() {
  for (WaitNode* n = head_; n; n = n->next) n->waiter->Fire();
}

void Source::NotifyAllAndDetach(std::unique_lock<std::mutex>& lock) {
  Waiter* inline_waiters[8];
  std::vector<Waiter*> more;
  size_t count = 0;
  for (WaitNode* n = std::exchange(head_, nullptr); n;) {
    // Read what is needed before the release below: after it the node may be gone.
    WaitNode* next = n->next;
    Waiter* w = n->waiter;
    w->Ref();
    if (count < std::size(inline_waiters)) {
      inline_waiters[count] = w;
    } else {
      more.push_back(w);
    }
    ++count;
    n->linked.store(false, std::memory_order_release);
    n = next;
  }
  lock.unlock();
  for (size_t i = 0; i < count; ++i) {
    Waiter* w =
        i < std::size(inline_waiters) ? inline_waiters[i] : more[i - std::size(inline_waiters)];
    w->Fire();
    w->Unref();
  }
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

  Waiter* waiter = TakeWaiter();
  WaitNode inline_nodes[4];
  std::unique_ptr<WaitNode[]> heap_nodes;
  WaitNode* nodes = inline_nodes;
  if (cases.size() > std::size(inline_nodes)) {
    heap_nodes.reset(new WaitNode[cases.size()]);
    nodes = heap_nodes.get();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    nodes[i].waiter = waiter;
    if (cases[i].source) cases[i].source->Attach(&nodes[i]);
  }
  int chosen;
  for (;;) {
    // Arm before looking: a change after the look fires the waiter and Sleep returns at once.
    waiter->Arm();
    chosen = TrySelect(cases);
    if (chosen >= 0) break;
    waiter->Sleep();
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].source) cases[i].source->Detach(&nodes[i]);
  }
  GiveBackWaiter(waiter);
  return chosen;
}

bool WaitCh::State::Close() {
  std::unique_lock lock(mu_);
  if (closed.load(std::memory_order_relaxed)) return false;
  closed.store(true, std::memory_order_release);
  // A closed channel stays ready: its waiters never need it again.
  NotifyAllAndDetach(lock);
  return true;
}

WaitCh WaitCh::Make() { return WaitCh(std::make_shared<State>()); }

bool WaitCh::Close() const {
  // A woken waiter may drop the last handle, this one included, while Close still runs.
  std::shared_ptr<State> s = state_;
  return s && s->Close();
}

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

}  // namespace base::wait
