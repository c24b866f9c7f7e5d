#include "bus/directive/controller/controller.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "base/task/task.h"
#include "base/timer/timer.h"
#include "base/wait/wait.h"
#include "bus/controller/controller.h"

namespace bus::directive::controller {

namespace {

using Lock = std::unique_lock<std::mutex>;

struct Inst;
struct ResolverRec;

template <class F>
struct CallbackRec {
  explicit CallbackRec(F f) : cb(std::move(f)) {}
  std::atomic<bool> released{false};
  F cb;
};

using PlainCallback = CallbackRec<std::function<void()>>;

struct HandlerRec {
  std::atomic<bool> rel{false};
  DirectiveHandlerPtr h;
  std::string controller_id;
};

struct ValueRemoveCallback {
  ValueRemoveCallback(uint32_t id, std::function<void()> cb) : id(id), cb(std::move(cb)) {}
  std::atomic<bool> released{false};
  const uint32_t id;
  std::function<void()> cb;
};

struct ValueRec final : AttachedValue {
  ValueRec(uint32_t id, Value val) : id(id), val(std::move(val)) {}
  const Value& GetValue() const override { return val; }
  uint32_t GetValueID() const override { return id; }

  const uint32_t id;
  const Value val;
  // Guarded by the controller's lock.
  uint32_t remove_cb_ctr = 0;
  std::vector<std::shared_ptr<ValueRemoveCallback>> remove_cbs;
};

struct DirRef final : Reference {
  DirRef(std::shared_ptr<Inst> di, bool weak, ReferenceHandlerPtr h, Origin origin)
      : di(std::move(di)), weak(weak), h(std::move(h)), origin(std::move(origin)) {}
  void Release() override;

  std::atomic<bool> released{false};
  const std::shared_ptr<Inst> di;
  const bool weak;
  const ReferenceHandlerPtr h;
  const Origin origin;
};

// One queued callback: a function, or (fn empty) a value-removed notice for one reference.
struct CallbackEvent {
  std::function<void()> fn;
  std::shared_ptr<DirRef> removed_ref;
  std::shared_ptr<ValueRec> removed_val;
};

}  // namespace

struct Controller::Impl {
  Context ctx;
  base::log::Logger le;
  TimerFunc timer;
  util::broadcast::Broadcast bcast;
  std::mutex mtx;
  uint32_t dir_id = 0;
  std::vector<std::shared_ptr<Inst>> dir;
  std::vector<std::shared_ptr<HandlerRec>> hnd;

  // Called with mtx held.
  void WakeLocked() {
    bcast.HoldLock(
        [](util::broadcast::BroadcastFn broadcast, util::broadcast::WaitChFn) { broadcast(); });
  }
};

namespace {

using Impl = Controller::Impl;

struct ResolverRec {
  ResolverRec(std::shared_ptr<HandlerRec> hnd, ResolverPtr res)
      : hnd(std::move(hnd)), res(std::move(res)) {}

  const std::shared_ptr<HandlerRec> hnd;
  const ResolverPtr res;
  // Guarded by the controller's lock.
  Error err;
  bool has_ctx = false;
  Context ctx;
  base::context::CancelFunc cancel;
  // Bumped whenever the record is started or stopped; a handler is current while it matches.
  uint64_t gen = 0;
  base::wait::WaitCh exited_ch;
  std::vector<std::shared_ptr<PlainCallback>> rels;
  std::vector<std::shared_ptr<ValueRec>> vals;
  bool idle = true;
  bool exited = false;
  bool stopped = false;
  bool removed = false;
};

struct Snapshot {
  bool set = false;
  bool idle = false;
  std::vector<Error> errs;
  std::vector<AttachedValuePtr> vals;
};

struct Inst final : Instance, std::enable_shared_from_this<Inst> {
  Inst(std::shared_ptr<Impl> c, uint32_t id, DirectivePtr d)
      : c(std::move(c)), id(id), dir(std::move(d)), opts(dir->GetValueOptions()) {}

  // Instance.
  ReleaseFn AddDisposeCallback(std::function<void()> cb) override;
  ReleaseFn AddIdleCallback(IdleCallback cb) override;
  ReferencePtr AddReference(const Context& ctx, ReferenceHandlerPtr handler, bool weak) override;
  ReleaseFn AddStateCallback(StateCallback cb) override;
  void Close() override;
  bool CloseIfUnreferenced(bool include_weak) override;
  const Context& GetContext() const override { return ctx; }
  const DirectivePtr& GetDirective() const override { return dir; }
  std::string GetDirectiveIdent() const override;
  std::vector<ReferenceInfo> GetReferences() override;
  std::vector<Error> GetResolverErrors() override;

  base::log::Logger Logger() const { return c->le.WithField("directive", GetDirectiveIdent()); }

