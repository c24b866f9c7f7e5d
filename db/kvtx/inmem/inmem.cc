#include "db/kvtx/inmem/inmem.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "db/kvtx/map_iterator.h"
#include "db/kvtx/runner.h"
#include "util/csync/mutex.h"

namespace db::kvtx::inmem {

namespace errors = base::errors;
using Map = kvtx::Map;

struct Store::State {
  struct Commit {
    uint64_t seq;
    std::vector<std::string> keys;
  };

  std::mutex mu;
  Map data;
  uint64_t seq = 0;
  std::deque<Commit> log;           // commits newer than the oldest open optimistic snapshot
  std::multiset<uint64_t> readers;  // snapshots of open optimistic transactions
  util::csync::Mutex writer;
  std::atomic<int> writers_waiting{0};

  // Drops log entries that no open optimistic transaction can still conflict with. Holds mu.
  void TrimLog() {
    uint64_t oldest = readers.empty() ? seq : *readers.begin();
    while (!log.empty() && log.front().seq <= oldest) log.pop_front();
  }
};

namespace {

class Txn final : public Tx, public WriteBatchTxOps, public AtCommitTxOps {
 public:
  Txn(std::shared_ptr<Store::State> st, bool write, bool optimistic, util::csync::Release writer)
      : st_(std::move(st)), write_(write), optimistic_(optimistic), writer_(std::move(writer)) {
    std::lock_guard lk(st_->mu);
    view_ = st_->data;
    start_ = st_->seq;
    if (optimistic_) st_->readers.insert(start_);
  }
  ~Txn() override { Discard(); }

  Error Delete(const Context& ctx, std::string_view key) override {
    if (key.empty()) return ErrEmptyKey();
    WriteBatchEntry e{std::string(key), {}, true};
    return ApplyWriteBatch(ctx, {&e, 1});
  }

  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    auto v = Get(ctx, key);
    if (!v) return errors::Fail(v.error());
    return v->has_value();
  }

  Result<std::optional<std::string>> Get(const Context&, std::string_view key) override {
    if (key.empty()) return errors::Fail(ErrEmptyKey());
    std::lock_guard lk(mu_);
    if (done_) return errors::Fail(ErrDiscarded());
    if (optimistic_) read_keys_.emplace(key);
    const std::string* v = view_.Find(key);
    if (!v) return std::optional<std::string>();
    return std::optional<std::string>(*v);
  }

  IteratorPtr Iterate(const Context&, std::string_view prefix, bool, bool reverse) override {
    auto snap = Snapshot(prefix);
    if (!snap) return NewErrIterator(snap.error());
    return NewMapIterator(std::move(*snap), prefix, reverse);
  }

