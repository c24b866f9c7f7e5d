#include "db/coord/inmem/inmem.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

namespace db::coord::inmem {

namespace errors = base::errors;
using base::chan::Chan;
using base::wait::WaitCh;

namespace {
class WatchImpl;
}  // namespace

struct Coordinator::Core {
  struct ScopeState {
    uint64_t generation = 0;
    RootRef root;
    std::string last_key_prefix;
    bool locked = false;
    std::map<uint64_t, WatchImpl*> watchers;
  };
  using ScopeKey = std::tuple<std::string, std::string, std::string>;

  std::mutex mu;
  std::condition_variable cond;
  std::map<ScopeKey, std::unique_ptr<ScopeState>> scopes;
  uint64_t watch_seq = 0;

  // The state of the scope, made on first use. Holds mu.
  ScopeState& Lookup(const Scope& s) {
    auto& st = scopes[ScopeKey(s.volume_id, s.object_store_id, s.key)];
    if (!st) st = std::make_unique<ScopeState>();
    return *st;
  }

  // Sends ev to every watcher of st without waiting; full queues lose it. Holds mu.
  void PublishLocked(ScopeState& st, Event ev);

  coord::Snapshot SnapshotLocked(const Scope& s, const ScopeState& st) const {
    return coord::Snapshot{s.volume_id, s.object_store_id, st.generation, st.root};
  }

  Event BaseEvent(const Scope& s, const ScopeState& st) const {
    Event ev;
    ev.process_id = s.participant_id;
    ev.volume_id = s.volume_id;
    ev.object_store_id = s.object_store_id;
    ev.generation = st.generation;
    return ev;
  }
};

namespace {

using Core = Coordinator::Core;

class WatchImpl final : public Watch {
 public:
  WatchImpl(std::shared_ptr<Core> core, Scope scope)
      : core_(std::move(core)),
        scope_(std::move(scope)),
        ch_(Chan<Event>::Make(kWatchQueue)),
        done_(WaitCh::Make()) {}
  // Dropping the watch closes it.
  ~WatchImpl() override {
    (void)Close();
    if (stop_) stop_();
  }

  Error Close() override {
    std::lock_guard lk(core_->mu);
    if (done_.Closed()) return nullptr;
    done_.Close();
    core_->Lookup(scope_).watchers.erase(id_);
    ch_.Close();
    return nullptr;
  }
  const Chan<Event>& Events() const override { return ch_; }

  std::shared_ptr<Core> core_;
  Scope scope_;
  uint64_t id_ = 0;
  Chan<Event> ch_;
  WaitCh done_;
  base::context::StopFunc stop_;  // withdraws the hook on the watch's context
};

class Lease final : public WriteLease {
 public:
  Lease(std::shared_ptr<Core> core, Scope scope, Core::ScopeState* state)
      : core_(std::move(core)), scope_(std::move(scope)), state_(state), done_(WaitCh::Make()) {}

  const WaitCh& Done() const override { return done_; }
  Error Err() const override { return nullptr; }

  Result<coord::Snapshot> Publish(const Context& ctx, const Event& event) override {
    if (Error e = ctx.Err()) return errors::Fail(e);
    if (!scope_.key.empty()) return errors::Fail(ErrUnsupported());
    std::lock_guard lk(core_->mu);
    if (released_ || !state_->locked) return errors::Fail(ErrLeaseReleased());
    state_->generation =
        event.generation > state_->generation ? event.generation : state_->generation + 1;
    if (event.root_changed) state_->root = event.root_changed;
    Event ev = core_->BaseEvent(scope_, *state_);
    ev.want_lock = event.want_lock;
    ev.unlocked = event.unlocked;
    ev.root_changed = event.root_changed;
    ev.key_prefix_changed = event.key_prefix_changed;
    ev.fallback_reason = event.fallback_reason;
    core_->PublishLocked(*state_, std::move(ev));
    return core_->SnapshotLocked(scope_, *state_);
  }

  Result<coord::Snapshot> Refresh(const Context& ctx) override {
    if (Error e = ctx.Err()) return errors::Fail(e);
    if (!scope_.key.empty()) return errors::Fail(ErrUnsupported());
    std::lock_guard lk(core_->mu);
    if (released_ || !state_->locked) return errors::Fail(ErrLeaseReleased());
    return core_->SnapshotLocked(scope_, *state_);
  }

  Error Release(const Context&) override {
    std::lock_guard lk(core_->mu);
    if (released_) return nullptr;
    released_ = true;
    done_.Close();
    if (state_->locked) {
      state_->locked = false;
      Event ev = core_->BaseEvent(scope_, *state_);
      ev.unlocked = true;
      core_->PublishLocked(*state_, std::move(ev));
      core_->cond.notify_all();
    }
    return nullptr;
  }

