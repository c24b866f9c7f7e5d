// The commit: every dirty node below a position is encoded, transformed, hashed and written,
// children first, and its new reference is applied into its parents.
//
// Encoding runs on as many workers as there are processors, the calling task among them, one job
// per dirty node. A job is ready once every node it depends on has finished (its dirty children,
// through clean nodes the nearest dirty ones below them, and nodes whose objects sit inline in
// its block); jobs become ready children first, and the worker that finishes a job's last
// dependency runs it next itself, so a chain of nodes runs without hand-offs. Writes go into the
// write store at once while it has room; a write that would have to wait for a drain goes to a
// write pool instead, so slow writes hold no encode worker. A graph of one node runs in the
// calling task.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "db/block/cursor.h"
#include "db/block/writecount.h"
#include "db/kvtx/kvtx.h"
#include "net/hash/hash.h"
#include "util/conc/conc.h"

namespace db::block {

namespace errors = base::errors;
namespace context = base::context;

namespace {

// Both pools are as wide as the processors the process may use.
int PoolLimit() {
  static const int limit = std::max(1u, std::thread::hardware_concurrency());
  return limit;
}

}  // namespace

// One commit's shared state.
struct Commit {
  struct Slot {
    explicit Slot(NodePtr n) : node(std::move(n)) {}
    NodePtr node;  // held for the whole commit, also once release drops the links
    std::vector<Node*> from;
    std::vector<uint32_t> waits;       // dirty slots to wait for, each once
    std::vector<uint32_t> dependents;  // dirty slots that wait for this one
    std::atomic<int> pending{0};       // waits not finished yet
    uint8_t state = 0;                 // ordering: 0 not visited, 1 being visited, 2 ordered
    bool waits_known = false;          // clean slots: waits computed
    uint32_t seen_by = 0;              // dedupes waits: the slot + 1 whose list holds this one
  };

  Commit(Transaction& t, Context c, base::context::CancelFunc cancel, bool rel, HashType ht,
         BufferedStorePtr ws, uint64_t g)
      : tx(t),
        ctx(std::move(c)),
        cancel(std::move(cancel)),
        release(rel),
        hash_type(ht),
        write_store(std::move(ws)),
        gen(g) {}

  Transaction& tx;
  Context ctx;
  base::context::CancelFunc cancel;
  bool release;
  HashType hash_type;
  BufferedStorePtr write_store;
  uint64_t gen;
  std::deque<Slot> slots;
  base::chan::Chan<Error> errs = base::chan::Chan<Error>::Make(1);
  std::mutex apply_mu;
  std::atomic<int64_t> encoded{0};
  std::atomic<int64_t> writes{0};
  std::optional<util::conc::ConcurrentQueue> write_pool;

  // The jobs that are ready, oldest first, and the workers' bookkeeping; guarded by ready_mu.
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  std::vector<uint32_t> ready;
  size_t ready_head = 0;
  size_t jobs = 0;
  std::atomic<size_t> finished{0};
  int idle = 0;
  int helpers_running = 0;
  int helpers_left = 0;  // helpers that may still be started when work piles up

  Slot& SlotOf(Node* n) { return slots[n->commit_slot]; }
  bool Reached(Node* n) const { return n->commit_gen == gen; }

  // The first error wins; it also ends the commit's context, so no new job starts.
  void Report(Error err) {
    errs.TrySend(std::move(err));
    cancel();
  }

