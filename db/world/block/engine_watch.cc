// The engine's change watch: while someone listens, one task compares each newly installed head
// with the one it compared last, wakes the waiters of the keys that changed and hands the change
// set to the subscribers the interest index names. The last 128 comparisons are kept so that a
// subscriber starting from an older head gets what it missed; further back a catch-up comparison
// runs, and beyond the remembered heads the subscriber is told that anything may have changed.
#include <deque>
#include <map>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "db/block/retention.h"
#include "db/bucket/objectref.h"
#include "db/world/access.h"
#include "db/world/block/engine.h"
#include "db/world/change.h"
#include "db/world/changeindex.h"

namespace db::world::block {

namespace errors = base::errors;
using bucket::lookup::Cursor;

namespace {
constexpr size_t kWatchHistory = 128;
constexpr uint64_t kWatchDiffLimit = 4096;
}  // namespace

// A head held for a comparison: its cursor and one reference on its root pin.
struct Engine::Held {
  std::shared_ptr<Cursor> root;
  std::shared_ptr<RootPin> pin;
};

struct Engine::Subscriber {
  ChangeInterestPtr interest;
  // The watch's starting sequence number. A set whose comparison began before it is dropped: it
  // may miss a key that changed before the start and changed back after it (the backlog from the
  // start on comes from the history or a catch-up instead).
  uint64_t floor = 0;
  // The last sequence number given to the callback: a step handed out late, after the history or
  // a later step already covered it, is dropped instead of merged into the next set.
  uint64_t delivered = 0;
  base::chan::Chan<bool> wake = base::chan::Chan<bool>::Make(1);
  std::mutex mtx;
  uint64_t seqno = 0;
  ChangeSetPtr changes;

  // cs: the changes from after to s.
  void Add(uint64_t after, uint64_t s, const ChangeSetPtr& cs) {
    if (after < floor) return;
    {
      std::lock_guard lk(mtx);
      if (s <= delivered) return;
      seqno = std::max(seqno, s);
      changes = MergeChangeSets(changes, cs, kMergeLimit);
    }
    wake.TrySend(true);
  }
  std::pair<uint64_t, ChangeSetPtr> Take() {
    std::lock_guard lk(mtx);
    return {seqno, std::exchange(changes, nullptr)};
  }
};

struct Engine::CatchUp {
  uint64_t after = 0;
  ObjectRef after_ref;
  uint64_t seqno = 0;
  ObjectRef ref;
  base::wait::WaitCh done = base::wait::WaitCh::Make();
  ChangeSetPtr changes;  // set before done closes
};

struct Engine::ChangeWatch {
  base::context::Context ctx;
  base::context::CancelFunc cancel;
  std::shared_ptr<Held> base;
  uint64_t base_seqno = 0;
  struct KeyWake {
    base::wait::WaitCh ch = base::wait::WaitCh::Make();
    int refs = 0;
  };
  std::map<std::string, KeyWake, std::less<>> waiters;
  std::set<std::shared_ptr<Subscriber>> subs;
  std::mutex index_mtx;
  ChangeIndex<std::shared_ptr<Subscriber>> index;
  struct Span {
    uint64_t after = 0;
    ObjectRef after_ref;
    uint64_t seqno = 0;
    ChangeSetPtr changes;
  };
  std::deque<Span> history;
  std::deque<std::shared_ptr<CatchUp>> catch_ups;
  base::wait::WaitCh idle = base::wait::WaitCh::Make();