 private:
  std::shared_ptr<Core> core_;
  Scope scope_;
  Core::ScopeState* state_;  // lives as long as the coordinator, which core_ keeps
  bool released_ = false;    // guarded by core_->mu
  WaitCh done_;
};

}  // namespace

void Coordinator::Core::PublishLocked(ScopeState& st, Event ev) {
  if (ev.key_prefix_changed) {
    st.last_key_prefix = *ev.key_prefix_changed;
    if (ev.key_prefix_changed->empty()) ev.key_prefix_changed.reset();
  }
  for (auto& [id, w] : st.watchers) (void)w->ch_.TrySend(ev);
}

Coordinator::Coordinator() : core_(std::make_shared<Core>()) {}
Coordinator::~Coordinator() = default;

Result<coord::Capability> Coordinator::Capability(const Context& ctx, const Scope& scope) {
  if (Error e = ctx.Err()) return errors::Fail(e);
  coord::Capability c;
  {
    std::lock_guard lk(core_->mu);
    c.generation = core_->Lookup(scope).generation;
  }
  c.supported = true;
  c.backend = kBackendInMemory;
  c.volume_id = scope.volume_id;
  c.object_store_id = scope.object_store_id;
  c.generations = scope.key.empty();
  return c;
}

Result<coord::Snapshot> Coordinator::Snapshot(const Context& ctx, const Scope& scope) {
  if (Error e = ctx.Err()) return errors::Fail(e);
  if (!scope.key.empty()) return errors::Fail(ErrUnsupported());
  std::lock_guard lk(core_->mu);
  return core_->SnapshotLocked(scope, core_->Lookup(scope));
}

Result<WatchPtr> Coordinator::Watch(const Context& ctx, const Scope& scope, uint64_t since) {
  if (Error e = ctx.Err()) return errors::Fail(e);
  if (!scope.key.empty()) return errors::Fail(ErrUnsupported());
  auto w = std::make_shared<WatchImpl>(core_, scope);
  {
    std::lock_guard lk(core_->mu);
    w->id_ = ++core_->watch_seq;
    auto& st = core_->Lookup(scope);
    st.watchers[w->id_] = w.get();
    if (st.generation > since) {
      Event ev;
      ev.volume_id = scope.volume_id;
      ev.object_store_id = scope.object_store_id;
      ev.generation = st.generation;
      ev.root_changed = st.root;
      if (!st.last_key_prefix.empty()) ev.key_prefix_changed = st.last_key_prefix;
      (void)w->ch_.TrySend(std::move(ev));
    }
  }
  std::weak_ptr<WatchImpl> weak = w;
  w->stop_ = base::context::AfterFunc(ctx, [weak] {
    if (auto live = weak.lock()) (void)live->Close();
  });
  return WatchPtr(std::move(w));
}

Result<LeasePtr> Coordinator::TryAcquireWriteLease(const Context& ctx, const Scope& scope) {
  if (Error e = ctx.Err()) return errors::Fail(e);
  if (scope.object_store_id.empty() && scope.key.empty()) return errors::Fail(ErrNoScope());
  std::lock_guard lk(core_->mu);
  auto& st = core_->Lookup(scope);
  if (st.locked) {
    Event ev = core_->BaseEvent(scope, st);
    ev.want_lock = true;
    core_->PublishLocked(st, std::move(ev));
    return LeasePtr();
  }
  st.locked = true;
  return LeasePtr(std::make_shared<Lease>(core_, scope, &st));
}

Result<LeasePtr> Coordinator::WaitAcquireWriteLease(const Context& ctx, const Scope& scope) {
  if (Error e = ctx.Err()) return errors::Fail(e);
  if (scope.object_store_id.empty() && scope.key.empty()) return errors::Fail(ErrNoScope());
  std::weak_ptr<Core> weak = core_;
  auto stop = base::context::AfterFunc(ctx, [weak] {
    if (auto core = weak.lock()) {
      std::lock_guard lk(core->mu);
      core->cond.notify_all();
    }
  });
  struct Withdraw {
    base::context::StopFunc& f;
    ~Withdraw() { f(); }
  } withdraw{stop};

  std::unique_lock lk(core_->mu);
  auto& st = core_->Lookup(scope);
  while (st.locked) {
    Event ev = core_->BaseEvent(scope, st);
    ev.want_lock = true;
    core_->PublishLocked(st, std::move(ev));
    // The hook wakes waiters under mu, so a context found live here cannot end unnoticed.
    if (ctx.IsDone()) return errors::Fail(ctx.Err());
    core_->cond.wait(lk);
    if (ctx.IsDone()) return errors::Fail(ctx.Err());
  }
  st.locked = true;
  return LeasePtr(std::make_shared<Lease>(core_, scope, &st));
}

std::shared_ptr<Coordinator> ForVolume(std::string_view volume_id) {
  if (volume_id.empty()) return std::make_shared<Coordinator>();
  static std::mutex mu;
  static auto* registry = new std::unordered_map<std::string, std::shared_ptr<Coordinator>>();
  std::lock_guard lk(mu);
  auto& c = (*registry)[std::string(volume_id)];
  if (!c) c = std::make_shared<Coordinator>();
  return c;
}

}  // namespace db::coord::inmem