  void MarkReachable(const NodePtr& pos);
  void AddAliasWaits();
  void ResolveWaits();
  const std::vector<uint32_t>& CleanWaits(uint32_t i);
  Result<std::vector<uint32_t>> Order(Node* pos);
  void Schedule(const std::vector<uint32_t>& order);
  void RunWorker(bool helper);
  void StartHelpersLocked(size_t waiting);
  uint32_t Run(uint32_t i);
  Error Encode(Node& n);
  void Write(std::string stored, PutOpts opts);
};

void Commit::MarkReachable(const NodePtr& pos) {
  std::vector<NodePtr> stack{pos};
  while (!stack.empty()) {
    NodePtr n = std::move(stack.back());
    stack.pop_back();
    if (Reached(n.get())) continue;
    n->commit_gen = gen;
    n->commit_slot = static_cast<uint32_t>(slots.size());
    Slot& s = slots.emplace_back(n);
    s.from.reserve(n->ref_handles.size());
    for (const auto& [id, l] : n->ref_handles) {
      if (!l->target) continue;
      s.from.push_back(l->target.get());
      if (!Reached(l->target.get())) stack.push_back(l->target);
    }
  }
}

namespace {

// Visits the inline parts of obj at every depth, each identity once.
template <class Visit>
void WalkAliasSubBlocks(const Object* obj, std::unordered_set<const void*>& seen, Visit&& visit) {
  // GetSubBlocks may build its parts afresh, so the walk holds each part it has still to visit.
  std::vector<std::shared_ptr<const Object>> held;
  std::vector<const Object*> stack{obj};
  while (!stack.empty()) {
    const Object* o = stack.back();
    stack.pop_back();
    if (const void* id = AliasIdentity(o)) {
      if (!seen.insert(id).second) continue;
    }
    auto* ws = As<const BlockWithSubBlocks>(o);
    if (!ws) continue;
    for (const auto& [fid, sub] : ws->GetSubBlocks()) {
      if (!sub || sub->IsNil()) continue;
      visit(sub.get());
      held.push_back(sub);
      stack.push_back(sub.get());
    }
  }
}

}  // namespace

// A block whose encoding holds an object that another node holds waits for that node.
void Commit::AddAliasWaits() {
  // Only blocks with inline parts can hold another node's object.
  bool any_parts = false;
  for (Slot& s : slots) {
    if (!s.node->is_sub_block && As<const BlockWithSubBlocks>(s.node->blk.get())) {
      any_parts = true;
      break;
    }
  }
  if (!any_parts) return;
  std::unordered_map<const void*, std::vector<Node*>> by_identity;
  for (Slot& s : slots) {
    if (const void* id = AliasIdentity(s.node->blk.get())) by_identity[id].push_back(s.node.get());
  }
  for (Slot& s : slots) {
    Node* n = s.node.get();
    if (n->is_sub_block || !n->blk) continue;
    std::unordered_set<const void*> seen;
    WalkAliasSubBlocks(n->blk.get(), seen, [&](const Object* part) {
      auto it = by_identity.find(AliasIdentity(part));
      if (it == by_identity.end()) return;
      for (Node* other : it->second) {
        if (other == n) continue;
        if (std::find(s.from.begin(), s.from.end(), other) == s.from.end()) s.from.push_back(other);
      }
    });
  }
}

// The waits of a clean slot: those of the nodes it waits for, computed once.
const std::vector<uint32_t>& Commit::CleanWaits(uint32_t i) {
  Slot& s = slots[i];
  if (s.waits_known) return s.waits;
  s.waits_known = true;  // a cycle through clean nodes ends here, with what is known so far
  std::vector<uint32_t> out;
  std::unordered_set<uint32_t> have;
  for (Node* e : s.from) {
    uint32_t j = e->commit_slot;
    if (e->dirty) {
      if (have.insert(j).second) out.push_back(j);
      continue;
    }
    for (uint32_t k : CleanWaits(j)) {
      if (have.insert(k).second) out.push_back(k);
    }
  }
  slots[i].waits = std::move(out);
  return slots[i].waits;
}

void Commit::ResolveWaits() {
  for (uint32_t i = 0; i < slots.size(); ++i) {
    Slot& s = slots[i];
    if (!s.node->dirty) continue;
    uint32_t mark = i + 1;
    auto add = [&](uint32_t j) {
      Slot& t = slots[j];
      if (t.seen_by == mark) return;
      t.seen_by = mark;
      s.waits.push_back(j);
    };
    s.waits.reserve(s.from.size());
    for (Node* e : s.from) {
      uint32_t j = e->commit_slot;
      if (e->dirty) {
        add(j);
      } else {
        for (uint32_t k : CleanWaits(j)) add(k);
      }
    }
  }
}

// Children (and aliased nodes) before the nodes that wait for them.
Result<std::vector<uint32_t>> Commit::Order(Node* pos) {
  std::vector<uint32_t> order;
  order.reserve(slots.size());
  struct Frame {
    uint32_t i;
    size_t next;
  };
  std::vector<Frame> stack;
  auto enter = [&](uint32_t i) -> Error {
    Slot& s = slots[i];
    if (s.state == 1) return ErrReferenceCycle;
    if (s.state == 2) return nullptr;
    s.state = 1;
    stack.push_back({i, 0});
    return nullptr;
  };
  if (Error err = enter(pos->commit_slot)) return errors::Fail(err);
  while (!stack.empty()) {
    Frame& f = stack.back();
    Slot& s = slots[f.i];
    if (f.next < s.from.size()) {
      uint32_t child = s.from[f.next++]->commit_slot;
      if (Error err = enter(child)) return errors::Fail(err);
      continue;
    }
    s.state = 2;
    order.push_back(f.i);
    stack.pop_back();
  }
  return order;
}

static constexpr uint32_t kNone = UINT32_MAX;

// Counts every job's waits and queues those with none, in order.
void Commit::Schedule(const std::vector<uint32_t>& order) {
  for (uint32_t i : order) {
    Slot& s = slots[i];
    if (!s.node->dirty) continue;
    ++jobs;
    s.pending.store(static_cast<int>(s.waits.size()), std::memory_order_relaxed);
    for (uint32_t w : s.waits) slots[w].dependents.push_back(i);
    if (s.waits.empty()) ready.push_back(i);
  }
}

// Runs job i: its encoding, unless the commit has ended; then the jobs it made ready. Returns
// one of those to run next, queueing the rest.
uint32_t Commit::Run(uint32_t i) {
  Slot& s = slots[i];
  if (ctx.IsDone()) {
    Report(context::Canceled());
  } else if (Error err = Encode(*s.node)) {
    Report(std::move(err));
  }
  uint32_t next = kNone;
  std::vector<uint32_t> more;
  for (uint32_t d : s.dependents) {
    if (slots[d].pending.fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
    if (next == kNone) {
      next = d;
    } else {
      more.push_back(d);
    }
  }
  bool last = finished.fetch_add(1, std::memory_order_acq_rel) + 1 == jobs;
  // Only new jobs and the end concern the idle workers.
  if (more.empty() && !last) return next;
  std::lock_guard lock(ready_mu);
  ready.insert(ready.end(), more.begin(), more.end());
  if (last) {
    ready_cv.notify_all();
  } else {
    StartHelpersLocked(more.size());
    for (size_t k = 0; k < more.size() && static_cast<int>(k) < idle; ++k) ready_cv.notify_one();
  }
  return next;
}

// Starts helpers for jobs that wait while no worker is idle. A chain of jobs never starts one.
void Commit::StartHelpersLocked(size_t waiting) {
  for (size_t k = static_cast<size_t>(idle); k < waiting && helpers_left > 0; ++k) {
    --helpers_left;
    ++helpers_running;
    base::task::Start([this] { RunWorker(true); });
  }
}

// Takes ready jobs, a few at a time, until every job has finished.
void Commit::RunWorker(bool helper) {
  std::vector<uint32_t> mine;
  size_t at = 0;
  uint32_t next = kNone;
  for (;;) {
    if (next == kNone && at < mine.size()) next = mine[at++];
    if (next == kNone) {
      mine.clear();
      at = 0;
      std::unique_lock lock(ready_mu);
      for (;;) {
        size_t left = ready.size() - ready_head;
        if (left > 0) {
          size_t take = std::clamp<size_t>(left / (2 * static_cast<size_t>(PoolLimit())), 1, 64);
          mine.assign(ready.begin() + ready_head, ready.begin() + ready_head + take);
          ready_head += take;
          break;
        }
        if (finished.load(std::memory_order_acquire) == jobs) break;
        ++idle;
        ready_cv.wait(lock);
        --idle;
      }
      if (mine.empty()) {
        if (helper && --helpers_running == 0) ready_cv.notify_all();
        return;
      }
      next = mine[at++];
    }
    next = Run(next);
  }
}

// Into the write store at once when it has room; otherwise through the write pool, so that the
// drain that makes room holds no encode worker.
void Commit::Write(std::string stored, PutOpts opts) {
  writes.fetch_add(1, std::memory_order_relaxed);
  RecordWrite(ctx, static_cast<int64_t>(stored.size()));
  if (write_pool) {
    auto put = write_store->PutTrusted(ctx, stored, opts, false);
    if (!put) {
      Report(put.error());
      return;
    }
    if (*put) return;
    write_pool->Enqueue([this, stored = std::move(stored), opts = std::move(opts)]() mutable {
      auto put = write_store->PutTrusted(ctx, stored, opts, true);
      if (!put) Report(put.error());
    });
    return;
  }
  auto put = write_store->PutTrusted(ctx, stored, opts, true);
  if (!put) Report(put.error());
}

// Encodes, hashes and writes one dirty node and gives its new ref to its parents.
Error Commit::Encode(Node& n) {
  if (n.blk && !n.moved) {
    if (Error err = OwnBlock(n)) return err;
    if (auto* hook = As<BlockWithPreWriteHook>(n.blk.get())) {
      if (Error err = hook->BlockPreWriteHook()) return err;
    }
    if (n.pre_write) {
      if (Error err = n.pre_write(*n.blk)) return err;
    }
    RefPtr next;
    if (!n.is_sub_block) {
      auto* b = As<Block>(n.blk.get());
      if (!b) return ErrNotBlock;
      auto enc = b->MarshalVT();
      if (!enc) return enc.error();
      encoded.fetch_add(1, std::memory_order_relaxed);
      std::vector<proto::runtime::Owned<BlockRef>> refs;
      if (!enc->empty()) {
        std::string stored;
        if (const auto& xfrm = tx.GetTransformer()) {
          auto t = xfrm->EncodeBlock(*enc);
          if (!t) return t.error();
          stored = std::move(*t);
        } else {
          stored = std::move(*enc);
        }
        auto h = net::hash::Sum(hash_type, stored);
        if (!h) return h.error();
        auto ref = std::make_shared<BlockRef>();
        ref->hash = std::move(*h);
        auto extracted = ExtractBlockRefs(n.blk.get());
        if (!extracted) return extracted.error();
        refs = CloneBlockRefs(*extracted);
        if (!n.base || !EqualsRef(&n.base->ref, ref.get())) {
          if (!write_store) return ErrNoStore;
          PutOpts opts = tx.put_opts_;
          opts.hash_type = hash_type;
          opts.force_block_ref = *ref;
          opts.refs = tx.replacements_ ? refs : std::move(refs);
          opts.refs_known = true;
          Write(std::move(stored), std::move(opts));
        }
        next = std::move(ref);
      }
      if (tx.replacements_) {
        PageBasePtr fresh;
        if (next) {
          auto base = std::make_shared<PageBase>();
          base->ref = *next;
          base->refs = std::move(refs);
          fresh = std::move(base);
        }
        tx.replacements_->recordWrite(n.base.get(), fresh.get());
        n.base = std::move(fresh);
      }
    }
    n.ref = std::move(next);
  }
  n.dirty = false;
  n.moved = false;
  if (release) {
    n.ref_handles.clear();
    n.pre_write = nullptr;
  }
  std::lock_guard lock(apply_mu);
  for (size_t i = 0; i < n.parents.size(); ++i) {
    LinkPtr l = n.parents[i].lock();
    if (!l) continue;
    NodePtr parent = l->src.lock();
    if (!parent) continue;
    if (Error err = OwnBlock(*parent)) return err;
    if (n.is_sub_block) {
      auto sub = AsShared<SubBlock>(n.blk);
      if (!sub) return ErrNotSubBlock;
      if (auto* ws = As<BlockWithSubBlocks>(parent->blk.get())) {
        if (Error err = ws->ApplySubBlock(l->id, sub)) return err;
      }
    } else {
      if (release) {
        n.blk = nullptr;
        n.shared = false;
      }
      if (auto* wr = As<BlockWithRefs>(parent->blk.get())) {
        if (Error err = wr->ApplyBlockRef(l->id, n.ref.get())) return err;
      }
    }
    if (release) {
      auto it = parent->ref_handles.find(l->id);
      if (it != parent->ref_handles.end() && it->second == l) parent->ref_handles.erase(it);
    }
  }
  return nullptr;
}

void Transaction::SetBufferedStoreSettings(const BufferedStoreSettings* settings) {
  std::lock_guard lock(mtx_);
  if (settings) {
    buffered_settings_ = *settings;
  } else {
    buffered_settings_.reset();
  }
}

void Transaction::RecordReplacements(ReplacementLogPtr log) {
  std::lock_guard lock(mtx_);
  replacements_ = std::move(log);
}

ReplacementLogPtr Transaction::GetReplacementLog() {
  std::lock_guard lock(mtx_);
  return replacements_;
}

BufferedStorePtr Transaction::StageWrites(const Context& ctx, StorePtr store) {
  if (!store) return nullptr;
  if (BufferedStorePtr cur = staged_store_.load()) return cur;
  BufferedStoreSettings settings;
  bool have_settings = false;
  {
    std::lock_guard lock(mtx_);
    if (buffered_settings_) {
      settings = *buffered_settings_;
      have_settings = true;
    }
  }
  BufferedStorePtr made =
      NewBufferedStoreWithSettings(ctx, std::move(store), have_settings ? &settings : nullptr);
  BufferedStorePtr expected;
  if (staged_store_.compare_exchange_strong(expected, made)) return made;
  return expected;
}

TxPtr Transaction::cloneDetached(NodePtr root, bool keep_read_only) const {
  TxPtr t(new Transaction());
  t->store_ = store_;
  t->xfrm_ = xfrm_;
  t->put_opts_ = put_opts_.CloneVT();
  t->decoded_blocks_.store(decoded_blocks_.load());
  t->root_ = std::move(root);
  if (keep_read_only && IsReadOnly()) t->SetReadOnly();
  return t;
}

Transaction::WriteResult Transaction::WriteAtRoot(const Context& ctx, bool release,
                                                  const Cursor* at) {
  if (IsReadOnly()) return {nullptr, {}, kvtx::ErrReadOnly()};
  bool given = at && *at;
  if (given && at->t_.get() != this) return {nullptr, {}, ErrCursorTransactionMismatch};

  WriteResult out;
  BufferedStorePtr write_store;
  bool deferred = false;
  {
    std::lock_guard lock(mtx_);
    NodePtr pos = given ? at->pos_ : root_;
    out.cursor = given ? *at : Cursor(shared_from_this(), nullptr, pos);

    auto run = [&]() -> Error {
      if (!dirty_) {
        out.ref = pos->ref;
        return nullptr;
      }

      // The write store: the write buffer; else a buffer over the store (the staged one when it
      // is over this very store), drained at the end; else the store itself when it buffers.
      BufferedStorePtr staged = staged_store_.load();
      bool drain_at_end = false;
      auto* store_buf = As<BufferedStore>(store_.get());
      if (write_buffer_) {
        write_store = write_buffer_;
      } else if (!store_buf || buffered_settings_) {
        if (staged && staged->Inner() == store_) {
          write_store = staged;
          drain_at_end = true;
        } else if (store_) {
          write_store = NewBufferedStoreWithSettings(
              ctx, store_, buffered_settings_ ? &*buffered_settings_ : nullptr);
          drain_at_end = true;
        }
      } else {
        write_store = std::static_pointer_cast<BufferedStore>(store_);
      }
      if (staged && staged != write_store) {
        if (Error err = staged->DrainAll(ctx)) return err;
        staged_store_.compare_exchange_strong(staged, nullptr);
      }
      if (write_store) {
        deferred = true;
        write_store->BeginDeferFlush();
      }

      auto [cctx, cancel] = context::WithCancel(ctx);
      Commit c(*this, cctx, cancel, release, put_opts_.hash_type, write_store, ++commit_gen_);
      c.MarkReachable(pos);
      c.AddAliasWaits();
      c.ResolveWaits();
      auto order = c.Order(pos.get());
      if (!order) {
        cancel();
        return order.error();
      }

      // Every job and write of this commit has finished before the commit returns.
      auto settle = [&] {
        cancel();
        if (c.write_pool) c.write_pool->WaitIdle(context::Background());
      };
      bool pooled = c.slots.size() > 1;
      // The write store drains one batch at a time, so one writer serves it; only writes that
      // each wait for durability gain from running side by side.
      if (pooled) c.write_pool.emplace(put_opts_.sync ? PoolLimit() : 1);
      c.Schedule(*order);
      c.helpers_left =
          pooled ? std::max(static_cast<int>(std::min<size_t>(PoolLimit(), c.jobs)) - 1, 0) : 0;
      {
        std::lock_guard lock(c.ready_mu);
        if (!c.ready.empty()) c.StartHelpersLocked(c.ready.size() - 1);
      }
      c.RunWorker(false);
      {
        std::unique_lock lock(c.ready_mu);
        c.ready_cv.wait(lock, [&] { return c.helpers_running == 0; });
      }
      if (c.write_pool) c.write_pool->WaitIdle(context::Background());

      if (drain_at_end) {
        if (Error err = write_store->DrainAll(ctx)) {
          settle();
          return err;
        }
        if (write_store == staged) {
          BufferedStorePtr expected = staged;
          staged_store_.compare_exchange_strong(expected, nullptr);
        }
      }
      if (auto err = c.errs.TryRecv()) {
        settle();
        return *err;
      }
      if (cctx.IsDone()) {
        settle();
        return context::Canceled();
      }
      out.ref = pos->is_sub_block ? nullptr : pos->ref;
      settle();
      return nullptr;
    };
    out.err = run();
    if (out.err) out.ref = nullptr;
    if (release && !given) {
      dirty_ = false;
      root_->dirty = false;
      root_->ref_handles.clear();
    }
  }
  if (deferred) {
    Error err = write_store->EndDeferFlush(ctx);
    if (err && !out.err) out.err = err;
  }
  return out;
}

}  // namespace db::block