  bool Empty() const { return waiters.empty() && subs.empty(); }
  void SignalIdleIfEmpty() {
    if (!Empty()) return;
    idle.Close();
    idle = base::wait::WaitCh::Make();
  }
  // The spans from the one that starts at (seqno, ref) on; none when no span starts there.
  std::optional<std::vector<Span>> SpansSince(uint64_t seqno, const ObjectRef& ref) const {
    for (size_t i = 0; i < history.size(); ++i) {
      if (history[i].after == seqno && bucket::EqualsRef(&history[i].after_ref, &ref)) {
        return std::vector<Span>(history.begin() + ptrdiff_t(i), history.end());
      }
    }
    return std::nullopt;
  }
};

std::shared_ptr<Engine::Held> Engine::HoldHeadLocked() {
  return std::make_shared<Held>(Held{std::make_shared<Cursor>(head_->root->Clone()), head_->pin});
}

std::shared_ptr<Cursor> Engine::WatchedHeadLocked(uint64_t seqno) const {
  if (seqno < watched_floor_) return nullptr;
  std::shared_ptr<Watched> match;
  for (const auto& w : watched_heads_) {
    if (w->seqno != seqno) continue;
    if (match) {
      const ObjectRef a = match->root->GetRef(), b = w->root->GetRef();
      if (!bucket::EqualsRef(&a, &b)) return nullptr;  // two roots under one number
    }
    match = w;
  }
  return match ? match->root : nullptr;
}

Result<std::shared_ptr<Engine::ChangeWatch>> Engine::StartChangeWatchLocked() {
  if (closed_) return errors::Fail(ErrEngineClosed());
  if (change_watch_) return change_watch_;
  auto w = std::make_shared<ChangeWatch>();
  std::tie(w->ctx, w->cancel) = base::context::WithCancel(base::context::Background());
  w->base = HoldHeadLocked();
  w->base_seqno = HeadSeqnoLocked();
  change_watch_ = w;
  ++change_watches_;
  base::task::Start([self = shared_from_this(), w] { self->RunChangeWatch(w); });
  return w;
}

void Engine::WakeEverybodyLocked(ChangeWatch& w) {
  for (auto& [k, kw] : w.waiters) {
    kw.ch.Close();
    kw.ch = base::wait::WaitCh::Make();
  }
  for (const auto& s : w.subs) s->wake.TrySend(true);
}

namespace {

// The change sets of consecutive spans merged in order.
template <class Spans>
ChangeSetPtr MergeSpans(const Spans& spans) {
  ChangeSetPtr out;
  for (const auto& s : spans) out = MergeChangeSets(out, s.changes, kMergeLimit);
  return out;
}

struct WatchCompared {
  std::optional<std::vector<std::string>> keys;  // none: the comparison failed
  ChangeSetPtr changes;
  Error err;
};

}  // namespace

void Engine::RunChangeWatch(std::shared_ptr<ChangeWatch> w) {
  auto l = bcast_.Lock();
  for (;;) {
    if (closed_ || w->Empty()) break;
    const ObjectRef head_ref = head_->root->GetRef(), base_ref = w->base->root->GetRef();
    if (bucket::EqualsRef(&head_ref, &base_ref)) {
      auto ch = l.WaitCh();
      auto idle = w->idle;
      l.Unlock();
      base::wait::Select({ch.OnClosed(), idle.OnClosed()});
      l = bcast_.Lock();
      continue;
    }
    auto next = HoldHeadLocked();
    const uint64_t seqno = HeadSeqnoLocked();
    const bool had_subs = !w->subs.empty();
    l.Unlock();

    WatchCompared got;
    got.changes = NewUnknownChangeSet();
    {
      auto a = w->base->root->BuildTransactionWithStore(nullptr, write_store_).second;
      auto b = next->root->BuildTransactionWithStore(nullptr, write_store_).second;
      auto changed = ChangedObjectKeys(w->ctx, &a, &b, kWatchDiffLimit);
      if (!changed) {
        got.err = changed.error();
      } else if (changed->complete) {
        got.keys = changed->keys;
        if (had_subs) {
          auto [cs, err] = WorldChanges(w->ctx, &a, &b, kWatchDiffLimit);
          if (err) {
            got.err = err;
          } else if (cs) {
            got.changes = cs;
          }
        }
      } else {
        // Too many changed keys: compare only those someone waits for.
        std::vector<std::string> waited;
        {
          auto wl = bcast_.Lock();
          for (const auto& [k, kw] : w->waiters) waited.push_back(k);
        }
        auto in = ChangedObjectKeysIn(w->ctx, &a, &b, waited);
        if (!in) got.err = in.error();
        else got.keys = std::move(*in);
      }
    }
    if (got.err && !w->ctx.Err()) {
      le_.WithField("error", got.err.Message())
          .Warn("world change comparison failed; waking every watcher");
    }

    l = bcast_.Lock();
    if (had_subs && got.changes->unknown) ++unknown_changes_;
    if (!got.keys) {
      WakeEverybodyLocked(*w);
    } else {
      for (const auto& k : *got.keys) {
        if (auto it = w->waiters.find(k); it != w->waiters.end()) {
          it->second.ch.Close();
          it->second.ch = base::wait::WaitCh::Make();
        }
      }
    }
    if (had_subs && got.keys && !got.err) {
      if (w->history.size() >= kWatchHistory) w->history.pop_front();
      w->history.push_back({w->base_seqno, w->base->root->GetRef(), seqno, got.changes});
    } else {
      w->history.clear();
    }
    auto old = std::move(w->base);
    const uint64_t after = w->base_seqno;
    w->base = next;
    w->base_seqno = seqno;
    l.Broadcast();  // subscribers waiting for the watch to pass their start
    l.Unlock();

    std::pair<std::vector<std::shared_ptr<Subscriber>>, std::vector<std::shared_ptr<Subscriber>>>
        cands;
    {
      std::lock_guard lk(w->index_mtx);
      cands = w->index.Candidates(*got.changes);
    }
    for (const auto& s : cands.first) s->Add(after, seqno, got.changes);
    for (const auto& s : cands.second) {
      const ChangeInterest* in = s->interest.get();
      if (in && in->filter && !got.changes->unknown && !Accepts(in, got.changes)) continue;
      s->Add(after, seqno, got.changes);
    }
    old.reset();
    l = bcast_.Lock();
  }
  if (change_watch_ == w) change_watch_.reset();
  WakeEverybodyLocked(*w);
  l.Unlock();
  w->cancel();
  w->base.reset();
  l = bcast_.Lock();
  --change_watches_;
  l.Broadcast();
}

void Engine::CloseChangeWatchLocked() {
  auto w = std::move(change_watch_);
  change_watch_.reset();
  w->cancel();
  WakeEverybodyLocked(*w);
}

void Engine::LeaveChangeWatch(const std::shared_ptr<ChangeWatch>& w,
                              const std::shared_ptr<Subscriber>& sub) {
  {
    std::lock_guard lk(w->index_mtx);
    w->index.Remove(sub);
  }
  auto l = bcast_.Lock();
  w->subs.erase(sub);
  w->SignalIdleIfEmpty();
}

void Engine::UnwatchObjectKey(const std::shared_ptr<ChangeWatch>& w, const std::string& key) {
  auto l = bcast_.Lock();
  auto it = w->waiters.find(key);
  if (it != w->waiters.end() && --it->second.refs <= 0) w->waiters.erase(it);
  w->SignalIdleIfEmpty();
}

std::shared_ptr<Engine::CatchUp> Engine::StartCatchUpLocked(ChangeWatch& w, uint64_t from,
                                                           const Cursor& head) {
  auto cu = std::make_shared<CatchUp>();
  cu->after = from;
  cu->after_ref = head.GetRef();
  cu->seqno = w.base_seqno;
  cu->ref = w.base->root->GetRef();
  if (w.catch_ups.size() >= kWatchHistory) w.catch_ups.pop_front();
  w.catch_ups.push_back(cu);
  auto head_clone = std::make_shared<Cursor>(head.Clone());
  auto base_clone = std::make_shared<Cursor>(w.base->root->Clone());
  ++change_watches_;
  base::task::Start([self = shared_from_this(), ctx = w.ctx, cu, head_clone, base_clone] {
    ChangeSetPtr result = NewUnknownChangeSet();
    const ObjectRef h = head_clone->GetRef(), b = base_clone->GetRef();
    auto hp = bk::PinRoot(ctx, self->write_store_.get(), h.root_ref.get());
    auto bp = hp ? bk::PinRoot(ctx, self->write_store_.get(), b.root_ref.get())
                 : Result<bk::ReleaseFunc>(errors::Fail(hp.error()));
    if (hp && bp) {
      auto hc = head_clone->BuildTransactionWithStore(nullptr, self->write_store_).second;
      auto bc = base_clone->BuildTransactionWithStore(nullptr, self->write_store_).second;
      auto [cs, err] = WorldChanges(ctx, &hc, &bc, kWatchDiffLimit);
      if (err) {
        if (!ctx.Err()) {
          self->le_.WithField("error", err.Message())
              .Warn("world change comparison failed; reporting unknown changes");
        }
      } else if (cs) {
        result = cs;
      }
    }
    if (bp && *bp) (*bp)();
    if (hp && *hp) (*hp)();
    head_clone->Release();
    base_clone->Release();
    cu->changes = result;
    cu->done.Close();
    auto l = self->bcast_.Lock();
    --self->change_watches_;
    l.Broadcast();
  });
  return cu;
}

Error Engine::CatchUpSubscriber(const Context& ctx, const std::shared_ptr<ChangeWatch>& w,
                                Subscriber& sub, uint64_t from) {
  for (;;) {
    std::shared_ptr<CatchUp> cu;
    {
      auto l = bcast_.Lock();
      if (closed_) return ErrEngineClosed();
      auto head = WatchedHeadLocked(from);
      if (!head) {
        const uint64_t noted = w->base_seqno;
        l.Unlock();
        sub.Add(from, noted, NewUnknownChangeSet());
        return nullptr;
      }
      const ObjectRef href = head->GetRef();
      for (const auto& c : w->catch_ups) {
        if (c->after == from && bucket::EqualsRef(&c->after_ref, &href)) cu = c;
      }
      if (!cu) cu = StartCatchUpLocked(*w, from, *head);
    }
    if (base::wait::Select({cu->done.OnClosed(), ctx.OnDone()}) == 1) {
      return base::context::Canceled();
    }
    std::optional<std::vector<ChangeWatch::Span>> spans;
    bool found = true;
    uint64_t noted = 0;
    {
      auto l = bcast_.Lock();
      if (w->base_seqno > cu->seqno) {
        spans = w->SpansSince(cu->seqno, cu->ref);
        if (!spans) {
          found = false;
          std::erase(w->catch_ups, cu);
        }
      }
      noted = w->base_seqno;
    }
    if (!found) continue;
    sub.Add(from, cu->seqno, cu->changes);
    if (spans && !spans->empty()) sub.Add(from, noted, MergeSpans(*spans));
    return nullptr;
  }
}

Error Engine::WatchIndexedChanges(const Context& ctx, uint64_t from,
                                  const std::shared_ptr<const ChangeInterest>& interest,
                                  const ChangeFn& fn) {
  auto sub = std::make_shared<Subscriber>();
  sub->interest = interest;
  sub->floor = from;
  std::shared_ptr<ChangeWatch> w;
  {
    auto l = bcast_.Lock();
    auto started = StartChangeWatchLocked();
    if (!started) return started.error();
    w = *started;
    w->subs.insert(sub);
  }
  {
    std::lock_guard lk(w->index_mtx);
    w->index.Add(sub, interest);
  }
  struct Leave {
    Engine* e;
    std::shared_ptr<ChangeWatch> w;
    std::shared_ptr<Subscriber> sub;
    ~Leave() { e->LeaveChangeWatch(w, sub); }
  } leave{this, w, sub};

  bool covered = false;
  std::optional<std::vector<ChangeWatch::Span>> spans;
  uint64_t noted = 0;
  {
    auto l = bcast_.Lock();
    // A watch that has not yet compared up to the start would hand out sets that began before
    // it: wait until it has passed the start (it always does, the head being at or past it).
    while (from > w->base_seqno) {
      if (closed_) return ErrEngineClosed();
      auto ch = l.WaitCh();
      l.Unlock();
      if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) {
        return base::context::Canceled();
      }
      l = bcast_.Lock();
    }
    covered = from == w->base_seqno;
    if (!covered) {
      if (auto head = WatchedHeadLocked(from)) {
        spans = w->SpansSince(from, head->GetRef());
        covered = spans.has_value();
      }
    }
    noted = w->base_seqno;
  }
  if (spans && !spans->empty()) sub->Add(from, noted, MergeSpans(*spans));
  if (!covered) {
    if (Error e = CatchUpSubscriber(ctx, w, *sub, from)) return e;
  }
  sub->wake.TrySend(true);