  Error ScanPrefix(const Context& ctx, std::string_view prefix, const ScanFn& fn) override {
    auto snap = Snapshot(prefix);
    if (!snap) return snap.error();
    return ScanMap(ctx, *snap, prefix, fn);
  }

  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix, const ScanKeysFn& fn) override {
    return ScanPrefix(ctx, prefix, [&](std::string_view k, std::string_view) { return fn(k); });
  }

  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    if (key.empty()) return ErrEmptyKey();
    WriteBatchEntry e{std::string(key), std::string(value), false};
    return ApplyWriteBatch(ctx, {&e, 1});
  }

  Result<uint64_t> Size(const Context&) override {
    std::lock_guard lk(mu_);
    if (done_) return errors::Fail(ErrDiscarded());
    if (optimistic_) read_all_ = true;
    return view_.Size();
  }

  Error ApplyWriteBatch(const Context&, std::span<const WriteBatchEntry> entries) override {
    for (const auto& e : entries) {
      if (e.key.empty()) return ErrEmptyKey();
    }
    std::lock_guard lk(mu_);
    if (done_) return ErrDiscarded();
    if (!write_) return ErrReadOnly();
    for (const auto& e : entries) {
      if (e.del) {
        view_.Erase(e.key);
        writes_[e.key] = std::nullopt;
      } else {
        view_.Set(e.key, e.value);
        writes_[e.key] = e.value;
      }
    }
    return nullptr;
  }

  Error AtCommit(const Context& ctx, AtCommitFn fn) override {
    {
      std::lock_guard lk(mu_);
      if (done_) return ErrDiscarded();
      if (!write_) return ErrReadOnly();
      if (optimistic_) {
        at_commit_.push_back(std::move(fn));
        return nullptr;
      }
    }
    // A locked writer already holds what its commit would take.
    return fn(ctx, *this);
  }

  Error Commit(const Context& ctx) override {
    std::vector<AtCommitFn> fns;
    {
      std::lock_guard lk(mu_);
      if (done_) return ErrDiscarded();
      if (!write_) {
        FinishLocked();
        return nullptr;
      }
      if (optimistic_ && writes_.empty() && at_commit_.empty()) {
        FinishLocked();
        return nullptr;
      }
      fns.swap(at_commit_);
    }
    if (optimistic_) {
      // Commits take the writer lock, so that none lands inside a locked writer's transaction.
      st_->writers_waiting.fetch_add(1);
      auto rel = st_->writer.Lock(ctx);
      st_->writers_waiting.fetch_sub(1);
      if (!rel) {
        Discard();
        return rel.error();
      }
      writer_ = std::move(*rel);
      if (Error e = CheckConflicts()) {
        Discard();
        return e;
      }
      // Commit functions read what is current now, not the snapshot the transaction opened on.
      MoveToNewest();
    }
    for (auto& fn : fns) {
      if (Error e = fn(ctx, *this)) {
        Discard();
        return e;
      }
    }
    std::lock_guard lk(mu_);
    if (done_) return ErrDiscarded();
    {
      std::lock_guard slk(st_->mu);
      if (!writes_.empty()) {
        State::Commit c{++st_->seq, {}};
        c.keys.reserve(writes_.size());
        if (!optimistic_) {
          st_->data = view_;  // nothing else committed while this writer held the lock
        }
        for (auto& [k, v] : writes_) {
          if (optimistic_) {
            if (v) {
              st_->data.Set(k, *v);
            } else {
              st_->data.Erase(k);
            }
          }
          c.keys.push_back(k);
        }
        if (!st_->readers.empty()) st_->log.push_back(std::move(c));
      }
    }
    FinishLocked();
    return nullptr;
  }

  void Discard() override {
    std::lock_guard lk(mu_);
    if (!done_) FinishLocked();
  }

 private:
  using State = Store::State;

  Result<Map> Snapshot(std::string_view prefix) {
    std::lock_guard lk(mu_);
    if (done_) return errors::Fail(ErrDiscarded());
    if (optimistic_) {
      if (prefix.empty()) {
        read_all_ = true;
      } else {
        read_prefixes_.emplace_back(prefix);
      }
    }
    return view_;
  }

  // Rebases the view on the newest committed state, with this transaction's writes on top. Only
  // while holding the writer lock, so nothing commits until this transaction has.
  void MoveToNewest() {
    std::lock_guard lk(mu_);
    {
      std::lock_guard slk(st_->mu);
      view_ = st_->data;
    }
    for (const auto& [k, v] : writes_) {
      if (v) {
        view_.Set(k, *v);
      } else {
        view_.Erase(k);
      }
    }
  }

  // Whether a commit after this transaction's snapshot wrote something it read.
  Error CheckConflicts() {
    std::lock_guard lk(mu_);
    std::lock_guard slk(st_->mu);
    for (const auto& c : st_->log) {
      if (c.seq <= start_) continue;
      for (const auto& k : c.keys) {
        if (read_all_ || read_keys_.contains(k)) return ErrConflict();
        for (const auto& p : read_prefixes_) {
          if (HasPrefix(k, p)) return ErrConflict();
        }
      }
    }
    return nullptr;
  }

  // Ends the transaction. Holds mu_.
  void FinishLocked() {
    done_ = true;
    if (optimistic_) {
      std::lock_guard slk(st_->mu);
      st_->readers.erase(st_->readers.find(start_));
      st_->TrimLog();
    }
    view_.Clear();
    writes_.clear();
    at_commit_.clear();
    writer_();
  }

  std::shared_ptr<State> st_;
  const bool write_;
  const bool optimistic_;
  util::csync::Release writer_;  // a locked writer's hold; an optimistic one's while committing
  uint64_t start_ = 0;

  std::mutex mu_;
  bool done_ = false;
  Map view_;  // the snapshot with this transaction's writes
  std::map<std::string, std::optional<std::string>, KeyLess> writes_;
  std::set<std::string, KeyLess> read_keys_;
  std::vector<std::string> read_prefixes_;
  bool read_all_ = false;
  std::vector<AtCommitFn> at_commit_;
};

}  // namespace

Store::Store() : state_(std::make_shared<State>()) {}
Store::~Store() = default;

Result<TxPtr> Store::NewTransaction(const Context& ctx, bool write) {
  bool optimistic = write && IsOptimistic(ctx);
  util::csync::Release writer;
  if (write && !optimistic) {
    state_->writers_waiting.fetch_add(1);
    auto rel = state_->writer.Lock(ctx);
    state_->writers_waiting.fetch_sub(1);
    if (!rel) return errors::Fail(rel.error());
    writer = std::move(*rel);
  }
  return std::make_unique<Txn>(state_, write, optimistic, std::move(writer));
}

bool Store::WritersWaiting() const { return state_->writers_waiting.load() > 0; }

}  // namespace db::kvtx::inmem