  // All below are called with the controller's lock held (lk). Those that deliver callbacks
  // release it while the callbacks run.
  std::shared_ptr<DirRef> AddReferenceLocked(Lock& lk, Origin origin, ReferenceHandlerPtr h,
                                             bool weak);
  bool HasStrongLocked() const { return !refs.empty() && !refs.back()->weak; }
  void HandleUnreferencedLocked(Lock& lk);
  void RemoveLocked(Lock& lk);
  void DeliverLocked(Lock& lk);
  void Queue(std::function<void()> fn) { queue.push_back(CallbackEvent{std::move(fn), {}, {}}); }
  void CallEvent(CallbackEvent& ev);
  void NotifyIdleCallbacksLocked(Lock& lk);
  bool OpenDeferLocked();
  void FinishDeferLocked(Lock& lk, bool opened);
  void Invalidate() {
    if (snapshot.set) snapshot = Snapshot{};
  }
  void PopulateSnapshotLocked();
  std::vector<Error> ErrorsLocked() const;

  // Resolver records (see ResolverHandlerImpl).
  void AttachStartLocked(Lock& lk, const std::shared_ptr<ResolverRec>& r);
  void StartLocked(Lock& lk, const std::shared_ptr<ResolverRec>& r);
  void StopNoEvalLocked(ResolverRec& r);
  void HandleIdleStateLocked(Lock& lk);
  std::pair<uint32_t, bool> AddValueLocked(Lock& lk, ResolverRec& r, Value val);
  void OnValuesRemovedLocked(Lock& lk, std::vector<std::shared_ptr<ValueRec>> vals);
  void CheckFullLocked(Lock& lk);
  void RemoveResolverLocked(Lock& lk, const std::shared_ptr<ResolverRec>& r);
  void RemoveHandlerLocked(Lock& lk, const HandlerRec* h);

  std::atomic<bool> released{false};
  const std::shared_ptr<Impl> c;
  Context ctx;
  base::context::CancelFunc ctx_cancel;
  const uint32_t id;
  const DirectivePtr dir;
  const ValueOptions opts;
  mutable std::once_flag ident_once;
  mutable std::string ident;

