#include "db/q9db/tx.h"

#include <algorithm>
#include <numeric>

#include "db/block/readclass/readclass.h"
#include "db/kvtx/runner.h"

namespace db::q9db {

namespace errors = base::errors;
using errors::Fail;

Result<kvtx::TxPtr> DB::NewTransaction(const Context& ctx, bool write) {
  if (closed_.load()) return Fail(ErrClosed());
  if (!write) {
    auto [st, stripe] = Acquire();
    return kvtx::TxPtr(new Tx(this, st, stripe, false, false, false));
  }
  if (opts_.read_only) return Fail(ErrReadOnlyDB());
  if (Error e = BeginWrite()) return Fail(e);
  if (kvtx::IsOptimistic(ctx)) {
    auto [st, stripe] = Acquire();
    return kvtx::TxPtr(new Tx(this, st, stripe, true, true, false));
  }
  // The writer lock is taken at the first read: a transaction that only writes has seen nothing,
  // so it is the same transaction whenever it takes its place, and its commit joins a group.
  return kvtx::TxPtr(new Tx(this, kvtx::IsBackgroundWrite(ctx) ? -1 : 0));
}

Tx::Tx(DB* db, StatePtr st, int stripe, bool write, bool optimistic, bool locked)
    : db_(db), st_(std::move(st)), stripe_(stripe), locked_(locked), write_(write) {
  if (write) changes_.emplace();
  if (optimistic) reads_.emplace();
}

Tx::Tx(DB* db, int64_t prio)
    : db_(db), stripe_(0), locked_(false), write_(true), lazy_(true), lock_prio_(prio) {
  changes_.emplace();
}

Tx::~Tx() { Discard(); }

Error Tx::Hold(const Context& ctx) {
  if (!lazy_) return nullptr;
  if (Error e = db_->LockAs(ctx, lock_prio_)) return e;
  lazy_ = false;
  locked_ = true;
  auto [st, stripe] = db_->Acquire();
  st_ = std::move(st);
  stripe_ = stripe;
  return nullptr;
}

void Tx::ReleaseSnapshot() {
  if (st_) db_->Release(st_, stripe_);
  st_ = nullptr;
}

void Tx::Discard() {
  if (done_) return;
  done_ = true;
  ReleaseSnapshot();
  if (write_) {
    if (locked_) db_->Unlock(nullptr);
    locked_ = false;
    db_->EndWrite();
  }
}

// Reads.

Result<bool> Tx::Exists(const Context& ctx, std::string_view key) {
  if (done_) return Fail(kvtx::ErrDiscarded());
  if (key.empty()) return Fail(kvtx::ErrEmptyKey());
  if (changes_) {
    if (const TEntry* e = changes_->Find(key)) return !e->del;
  }
  if (Error e = Hold(ctx)) return Fail(e);
  if (reads_) reads_->keys.emplace(key);
  auto f = Lookup(*db_->p_, *st_, key);
  if (!f) return Fail(f.error());
  return f->found;
}

Result<std::optional<std::string>> Tx::Get(const Context& ctx, std::string_view key) {
  if (done_) return Fail(kvtx::ErrDiscarded());
  if (key.empty()) return Fail(kvtx::ErrEmptyKey());
  if (changes_) {
    if (const TEntry* e = changes_->Find(key)) {
      if (e->del) return std::optional<std::string>();
      return std::optional<std::string>(e->data);
    }
  }
  if (Error e = Hold(ctx)) return Fail(e);
  if (reads_) reads_->keys.emplace(key);
  auto f = Lookup(*db_->p_, *st_, key);
  if (!f) return Fail(f.error());
  if (!f->found) return std::optional<std::string>();
  if (!f->val.is_ref) return std::optional<std::string>(f->val.inl);
  std::shared_ptr<const std::string> own;
  auto v = db_->p_->Extent(f->val.ref, true, own, f->hold.get(), f->pos);
  if (!v) return Fail(v.error());
  return std::optional<std::string>(*v);
}

Result<std::vector<std::optional<std::string>>> Tx::GetBatch(const Context& ctx,
                                                             std::span<const std::string> keys) {
  if (done_) return Fail(kvtx::ErrDiscarded());
  for (const std::string& k : keys) {
    if (k.empty()) return Fail(kvtx::ErrEmptyKey());
  }
  if (Error e = Hold(ctx)) return Fail(e);
  std::vector<std::optional<std::string>> out(keys.size());
  std::shared_ptr<const std::string> own;
  std::vector<size_t> pos;
  for (size_t i = 0; i < keys.size(); i++) {
    if (changes_) {
      if (const TEntry* e = changes_->Find(keys[i])) {
        if (!e->del) out[i] = e->data;
        continue;
      }
    }
    pos.push_back(i);
  }
  std::stable_sort(pos.begin(), pos.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<std::string_view> sorted;
  sorted.reserve(pos.size());
  for (size_t i : pos) {
    sorted.push_back(keys[i]);
    if (reads_) reads_->keys.insert(keys[i]);
  }
  auto found = LookupBatch(ctx, *db_->p_, *st_, sorted);
  if (!found) return Fail(found.error());
  for (size_t j = 0; j < pos.size(); j++) {
    if (!(*found)[j].found) continue;
    if (ctx.IsDone()) return Fail(ctx.Err());
    const Value& val = (*found)[j].val;
    if (!val.is_ref) {
      out[pos[j]].emplace(val.inl);
      continue;
    }
    auto v = db_->p_->Extent(val.ref, true, own);
    if (!v) return Fail(v.error());
    out[pos[j]].emplace(*v);
  }
  return out;
}

Error Tx::Prefetch(const Context& ctx, std::span<const std::string> keys) {
  if (done_) return kvtx::ErrDiscarded();
  std::vector<std::string_view> sorted;
  for (const std::string& k : keys) {
    if (k.empty()) return kvtx::ErrEmptyKey();
    sorted.push_back(k);
  }
  if (Error e = Hold(ctx)) return e;
  std::sort(sorted.begin(), sorted.end());
  return q9db::Prefetch(ctx, *db_->p_, *st_, sorted);
}

Result<uint64_t> Tx::Size(const Context& ctx) {
  if (done_) return Fail(kvtx::ErrDiscarded());
  if (Error e = Hold(ctx)) return Fail(e);
  if (reads_) reads_->all = true;
  int64_t n = st_->count;
  if (changes_) {
    for (auto c = changes_->Begin(); c.Valid(); c.Next()) {
      auto f = Lookup(*db_->p_, *st_, c.key());
      if (!f) return Fail(f.error());
      if (c.value().del && f->found) n--;
      if (!c.value().del && !f->found) n++;
    }
  }
  return uint64_t(std::max<int64_t>(n, 0));
}

// Writes.

Error Tx::Put(std::string_view key, TEntry e) {
  if (done_) return kvtx::ErrDiscarded();
  if (!changes_) return kvtx::ErrReadOnly();
  if (key.empty()) return kvtx::ErrEmptyKey();
  if (key.size() > kMaxInline) return ErrKeyTooLarge();
  if (e.data.size() > 0xFFFFFFFFull) return ErrValueTooLarge();
  changes_->Set(std::string(key), std::move(e));
  return nullptr;
}

Error Tx::Set(const Context&, std::string_view key, std::string_view value) {
  if (!done_ && changes_ && !key.empty() && key.size() <= kMaxInline &&
      value.size() > 0xFFFFFFFFull) {
    return ErrValueTooLarge();
  }
  return Put(key, TEntry{false, std::string(value)});
}

Error Tx::Delete(const Context&, std::string_view key) { return Put(key, TEntry{true, {}}); }

// Iteration.

std::unique_ptr<Iterator> Tx::MakeIterator(const Context& ctx, std::string_view prefix,
                                           bool reverse, bool scan) {
  Error held = done_ ? nullptr : Hold(ctx);
  if (!done_ && reads_) {
    if (prefix.empty()) {
      reads_->all = true;
    } else {
      reads_->prefixes.emplace_back(prefix);
    }
  }
  StatePtr st = st_ ? st_ : db_->cur_.load();
  auto it = std::make_unique<Iterator>(db_->p_.get(), st, changes_ ? &*changes_ : nullptr,
                                       std::string(prefix), reverse, scan);
  if (done_) it->SetError(kvtx::ErrDiscarded());
  if (held) it->SetError(held);
  return it;
}

// Walks of background work read as scans.
kvtx::IteratorPtr Tx::Iterate(const Context& ctx, std::string_view prefix, bool, bool reverse) {
  return MakeIterator(ctx, prefix, reverse, block::readclass::IsBackground(ctx));
}

Error Tx::ScanPrefix(const Context& ctx, std::string_view prefix, const kvtx::ScanFn& fn) {
  auto it = MakeIterator(ctx, prefix, false, block::readclass::IsBackground(ctx));
  while (it->Next()) {
    auto v = it->Value();
    if (!v) return v.error();
    if (Error e = fn(it->Key(), *v)) return e;
  }
  return it->Err();
}

Error Tx::ScanPrefixKeys(const Context& ctx, std::string_view prefix, const kvtx::ScanKeysFn& fn) {
  auto it = MakeIterator(ctx, prefix, false, block::readclass::IsBackground(ctx));
  while (it->Next()) {
    if (Error e = fn(it->Key())) return e;
  }
  return it->Err();
}

Error Tx::ScanPrefixLens(const Context& ctx, std::string_view prefix,
                         const std::function<Error(std::string_view, size_t)>& fn) {
  auto it = MakeIterator(ctx, prefix, false, false);
  while (it->Next()) {
    if (Error e = fn(it->Key(), it->ValueLen())) return e;
  }
  return it->Err();
}

// Commit.

Error Tx::AtCommit(const Context& ctx, kvtx::AtCommitFn fn) {
  if (done_) return kvtx::ErrDiscarded();
  if (!changes_) return kvtx::ErrReadOnly();
  if (reads_) {
    at_commit_.push_back(std::move(fn));
    return nullptr;
  }
  return fn(ctx, *this);
}

Error Tx::ValidateAndLock(const Context& ctx) {
  std::vector<std::string_view> keys;
  for (auto c = changes_->Begin(); c.Valid(); c.Next()) keys.push_back(c.key());
  q9db::Prefetch(ctx, *db_->p_, *st_, keys);
  if (Error e = db_->Lock(ctx)) {
    ReleaseSnapshot();
    return e;
  }
  locked_ = true;
  uint64_t s0 = st_->seq;
  auto [st, stripe] = db_->Acquire();
  ReleaseSnapshot();
  st_ = st;
  stripe_ = stripe;
  if (db_->recent_->Changed(s0, st_->seq, *reads_)) {
    ReleaseSnapshot();
    locked_ = false;
    db_->Unlock(nullptr);
    return kvtx::ErrConflict();
  }
  return nullptr;
}

Error Tx::CommitAs(const Context& ctx, bool ordered) {
  if (done_) return kvtx::ErrDiscarded();
  if (!changes_) {
    Discard();
    return nullptr;
  }
  if (reads_ || lazy_) {
    if (changes_->Empty() && at_commit_.empty()) {
      uint64_t seq = st_ ? st_->seq : db_->Seq();
      Discard();
      if (ordered) return nullptr;
      return db_->SyncSeq(ctx, seq);
    }
    if (at_commit_.empty()) return CommitGrouped(ctx, ordered);
    if (Error e = ValidateAndLock(ctx)) {
      done_ = true;
      write_ = false;
      db_->EndWrite();
      return e;
    }
    reads_.reset();
    auto fns = std::move(at_commit_);
    for (auto& fn : fns) {
      if (Error e = fn(ctx, *this)) {
        Discard();
        return e;
      }
    }
  }
  done_ = true;
  std::vector<DB::Write> entries;
  entries.reserve(changes_->Size());
  for (auto c = changes_->Begin(); c.Valid(); c.Next()) entries.push_back({c.key(), &c.value()});
  // The cursor's snapshot keeps the entries alive; the tree itself is not written any more.
  Error err = db_->Commit(ctx, st_, entries, ordered);
  if (!err) err = db_->AfterCommit(ctx);
  ReleaseSnapshot();
  uint64_t seq = db_->Seq();
  locked_ = false;
  db_->Unlock(err);
  write_ = false;
  db_->EndWrite();
  // Background writers give a checkpoint that falls behind the time to catch up.
  if (!err && block::readclass::IsBackground(ctx)) err = db_->WaitBuild(ctx);
  if (err || ordered) return err;
  return db_->SyncSeq(ctx, seq);
}

Error Tx::CommitGrouped(const Context& ctx, bool ordered) {
  done_ = true;
  auto m = std::make_shared<DB::Pending>();
  m->ctx = ctx;
  m->ordered = ordered;
  m->entries.reserve(changes_->Size());
  for (auto c = changes_->Begin(); c.Valid(); c.Next()) m->entries.push_back({c.key(), &c.value()});
  int64_t prio = lock_prio_;
  if (reads_) {
    // The pages the commit will look up are read now, before the queue, not by the leader.
    std::vector<std::string_view> keys;
    keys.reserve(m->entries.size());
    for (const DB::Write& w : m->entries) keys.push_back(w.key);
    q9db::Prefetch(ctx, *db_->p_, *st_, keys);
    m->snap = st_;
    m->reads = &*reads_;
    prio = kvtx::IsBackgroundWrite(ctx) ? -1 : 0;
  }
  Error err = db_->GroupCommit(ctx, prio, m);
  if (!err) err = m->err;
  ReleaseSnapshot();
  reads_.reset();
  write_ = false;
  db_->EndWrite();
  if (!err && block::readclass::IsBackground(ctx)) err = db_->WaitBuild(ctx);
  if (err || ordered) return err;
  if (Error e = util::broadcast::WaitAny(ctx, {m->done})) return e;
  return m->result;
}

bool Tx::Stale() {
  auto sb = db_->ReadSuper();
  if (!sb) return true;
  return st_ && st_->gen < sb->gen;
}

}  // namespace db::q9db