  uint64_t last = from;
  for (;;) {
    auto [seqno, cs] = sub->Take();
    while (!cs) {
      std::optional<bool> v;
      if (base::wait::Select({sub->wake.OnRecv(v), ctx.OnDone()}) == 1) {
        return base::context::Canceled();
      }
      std::tie(seqno, cs) = sub->Take();
      if (!cs) {
        auto l = bcast_.Lock();
        if (closed_) return ErrEngineClosed();
      }
    }
    if (seqno <= last) continue;
    if (interest && interest->filter && !cs->unknown && !Accepts(interest.get(), cs)) continue;
    {
      std::lock_guard lk(sub->mtx);
      sub->delivered = seqno;
    }
    if (Error e = fn(seqno, cs)) return e;
    last = seqno;
  }
}

Error Engine::WatchChanges(const Context& ctx, uint64_t seqno, const ChangeFilter& filter,
                           const ChangeFn& fn) {
  return WatchIndexedChanges(ctx, seqno, std::make_shared<ChangeInterest>(NewChangeInterest(filter)),
                             fn);
}

uint64_t Engine::GetUnknownChangeCount() {
  auto l = bcast_.Lock();
  return unknown_changes_;
}

Result<uint64_t> Engine::WaitObjectRev(const Context& ctx, std::string_view key, uint64_t rev,
                                       bool wait_missing) {
  const std::string k(key);
  std::shared_ptr<ChangeWatch> w;
  {
    auto l = bcast_.Lock();
    auto started = StartChangeWatchLocked();
    if (!started) return errors::Fail(started.error());
    w = *started;
    ++w->waiters[k].refs;
  }
  struct Unwatch {
    Engine* e;
    std::shared_ptr<ChangeWatch> w;
    const std::string& k;
    ~Unwatch() { e->UnwatchObjectKey(w, k); }
  } unwatch{this, w, k};
  for (;;) {
    std::shared_ptr<WorldTx> tx;
    base::wait::WaitCh ch;
    {
      auto l = bcast_.Lock();
      if (closed_) return errors::Fail(ErrEngineClosed());
      if (Error e = InitializeHeadReadTx(ctx, l)) return errors::Fail(e);
      tx = head_->read_tx;
      ch = w->waiters[k].ch;
    }
    auto got = GetObjectRev(ctx, *tx->State(), k);
    if (tx->State()->IsDiscarded()) continue;
    if (!got) return errors::Fail(got.error());
    if (got->found && got->rev >= rev) return got->rev;
    if (!got->found && !wait_missing) return errors::Fail(ErrObjectNotFound());
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) {
      return errors::Fail(base::context::Canceled());
    }
  }
}

}  // namespace db::world::block