  // Guarded by the controller's lock.
  bool ready = false;
  bool has_timer = false;
  uint64_t timer_gen = 0;
  std::function<bool()> destroy_timer;  // stops the linger timer
  std::vector<std::shared_ptr<PlainCallback>> rels;
  std::vector<std::shared_ptr<CallbackRec<IdleCallback>>> idles;
  std::vector<std::shared_ptr<CallbackRec<StateCallback>>> state_cbs;
  Snapshot snapshot;
  bool state_skip = false;
  bool calling = false;
  std::vector<CallbackEvent> queue;
  std::vector<std::shared_ptr<DirRef>> refs;
  std::vector<std::shared_ptr<ResolverRec>> res;
  uint32_t val_ctr = 0;
  size_t value_count = 0;
  bool idle = false;
  bool full = false;
};

// A release function that marks rec released and takes it out of the owner's list under the lock.
// It holds the owner (an instance or a resolver record) and the controller weakly, so it may be
// called at any time: once either is gone, the list went with it and only the mark is left to set.
template <class Owner, class Rec>
ReleaseFn ListRelease(const std::shared_ptr<Impl>& c, const std::shared_ptr<Owner>& owner,
                      std::shared_ptr<Rec> rec, std::vector<std::shared_ptr<Rec>> Owner::*list) {
  return [weak_c = std::weak_ptr<Impl>(c), weak_owner = std::weak_ptr<Owner>(owner),
          rec = std::move(rec), list] {
    if (rec->released.exchange(true)) return;
    // Declared before the lock: when this is the last hold on the owner, it is freed unlocked.
    std::shared_ptr<Owner> o = weak_owner.lock();
    std::shared_ptr<Impl> ctrl = weak_c.lock();
    if (!o || !ctrl) return;
    Lock lk(ctrl->mtx);
    auto& l = (*o).*list;
    auto it = std::find(l.begin(), l.end(), rec);
    if (it != l.end()) l.erase(it);
  };
}

void NoOp() {}

// ---- identity ----

std::string Inst::GetDirectiveIdent() const {
  std::call_once(ident_once, [this] { ident = DirectiveIdent(*dir); });
  return ident;
}

// ---- callbacks ----

void Inst::CallEvent(CallbackEvent& ev) {
  try {
    if (ev.fn) {
      ev.fn();
    } else if (!ev.removed_ref->released.load(std::memory_order_acquire)) {
      ev.removed_ref->h->HandleValueRemoved(shared_from_this(), ev.removed_val);
    }
  } catch (...) {
    HandlePanic(Logger(), std::current_exception());
  }
}

void Inst::DeliverLocked(Lock& lk) {
  if (calling) return;
  calling = true;
  while (!queue.empty()) {
    std::vector<CallbackEvent> batch;
    batch.swap(queue);
    lk.unlock();
    for (CallbackEvent& ev : batch) CallEvent(ev);
    batch.clear();
    lk.lock();
  }
  calling = false;
}

std::vector<Error> Inst::ErrorsLocked() const {
  std::vector<Error> errs;
  for (const auto& r : res) {
    if (r->err) errs.push_back(r->err);
  }
  return errs;
}

void Inst::NotifyIdleCallbacksLocked(Lock& lk) {
  if (idles.empty()) return;
  const bool flag = ready && idle;
  auto errs = std::make_shared<const std::vector<Error>>(ErrorsLocked());
  for (const auto& rec : idles) {
    if (rec->released.load()) continue;
    Queue([rec, flag, errs] {
      if (!rec->released.load()) rec->cb(flag, *errs);
    });
  }
  DeliverLocked(lk);
}

void Inst::PopulateSnapshotLocked() {
  snapshot.idle = ready && idle;
  snapshot.errs = ErrorsLocked();
  snapshot.vals.clear();
  snapshot.vals.reserve(value_count);
  for (const auto& r : res)
    snapshot.vals.insert(snapshot.vals.end(), r->vals.begin(), r->vals.end());
  snapshot.set = true;
}

bool Inst::OpenDeferLocked() {
  if (state_cbs.empty() || state_skip) return false;
  state_skip = true;
  return true;
}

void Inst::FinishDeferLocked(Lock& lk, bool opened) {
  if (!opened) return;
  // Changes made while the callbacks ran invalidate the snapshot again; report them too.
  while (!state_cbs.empty() && !snapshot.set) {
    PopulateSnapshotLocked();
    auto snap = std::make_shared<const Snapshot>(snapshot);
    for (const auto& rec : state_cbs) {
      if (rec->released.load()) continue;
      Queue([rec, snap] {
        if (!rec->released.load()) rec->cb(snap->idle, snap->errs, snap->vals);
      });
    }
    DeliverLocked(lk);
  }
  state_skip = false;
}

ReleaseFn Inst::AddDisposeCallback(std::function<void()> cb) {
  Lock lk(c->mtx);
  if (released.load()) {
    lk.unlock();
    if (cb) cb();
    return NoOp;
  }
  auto rec = std::make_shared<PlainCallback>(std::move(cb));
  rels.push_back(rec);
  return ListRelease(c, shared_from_this(), std::move(rec), &Inst::rels);
}

ReleaseFn Inst::AddIdleCallback(IdleCallback cb) {
  Lock lk(c->mtx);
  auto rec = std::make_shared<CallbackRec<IdleCallback>>(std::move(cb));
  idles.push_back(rec);
  const bool flag = ready && idle;
  Queue([rec, flag, errs = ErrorsLocked()] {
    if (!rec->released.load()) rec->cb(flag, errs);
  });
  DeliverLocked(lk);
  return ListRelease(c, shared_from_this(), std::move(rec), &Inst::idles);
}

ReleaseFn Inst::AddStateCallback(StateCallback cb) {
  Lock lk(c->mtx);
  auto rec = std::make_shared<CallbackRec<StateCallback>>(std::move(cb));
  state_cbs.push_back(rec);
  if (!snapshot.set) PopulateSnapshotLocked();
  auto snap = std::make_shared<const Snapshot>(snapshot);
  Queue([rec, snap] {
    if (!rec->released.load()) rec->cb(snap->idle, snap->errs, snap->vals);
  });
  DeliverLocked(lk);
  return ListRelease(c, shared_from_this(), std::move(rec), &Inst::state_cbs);
}

// ---- references ----

ReferencePtr Inst::AddReference(const Context& rctx, ReferenceHandlerPtr handler, bool weak) {
  Origin origin = OriginFromContext(rctx);
  Lock lk(c->mtx);
  return AddReferenceLocked(lk, std::move(origin), std::move(handler), weak);
}

std::shared_ptr<DirRef> Inst::AddReferenceLocked(Lock& lk, Origin origin, ReferenceHandlerPtr h,
                                                 bool weak) {
  auto self = shared_from_this();
  auto ref = std::make_shared<DirRef>(self, weak, h, std::move(origin));
  if (released.load()) {
    ref->released.store(true);
    if (h) {
      Queue([h, self] { h->HandleInstanceDisposed(self); });
      DeliverLocked(lk);
    }
    return ref;
  }
  const bool had_strong = HasStrongLocked();
  if (weak) {
    refs.insert(refs.begin(), ref);
  } else {
    refs.push_back(ref);
  }
  if (h) {
    for (const auto& r : res) {
      for (const auto& v : r->vals) {
        Queue([h, self, v] { h->HandleValueAdded(self, v); });
      }
    }
  }
  if (!weak && !had_strong && has_timer) {
    destroy_timer();
    has_timer = false;
    ++timer_gen;
  }
  c->WakeLocked();
  DeliverLocked(lk);
  return ref;
}

void DirRef::Release() {
  if (released.exchange(true)) return;
  Lock lk(di->c->mtx);
  auto& refs = di->refs;
  auto it =
      std::find_if(refs.begin(), refs.end(), [this](const auto& r) { return r.get() == this; });
  if (it != refs.end()) {
    refs.erase(it);
    di->c->WakeLocked();
  }
  if (!di->HasStrongLocked()) di->HandleUnreferencedLocked(lk);
}

void Inst::HandleUnreferencedLocked(Lock& lk) {
  if (released.load()) return;
  if (opts.UnrefDisposeDur.count() <= 0 || (opts.UnrefDisposeEmptyImmediate && value_count == 0)) {
    RemoveLocked(lk);
    return;
  }
  if (has_timer) return;
  has_timer = true;
  const uint64_t gen = ++timer_gen;
  std::weak_ptr<Inst> weak = weak_from_this();
  destroy_timer = c->timer(opts.UnrefDisposeDur, [weak, gen] {
    auto di = weak.lock();
    if (!di || di->released.load()) return;
    Lock lk(di->c->mtx);
    if (di->released.load() || !di->has_timer || di->timer_gen != gen) return;
    di->has_timer = false;
    di->RemoveLocked(lk);
  });
}

// ---- disposal ----

void Inst::Close() {
  Lock lk(c->mtx);
  if (!released.load()) RemoveLocked(lk);
}

bool Inst::CloseIfUnreferenced(bool include_weak) {
  Lock lk(c->mtx);
  if (released.load()) return true;
  const bool referenced = !refs.empty() && (include_weak || !refs.back()->weak);
  if (!referenced) RemoveLocked(lk);
  return released.load();
}

void Inst::RemoveLocked(Lock& lk) {
  released.store(true);
  ctx_cancel();
  if (has_timer) {
    destroy_timer();
    has_timer = false;
    ++timer_gen;
  }
  auto& list = c->dir;
  auto it =
      std::find_if(list.begin(), list.end(), [this](const auto& d) { return d.get() == this; });
  if (it == list.end()) return;
  // Keeps the instance alive while it is taken apart.
  auto self = shared_from_this();
  if (c->le.Enabled(base::log::Level::kDebug)) Logger().Debug("removed directive");
  list.erase(it);
  c->WakeLocked();

  const bool opened = OpenDeferLocked();
  for (const auto& rec : idles) rec->released.store(true);
  idles.clear();
  while (!res.empty()) {
    std::shared_ptr<ResolverRec> r = res.back();
    RemoveResolverLocked(lk, r);
  }

  for (const auto& rec : rels) {
    if (!rec->released.exchange(true) && rec->cb) Queue(rec->cb);
  }
  rels.clear();
  std::vector<std::shared_ptr<DirRef>> old_refs;
  old_refs.swap(refs);
  for (const auto& ref : old_refs) {
    if (ref->released.exchange(true)) continue;
    if (ref->h) Queue([h = ref->h, self] { h->HandleInstanceDisposed(self); });
  }
  DeliverLocked(lk);
  FinishDeferLocked(lk, opened);
}

std::vector<ReferenceInfo> Inst::GetReferences() {
  Lock lk(c->mtx);
  std::vector<ReferenceInfo> out;
  out.reserve(refs.size());
  for (const auto& r : refs) out.push_back(ReferenceInfo{r->origin, r->weak});
  return out;
}

std::vector<Error> Inst::GetResolverErrors() {
  Lock lk(c->mtx);
  return ErrorsLocked();
}

// ---- resolver records ----

class ResolverHandlerImpl final : public ResolverHandler {
 public:
  ResolverHandlerImpl(std::shared_ptr<Inst> di, std::shared_ptr<ResolverRec> r, uint64_t gen)
      : di_(std::move(di)), r_(std::move(r)), gen_(gen) {}

