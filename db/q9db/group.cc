// Group commit: transactions whose changes are ready queue up; the first of a queue leads. The
// leader takes the writer lock once, commits every queued transaction in arrival order (each its
// own log record and sequence number, exactly as one commit at a time would), gives the lock
// back, hands the queue to whoever queued meanwhile, and waits for one durable flush on behalf of
// the whole group. Committers that arrive while a group writes or flushes form the next group, so
// neither the lock nor the flush is handed from committer to committer.
#include <algorithm>

#include "db/q9db/flusher.h"

namespace db::q9db {

namespace {

// At most this many commits go out under one hold of the writer lock; the rest lead on.
constexpr size_t kGroupMax = 256;

int QueueOf(int64_t prio) { return prio < 0 ? 1 : 0; }

}  // namespace

Error DB::GroupCommit(const Context& ctx, int64_t prio, const PendingPtr& m) {
  int q = QueueOf(prio);
  bool lead = false;
  {
    std::lock_guard l(gq_mtx_);
    gq_[q].q.push_back(m);
    if (q == 0) gq_ordinary_.fetch_add(1);
    if (!gq_[q].leading) {
      gq_[q].leading = true;
      m->phase = Pending::kLead;
      lead = true;
    }
  }
  if (!lead) {
    // Woken when this commit is written by a leader, or when it becomes the leader itself.
    Error e = util::broadcast::WaitAny(ctx, {m->moved, m->written});
    std::lock_guard l(gq_mtx_);
    if (e && m->phase == Pending::kQueued) {
      auto& dq = gq_[q].q;
      dq.erase(std::find(dq.begin(), dq.end(), m));
      if (q == 0) gq_ordinary_.fetch_sub(1);
      return e;
    }
    lead = m->phase == Pending::kLead;
  }
  if (lead) LeadGroup(ctx, prio, m);
  // Once taken, the rest is the leader's work under the writer lock: bounded, and the entries
  // stay in use until then.
  m->written.Wait();
  return nullptr;
}

void DB::PassLeadLocked(int q) {
  GroupQueue& g = gq_[q];
  if (g.q.empty()) {
    g.leading = false;
    return;
  }
  g.q.front()->phase = Pending::kLead;
  g.q.front()->moved.Close();
}

void DB::LeadGroup(const Context& ctx, int64_t prio, const PendingPtr& self) {
  int q = QueueOf(prio);
  if (Error e = LockAs(ctx, prio)) {
    // This commit fails with its own context's error; the queue goes to the next member.
    {
      std::lock_guard l(gq_mtx_);
      auto& dq = gq_[q].q;
      dq.erase(std::find(dq.begin(), dq.end(), self));
      if (q == 0) gq_ordinary_.fetch_sub(1);
      self->phase = Pending::kTaken;
      PassLeadLocked(q);
    }
    self->err = self->result = e;
    self->written.Close();
    self->done.Close();
    return;
  }
  bool locked = true;
  std::vector<PendingPtr> group;
  for (;;) {
    size_t from = group.size();
    {
      std::lock_guard l(gq_mtx_);
      auto& dq = gq_[q].q;
      size_t n = std::min(dq.size(), kGroupMax - from);
      for (size_t i = 0; i < n; i++) {
        dq.front()->phase = Pending::kTaken;
        group.push_back(std::move(dq.front()));
        dq.pop_front();
      }
      if (q == 0) gq_ordinary_.fetch_sub(int(n));
    }
    if (group.size() == from) break;
    for (size_t i = from; i < group.size(); i++) {
      Pending& m = *group[i];
      // After a failed commit the lock was given back with its error, so that the free-space
      // map is rebuilt; the next member takes it again under its own context.
      if (!locked) {
        if (Error e = LockAs(m.ctx, prio)) {
          m.err = e;
          m.written.Close();
          continue;
        }
        locked = true;
      }
      auto [st, stripe] = Acquire();
      Error e;
      bool conflict = m.reads && recent_->Changed(m.snap->seq, st->seq, *m.reads);
      if (conflict) {
        e = kvtx::ErrConflict();
      } else {
        e = Commit(m.ctx, st, m.entries, m.ordered);
        if (!e) e = AfterCommit(m.ctx);
      }
      Release(st, stripe);
      if (e && !conflict) {
        Unlock(e);
        locked = false;
      }
      m.err = e;
      if (!e) m.seq = cur_.load()->seq;
      m.written.Close();
    }
    if (group.size() >= kGroupMax) break;
  }
  if (locked) Unlock(nullptr);
  {
    std::lock_guard l(gq_mtx_);
    PassLeadLocked(q);
  }
  // One flush for every durable commit of the group. It covers what was published when it
  // started, so it runs without a context of one member: each member's own wait ends with its
  // context. A failed flush fails every commit it covered.
  uint64_t through = 0;
  bool durable = false;
  for (const PendingPtr& m : group) {
    if (m->err || m->ordered) continue;
    durable = true;
    through = std::max(through, m->seq);
  }
  Error fe;
  if (durable) fe = flush_->SyncThrough(base::context::Background(), through, 0, true);
  for (const PendingPtr& m : group) {
    m->result = m->err || m->ordered ? m->err : fe;
    m->done.Close();
  }
}

}  // namespace db::q9db
