// The commit: every dirty node below a position is encoded, transformed, hashed and written,
// children first, and its new reference is applied into its parents.
//
// Encoding runs in a pool of workers, one job per dirty node, started children first; a job
// first waits for the nodes it depends on (its dirty children, through clean nodes the nearest
// dirty ones below them, and nodes whose objects sit inline in its block). Writes go to a second
// pool, so slow writes hold no encode slot. A graph of one node runs in the calling task.
#include <algorithm>
#include <deque>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/chan/chan.h"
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
    std::vector<uint32_t> waits;  // dirty slots to wait for, each once
    std::atomic<bool> done{false};
    uint8_t state = 0;         // ordering: 0 not visited, 1 being visited, 2 ordered
    bool waits_known = false;  // clean slots: waits computed
    uint32_t seen_by = 0;      // dedupes waits: the slot + 1 whose list holds this one
  };

  Commit(Transaction& t, Context c, bool rel, HashType ht, BufferedStorePtr ws, uint64_t g)
      : tx(t), ctx(std::move(c)), release(rel), hash_type(ht), write_store(std::move(ws)), gen(g) {}

  Transaction& tx;
  Context ctx;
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

  // Wake-ups of workers that wait for another node.
  util::broadcast::Broadcast wake;
  std::atomic<int> sleepers{0};

  Slot& SlotOf(Node* n) { return slots[n->commit_slot]; }
  bool Reached(Node* n) const { return n->commit_gen == gen; }

  void Report(Error err) { errs.TrySend(std::move(err)); }

  void MarkReachable(const NodePtr& pos);
  void AddAliasWaits();
  void ResolveWaits();
  const std::vector<uint32_t>& CleanWaits(uint32_t i);
  Result<std::vector<uint32_t>> Order(Node* pos);
  bool WaitFor(Slot& s);
  void Finish(Slot& s);
  void Work(uint32_t i);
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
  std::vector<const Object*> stack{obj};
  while (!stack.empty()) {
    const Object* o = stack.back();
    stack.pop_back();
    if (const void* id = AliasIdentity(o)) {
      if (!seen.insert(id).second) continue;
    }
    auto* ws = dynamic_cast<const BlockWithSubBlocks*>(o);
    if (!ws) continue;
    for (const auto& [fid, sub] : ws->GetSubBlocks()) {
      if (!sub || sub->IsNil()) continue;
      visit(sub.get());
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
    if (!s.node->is_sub_block && dynamic_cast<const BlockWithSubBlocks*>(s.node->blk.get())) {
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

// Waits until s's worker has finished; false when the commit's context ended first.
bool Commit::WaitFor(Slot& s) {
  if (s.done.load(std::memory_order_acquire)) return true;
  bool held = base::wait::SpinUntil([&] { return s.done.load(std::memory_order_acquire); });
  if (held) return true;
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  bool ok = true;
  for (;;) {
    base::wait::WaitCh ch;
    bool done = false;
    wake.HoldLock([&](auto, auto wait_ch) {
      done = s.done.load(std::memory_order_seq_cst);
      if (!done) ch = wait_ch();
    });
    if (done) break;
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) {
      ok = s.done.load(std::memory_order_acquire);
      break;
    }
  }
  sleepers.fetch_sub(1, std::memory_order_seq_cst);
  return ok;
}

void Commit::Finish(Slot& s) {
  s.done.store(true, std::memory_order_seq_cst);
  if (sleepers.load(std::memory_order_seq_cst) > 0)
    wake.HoldLock([](auto broadcast, auto) { broadcast(); });
}

void Commit::Write(std::string stored, PutOpts opts) {
  writes.fetch_add(1, std::memory_order_relaxed);
  RecordWrite(ctx, static_cast<int64_t>(stored.size()));
  auto put = write_store->PutTrusted(ctx, std::move(stored), std::move(opts));
  if (!put) Report(put.error());
}

// Encodes, hashes and writes one dirty node and gives its new ref to its parents.
Error Commit::Encode(Node& n) {
  if (n.blk && !n.moved) {
    if (Error err = OwnBlock(n)) return err;
    if (auto* hook = dynamic_cast<BlockWithPreWriteHook*>(n.blk.get())) {
      if (Error err = hook->BlockPreWriteHook()) return err;
    }
    if (n.pre_write) {
      if (Error err = n.pre_write(*n.blk)) return err;
    }
    RefPtr next;
    if (!n.is_sub_block) {
      auto* b = dynamic_cast<Block*>(n.blk.get());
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
          if (write_pool) {
            write_pool->Enqueue(
                [this, stored = std::move(stored), opts = std::move(opts)]() mutable {
                  Write(std::move(stored), std::move(opts));
                });
          } else {
            Write(std::move(stored), std::move(opts));
          }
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
      auto sub = std::dynamic_pointer_cast<SubBlock>(n.blk);
      if (!sub) return ErrNotSubBlock;
      if (auto* ws = dynamic_cast<BlockWithSubBlocks*>(parent->blk.get())) {
        if (Error err = ws->ApplySubBlock(l->id, sub)) return err;
      }
    } else {
      if (release) {
        n.blk = nullptr;
        n.shared = false;
      }
      if (auto* wr = dynamic_cast<BlockWithRefs*>(parent->blk.get())) {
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

void Commit::Work(uint32_t i) {
  Slot& s = slots[i];
  for (uint32_t w : s.waits) {
    if (!WaitFor(slots[w])) {
      Report(context::Canceled());
      Finish(s);
      return;
    }
  }
  if (Error err = Encode(*s.node)) Report(std::move(err));
  Finish(s);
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
      auto* store_buf = dynamic_cast<BufferedStore*>(store_.get());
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
      Commit c(*this, cctx, release, put_opts_.hash_type, write_store, ++commit_gen_);
      c.MarkReachable(pos);
      c.AddAliasWaits();
      c.ResolveWaits();
      auto order = c.Order(pos.get());
      if (!order) {
        cancel();
        return order.error();
      }

      std::optional<util::conc::ConcurrentQueue> encode_pool;
      if (c.slots.size() > 1) {
        encode_pool.emplace(PoolLimit());
        c.write_pool.emplace(PoolLimit());
      }
      // Every worker and write of this commit has finished before the commit returns.
      auto settle = [&] {
        cancel();
        if (encode_pool) encode_pool->WaitIdle(context::Background());
        if (c.write_pool) c.write_pool->WaitIdle(context::Background());
      };

      if (encode_pool) {
        std::vector<util::conc::Job> jobs;
        jobs.reserve(order->size());
        for (uint32_t i : *order) {
          if (c.slots[i].node->dirty) jobs.emplace_back([&c, i] { c.Work(i); });
        }
        encode_pool->EnqueueJobs(jobs);
        Error err = encode_pool->WaitIdle(cctx, c.errs);
        if (!err) err = c.write_pool->WaitIdle(cctx, c.errs);
        if (err) {
          settle();
          return err;
        }
      } else {
        for (uint32_t i : *order) {
          if (c.slots[i].node->dirty) c.Work(i);
        }
      }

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