  ReleaseFn AddResolver(ResolverPtr res, std::function<void()> removed_cb) override;
  ReleaseFn AddResolverRemovedCallback(std::function<void()> cb) override;
  std::pair<uint32_t, bool> AddValue(Value val) override;
  ReleaseFn AddValueRemovedCallback(uint32_t id, std::function<void()> cb) override;
  std::vector<uint32_t> ClearValues() override;
  int CountValues(bool all_resolvers) override;
  void MarkIdle(bool idle) override;
  std::pair<Value, bool> RemoveValue(uint32_t id) override;

 private:
  bool CurrentLocked() const { return r_->has_ctx && r_->gen == gen_; }

  const std::shared_ptr<Inst> di_;
  const std::shared_ptr<ResolverRec> r_;
  const uint64_t gen_;
};

void ExecuteResolver(std::shared_ptr<Inst> di, std::shared_ptr<ResolverRec> r,
                     std::shared_ptr<ResolverHandlerImpl> h, Context ctx, uint64_t gen,
                     base::wait::WaitCh exited, base::wait::WaitCh prev) {
  struct CloseOnExit {
    base::wait::WaitCh ch;
    ~CloseOnExit() { ch.Close(); }
  } close_on_exit{exited};
  if (!prev.IsNull() && !prev.Closed()) {
    if (base::wait::Select({prev.OnClosed(), ctx.OnDone()}) == 1) return;
  }
  Error err;
  try {
    err = r->res->Resolve(ctx, h);
  } catch (...) {
    err = HandlePanic(di->Logger(), std::current_exception());
  }
  Lock lk(di->c->mtx);
  if (!r->has_ctx || r->gen != gen) return;
  const bool opened = di->OpenDeferLocked();
  r->exited = true;
  if (err != r->err) {
    r->err = err;
    di->Invalidate();
  }
  if (!r->idle) {
    r->idle = true;
    di->HandleIdleStateLocked(lk);
  }
  di->FinishDeferLocked(lk, opened);
}

void Inst::StartLocked(Lock& lk, const std::shared_ptr<ResolverRec>& r) {
  if (r->has_ctx && !r->exited && !r->ctx.IsDone()) return;
  if (r->has_ctx) {
    r->cancel();
    r->has_ctx = false;
  }
  base::wait::WaitCh prev = r->exited_ch;
  base::wait::WaitCh exited = base::wait::WaitCh::Make();
  r->exited_ch = exited;
  if (r->err) {
    r->err = nullptr;
    Invalidate();
  }
  r->exited = false;
  r->stopped = false;
  const bool was_idle = r->idle;
  r->idle = false;
  auto [rctx, cancel] = base::context::WithCancel(ctx);
  if (!r->hnd->controller_id.empty()) rctx = WithOriginController(rctx, r->hnd->controller_id);
  r->ctx = rctx;
  r->cancel = cancel;
  r->has_ctx = true;
  const uint64_t gen = ++r->gen;
  auto self = shared_from_this();
  auto h = std::make_shared<ResolverHandlerImpl>(self, r, gen);
  base::task::Start([self, r, h, rctx, gen, exited, prev]() mutable {
    ExecuteResolver(std::move(self), std::move(r), std::move(h), std::move(rctx), gen,
                    std::move(exited), std::move(prev));
  });
  if (was_idle) HandleIdleStateLocked(lk);
}

void Inst::StopNoEvalLocked(ResolverRec& r) {
  if (r.has_ctx) {
    r.cancel();
    r.has_ctx = false;
    ++r.gen;
  }
  r.exited = true;
  r.idle = true;
}

void Inst::AttachStartLocked(Lock& lk, const std::shared_ptr<ResolverRec>& r) {
  res.push_back(r);
  if (full) {
    StopNoEvalLocked(*r);
    r->stopped = true;
    return;
  }
  StartLocked(lk, r);
  HandleIdleStateLocked(lk);
}

void Inst::HandleIdleStateLocked(Lock& lk) {
  bool busy = false;
  for (const auto& r : res) {
    if (!r->idle && !r->exited) {
      busy = true;
      break;
    }
  }
  const bool next = !busy && ready;
  if (next == idle) return;
  const bool opened = OpenDeferLocked();
  idle = next;
  Invalidate();
  NotifyIdleCallbacksLocked(lk);
  FinishDeferLocked(lk, opened);
}

std::pair<uint32_t, bool> Inst::AddValueLocked(Lock& lk, ResolverRec& r, Value val) {
  const bool opened = OpenDeferLocked();
  if (opts.MaxValueCount > 0 && opts.MaxValueHardCap &&
      value_count >= static_cast<size_t>(opts.MaxValueCount)) {
    FinishDeferLocked(lk, opened);
    return {0, false};
  }
  const uint32_t vid = ++val_ctr;
  auto v = std::make_shared<ValueRec>(vid, std::move(val));
  r.vals.push_back(v);
  ++value_count;
  Invalidate();
  if (!refs.empty()) {
    auto self = shared_from_this();
    for (const auto& ref : refs) {
      if (!ref->h || ref->released.load()) continue;
      Queue([h = ref->h, self, v] { h->HandleValueAdded(self, v); });
    }
    DeliverLocked(lk);
  }
  CheckFullLocked(lk);
  FinishDeferLocked(lk, opened);
  return {vid, true};
}

void Inst::OnValuesRemovedLocked(Lock& lk, std::vector<std::shared_ptr<ValueRec>> vals) {
  if (vals.empty()) return;
  const bool opened = OpenDeferLocked();
  Invalidate();
  for (const auto& v : vals) {
    for (const auto& cb : v->remove_cbs) {
      if (!cb->released.exchange(true) && cb->cb) Queue(cb->cb);
    }
    v->remove_cbs.clear();
    for (const auto& ref : refs) {
      if (!ref->h || ref->released.load()) continue;
      queue.push_back(CallbackEvent{{}, ref, v});
    }
  }
  DeliverLocked(lk);
  CheckFullLocked(lk);
  FinishDeferLocked(lk, opened);
}

void Inst::CheckFullLocked(Lock& lk) {
  if (opts.MaxValueCount <= 0) return;
  if (value_count < static_cast<size_t>(opts.MaxValueCount)) {
    if (!full) return;
    full = false;
    // Start again what the full state stopped, and what ended with an error.
    std::vector<std::shared_ptr<ResolverRec>> again;
    for (const auto& r : res) {
      if (r->stopped || (r->exited && r->err)) again.push_back(r);
    }
    for (const auto& r : again) {
      if (!r->removed && !full) StartLocked(lk, r);
    }
    return;
  }
  if (full) return;
  full = true;
  for (const auto& r : res) {
    if (r->idle) continue;
    if (r->exited || !r->vals.empty()) {
      r->idle = true;
    } else {
      r->stopped = true;
      StopNoEvalLocked(*r);
    }
  }
  HandleIdleStateLocked(lk);
}

void Inst::RemoveResolverLocked(Lock& lk, const std::shared_ptr<ResolverRec>& r) {
  auto it = std::find(res.begin(), res.end(), r);
  if (it == res.end()) return;
  const bool opened = OpenDeferLocked();
  Invalidate();
  const bool prev_idle = idle;
  res.erase(it);
  r->removed = true;
  StopNoEvalLocked(*r);
  std::vector<std::shared_ptr<ValueRec>> vals;
  vals.swap(r->vals);
  value_count -= vals.size();
  OnValuesRemovedLocked(lk, std::move(vals));
  for (const auto& rec : r->rels) {
    if (!rec->released.exchange(true) && rec->cb) Queue(rec->cb);
  }
  r->rels.clear();
  DeliverLocked(lk);
  HandleIdleStateLocked(lk);
  if (r->err && idle == prev_idle) NotifyIdleCallbacksLocked(lk);
  FinishDeferLocked(lk, opened);
}

void Inst::RemoveHandlerLocked(Lock& lk, const HandlerRec* h) {
  for (;;) {
    auto it =
        std::find_if(res.begin(), res.end(), [h](const auto& r) { return r->hnd.get() == h; });
    if (it == res.end()) return;
    std::shared_ptr<ResolverRec> r = *it;
    RemoveResolverLocked(lk, r);
  }
}

ReleaseFn ResolverHandlerImpl::AddResolver(ResolverPtr res, std::function<void()> removed_cb) {
  if (!res) {
    if (removed_cb) removed_cb();
    return NoOp;
  }
  Lock lk(di_->c->mtx);
  if (!CurrentLocked() || r_->removed || r_->hnd->rel.load() || di_->released.load()) {
    lk.unlock();
    if (removed_cb) removed_cb();
    return NoOp;
  }
  auto nr = std::make_shared<ResolverRec>(r_->hnd, std::move(res));
  if (removed_cb) nr->rels.push_back(std::make_shared<PlainCallback>(std::move(removed_cb)));
  di_->AttachStartLocked(lk, nr);
  return [di = di_, nr] {
    Lock lk(di->c->mtx);
    di->RemoveResolverLocked(lk, nr);
  };
}

ReleaseFn ResolverHandlerImpl::AddResolverRemovedCallback(std::function<void()> cb) {
  if (!cb) return NoOp;
  Lock lk(di_->c->mtx);
  if (!CurrentLocked() || r_->removed) {
    lk.unlock();
    cb();
    return NoOp;
  }
  auto rec = std::make_shared<PlainCallback>(std::move(cb));
  r_->rels.push_back(rec);
  return ListRelease(di_->c, r_, std::move(rec), &ResolverRec::rels);
}

std::pair<uint32_t, bool> ResolverHandlerImpl::AddValue(Value val) {
  Lock lk(di_->c->mtx);
  if (!CurrentLocked()) return {0, false};
  return di_->AddValueLocked(lk, *r_, std::move(val));
}

ReleaseFn ResolverHandlerImpl::AddValueRemovedCallback(uint32_t id, std::function<void()> cb) {
  if (!cb) return NoOp;
  Lock lk(di_->c->mtx);
  std::shared_ptr<ValueRec> v;
  if (CurrentLocked()) {
    for (const auto& x : r_->vals) {
      if (x->id == id) {
        v = x;
        break;
      }
    }
  }
  if (!v) {
    lk.unlock();
    cb();
    return NoOp;
  }
  const uint32_t cb_id = ++v->remove_cb_ctr;
  auto rec = std::make_shared<ValueRemoveCallback>(cb_id, std::move(cb));
  v->remove_cbs.push_back(rec);
  return [c = di_->c, v, rec] {
    Lock lk(c->mtx);
    if (rec->released.exchange(true)) return;
    auto it = std::find(v->remove_cbs.begin(), v->remove_cbs.end(), rec);
    if (it != v->remove_cbs.end()) v->remove_cbs.erase(it);
  };
}

std::vector<uint32_t> ResolverHandlerImpl::ClearValues() {
  Lock lk(di_->c->mtx);
  if (!CurrentLocked()) return {};
  std::vector<std::shared_ptr<ValueRec>> vals;
  vals.swap(r_->vals);
  std::vector<uint32_t> ids;
  ids.reserve(vals.size());
  for (const auto& v : vals) ids.push_back(v->id);
  di_->value_count -= vals.size();
  di_->OnValuesRemovedLocked(lk, std::move(vals));
  return ids;
}

int ResolverHandlerImpl::CountValues(bool all_resolvers) {
  Lock lk(di_->c->mtx);
  return static_cast<int>(all_resolvers ? di_->value_count : r_->vals.size());
}

void ResolverHandlerImpl::MarkIdle(bool idle) {
  Lock lk(di_->c->mtx);
  if (!CurrentLocked() || r_->idle == idle) return;
  r_->idle = idle;
  di_->HandleIdleStateLocked(lk);
}

std::pair<Value, bool> ResolverHandlerImpl::RemoveValue(uint32_t id) {
  Lock lk(di_->c->mtx);
  if (!CurrentLocked()) return {nullptr, false};
  auto& vals = r_->vals;
  auto it = std::find_if(vals.begin(), vals.end(), [id](const auto& v) { return v->id == id; });
  if (it == vals.end()) return {nullptr, false};
  auto v = *it;
  vals.erase(it);
  --di_->value_count;
  di_->OnValuesRemovedLocked(lk, {v});
  return {v->val, true};
}

// ---- handlers ----

struct Offer {
  std::shared_ptr<Inst> di;
  std::vector<std::shared_ptr<ResolverRec>> recs;
};

// Calls h for di without the lock; the resolver records it answered with, or the failure logged.
std::vector<std::shared_ptr<ResolverRec>> CallHandlerUnlocked(
    const std::shared_ptr<Inst>& di, const std::shared_ptr<HandlerRec>& h) {
  Context hctx = di->ctx;
  if (!h->controller_id.empty()) hctx = WithOriginController(hctx, h->controller_id);
  Result<std::vector<ResolverPtr>> out;
  try {
    out = h->h->HandleDirective(hctx, di);
  } catch (...) {
    out = base::errors::Fail(HandlePanic(di->Logger(), std::current_exception()));
  }
  if (!out) {
    di->Logger().WithError(out.error()).Warn("directive handler returned error");
    return {};
  }
  std::vector<std::shared_ptr<ResolverRec>> recs;
  recs.reserve(out->size());
  for (auto& res : *out) {
    if (res) recs.push_back(std::make_shared<ResolverRec>(h, std::move(res)));
  }
  return recs;
}

}  // namespace

std::string DirectiveIdent(const Directive& dir) {
  std::string out = dir.GetName();
  const auto* dbg = dynamic_cast<const Debuggable*>(&dir);
  if (!dbg) return out;
  DebugValues vals = dbg->GetDebugVals();
  std::string text;
  for (const auto& [name, list] : vals) {
    for (const auto& v : list) {
      if (!text.empty()) text += '&';
      for (char ch : name) text += ch == ' ' ? '+' : ch;
      text += '=';
      for (char ch : v) text += ch == ' ' ? '+' : ch;
    }
  }
  if (text.empty()) return out;
  out += '<';
  out += text;
  out += '>';
  return out;
}

std::shared_ptr<Controller> NewController(const Context& ctx, std::optional<base::log::Logger> le,
                                          Options opts) {
  auto impl = std::make_shared<Controller::Impl>();
  impl->ctx = ctx;
  impl->timer = opts.Timer ? std::move(opts.Timer)
                           : [](std::chrono::nanoseconds d, std::function<void()> fn) {
                               base::timer::Timer t = base::timer::AfterFunc(d, std::move(fn));
                               return std::function<bool()>([t] { return t.Stop(); });
                             };
  impl->le =
      le ? *le : NewLogger(base::log::Level::kInfo).WithField("component", "directive-controller");
  return std::make_shared<Controller>(std::move(impl));
}

Result<AddedDirective> Controller::AddDirective(const Context& ctx, DirectivePtr dir,
                                                ReferenceHandlerPtr handler) {
  Origin origin = OriginFromContext(ctx);
  Impl& c = *impl_;
  Lock lk(c.mtx);
  if (const auto* eq = dynamic_cast<const DirectiveWithEquiv*>(dir.get())) {
    const auto* sup = dynamic_cast<const DirectiveWithSuperceeds*>(dir.get());
    // Examines each instance present when the walk begins once; disposing a superseded one
    // releases the lock, so the rest of the walk then goes over a copy.
    std::vector<std::shared_ptr<Inst>> rest;
    bool copied = false;
    for (size_t i = 0;; ++i) {
      std::shared_ptr<Inst> di;
      if (copied) {
        if (i >= rest.size()) break;
        di = rest[i];
      } else {
        if (i >= c.dir.size()) break;
        di = c.dir[i];
      }
      if (di->released.load() || !eq->IsEquivalent(*di->dir)) continue;
      if (sup && sup->Superceeds(*di->dir)) {
        if (!copied) {
          rest.assign(c.dir.begin() + static_cast<ptrdiff_t>(i) + 1, c.dir.end());
          copied = true;
          i = static_cast<size_t>(-1);
        }
        di->RemoveLocked(lk);
        continue;
      }
      auto ref = di->AddReferenceLocked(lk, std::move(origin), std::move(handler), false);
      return AddedDirective{di, ref};
    }
  }

  auto di = std::make_shared<Inst>(impl_, c.dir_id++, std::move(dir));
  auto [ictx, cancel] = base::context::WithCancel(c.ctx);
  Origin iorigin;
  iorigin.Directive = di;
  di->ctx = WithOrigin(ictx, std::move(iorigin));
  di->ctx_cancel = cancel;
  auto ref = di->AddReferenceLocked(lk, std::move(origin), std::move(handler), false);
  if (c.le.Enabled(base::log::Level::kDebug)) di->Logger().Debug("added directive");
  c.dir.push_back(di);
  c.WakeLocked();
  std::vector<std::shared_ptr<HandlerRec>> hnd = c.hnd;
  lk.unlock();

  std::vector<std::shared_ptr<ResolverRec>> recs;
  for (const auto& h : hnd) {
    if (h->rel.load()) continue;
    auto got = CallHandlerUnlocked(di, h);
    recs.insert(recs.end(), std::make_move_iterator(got.begin()),
                std::make_move_iterator(got.end()));
  }

  lk.lock();
  if (!di->released.load()) {
    for (const auto& r : recs) {
      if (di->released.load()) break;
      // A registration released while its handler ran keeps no resolvers attached.
      if (r->hnd->rel.load()) continue;
      di->AttachStartLocked(lk, r);
    }
    if (!di->released.load()) {
      di->ready = true;
      di->HandleIdleStateLocked(lk);
    }
  }
  return AddedDirective{di, ref};
}

Result<ReleaseFn> Controller::AddHandler(DirectiveHandlerPtr handler) {
  Impl& c = *impl_;
  auto rec = std::make_shared<HandlerRec>();
  rec->h = std::move(handler);
  Lock lk(c.mtx);
  if (const auto* ctrl = dynamic_cast<const bus::controller::Controller*>(rec->h.get())) {
    rec->controller_id = ctrl->GetControllerInfo().id;
  }
  c.hnd.push_back(rec);
  std::vector<std::shared_ptr<Inst>> dirs = c.dir;
  lk.unlock();

  std::vector<Offer> offers;
  for (const auto& di : dirs) {
    if (rec->rel.load()) break;
    auto recs = CallHandlerUnlocked(di, rec);
    if (!recs.empty()) offers.push_back(Offer{di, std::move(recs)});
  }

  lk.lock();
  for (const auto& offer : offers) {
    for (const auto& r : offer.recs) {
      if (offer.di->released.load() || rec->rel.load()) break;
      offer.di->AttachStartLocked(lk, r);
    }
  }
  lk.unlock();

  std::weak_ptr<Impl> weak_c = impl_;
  return ReleaseFn([weak_c, rec] {
    if (rec->rel.exchange(true)) return;
    auto c = weak_c.lock();
    if (!c) return;
    Lock lk(c->mtx);
    auto it = std::find(c->hnd.begin(), c->hnd.end(), rec);
    if (it == c->hnd.end()) return;
    *it = c->hnd.back();
    c->hnd.pop_back();
    std::vector<std::shared_ptr<Inst>> dirs = c->dir;
    for (const auto& di : dirs) di->RemoveHandlerLocked(lk, rec.get());
  });
}

std::vector<InstancePtr> Controller::GetDirectives() {
  Lock lk(impl_->mtx);
  return std::vector<InstancePtr>(impl_->dir.begin(), impl_->dir.end());
}

util::broadcast::Broadcast& Controller::GetDirectivesBroadcast() { return impl_->bcast; }

}  // namespace bus::directive::controller
