#include "db/block/gc/gcstore.h"

#include <algorithm>
#include <set>

namespace db::block::gc {

namespace errors = base::errors;
using proto::runtime::Owned;

namespace {

bool Usable(const BlockRef* ref) { return !GetEmpty(ref); }

// Drops every edge equal to an earlier one; first occurrences keep their places.
void Normalize(std::vector<RefEdge>& edges) {
  std::set<std::tuple<std::string_view, std::string_view, bool>> seen;
  std::vector<RefEdge> out;
  out.reserve(edges.size());
  for (auto& e : edges) {
    if (seen.emplace(e.Subject, e.Object, e.Uncounted).second) out.push_back(e);
  }
  edges = std::move(out);
}

}  // namespace

const std::string& GCStoreOps::FlushParent() const {
  static const std::string unref(kUnreferenced);
  return parent_.empty() ? unref : parent_;
}

void GCStoreOps::BufferRefEdgesLocked(const std::string& x, std::span<const Owned<BlockRef>> refs,
                                      bool ununref) {
  for (const auto& t : refs) {
    if (!Usable(t.get())) continue;
    std::string tn = BlockIRI(t.get());
    pending_refs_.push_back({x, tn});
    if (ununref) pending_ununref_.push_back(std::move(tn));
  }
}

void GCStoreOps::BufferPutLocked(const BlockRef& ref, const std::string& x, bool existed,
                                 std::string_view data, std::span<const Owned<BlockRef>> refs,
                                 bool known) {
  if (!existed) {
    pending_unref_.push_back(x);
    pending_releases_.erase(x);
    BufferRefEdgesLocked(x, refs, true);
    return;
  }
  PendingExisted kept{CloneRef(ref), std::string(data), {}, known};
  for (const auto& t : refs) {
    if (t) kept.refs.push_back(CloneRef(*t));
  }
  pending_existed_.push_back(std::move(kept));
  if (known) {
    pending_staged_.push_back(x);
    BufferRefEdgesLocked(x, refs, false);
  } else if (!refs.empty()) {
    PendingReput r{CloneRef(ref), {}};
    for (const auto& t : refs) {
      if (t) r.targets.push_back(CloneRef(*t));
    }
    pending_reputs_.push_back(std::move(r));
  }
  if (!parent_.empty()) {
    pending_takes_.push_back(x);
    pending_releases_.erase(x);
    for (const auto& t : refs) {
      if (Usable(t.get())) pending_ununref_.push_back(BlockIRI(t.get()));
    }
  }
}

Result<PutResult> GCStoreOps::PutBlock(const Context& ctx, std::string_view data,
                                       const PutOpts* opts) {
  PutOpts scratch;
  auto [o, had_sync] = PutOptsWithoutSync(opts, scratch);
  auto put = store_->PutBlock(ctx, data, o);
  if (!put) return put;
  if (Usable(&put->ref)) {
    std::string x = BlockIRI(&put->ref);
    std::lock_guard lk(mu_);
    static const std::vector<Owned<BlockRef>> kNone;
    const auto& refs = o ? o->refs : kNone;
    bool known = o && o->refs_known;
    if (o && o->cache_fill) {
      if (!put->existed || known) {
        pending_staged_.push_back(x);
        BufferRefEdgesLocked(x, refs, false);
      }
    } else {
      BufferPutLocked(put->ref, x, put->existed, data, refs, known);
    }
  }
  if (had_sync) {
    auto s = store_->Sync(ctx);
    if (!s) return errors::Fail(s.error());
  }
  return put;
}

Result<std::vector<bool>> GCStoreOps::PutBlockBatch(const Context& ctx,
                                                    std::span<const PutBatchEntry> entries) {
  std::vector<PutBatchEntry> inner;
  for (const auto& e : entries) {
    if (!e.Tombstone) inner.push_back(e);
  }
  auto res = store_->PutBlockBatch(ctx, inner);
  if (!res) return res;
  std::vector<bool> out;
  out.reserve(entries.size());
  std::lock_guard lk(mu_);
  size_t j = 0;
  for (const auto& e : entries) {
    if (e.Tombstone) {
      out.push_back(false);
      if (!parent_.empty() && Usable(&e.Ref)) pending_releases_.insert(BlockIRI(&e.Ref));
      continue;
    }
    bool existed = j < res->size() && (*res)[j];
    ++j;
    out.push_back(existed);
    if (Usable(&e.Ref)) {
      BufferPutLocked(e.Ref, BlockIRI(&e.Ref), existed, e.Data, e.Refs, e.RefsKnown);
    }
  }
  return out;
}

Error GCStoreOps::RmBlock(const Context& ctx, const BlockRef& ref) {
  if (Error e = ctx.Err()) return e;
  std::string x = BlockIRI(&ref);
  if (!x.empty() && !parent_.empty()) {
    std::lock_guard lk(mu_);
    pending_releases_.insert(std::move(x));
  }
  return nullptr;
}

Result<ReadOperation> GCStoreOps::BeginReadOperation(const Context& ctx) {
  auto op = store_->BeginReadOperation(ctx);
  if (!op) return op;
  auto view = std::make_shared<GCStoreOps>(op->store, graph_, parent_, flush_task_);
  view->defer_flush_.store(defer_flush_.load());
  return ReadOperation{std::move(view), std::move(op->release)};
}

Result<BlockEdges> GCStoreOps::ReadBlockEdges(const Context& ctx, const std::string& x) {
  if (auto* reader = dynamic_cast<BlockEdgeReader*>(graph_.get())) {
    return reader->GetBlockEdges(ctx, x);
  }
  auto out = graph_->GetOutgoingRefs(ctx, x);
  if (!out) return errors::Fail(out.error());
  return BlockEdges{std::move(*out), false};
}

bool GCStoreOps::HasBufferedBlockEdges(const std::string& x) {
  std::lock_guard lk(mu_);
  if (std::find(pending_unref_.begin(), pending_unref_.end(), x) != pending_unref_.end()) {
    return true;
  }
  if (std::find(pending_staged_.begin(), pending_staged_.end(), x) != pending_staged_.end()) {
    return true;
  }
  for (const auto& r : pending_refs_) {
    if (r.source == x || r.target == x) return true;
  }
  for (const auto& e : pending_adds_) {
    if (e.Subject == x || e.Object == x) return true;
  }
  return false;
}

std::vector<Owned<BlockRef>> GCStoreOps::WithBufferedBlockRefs(const std::string& x,
                                                               std::vector<std::string> names) {
  {
    std::lock_guard lk(mu_);
    for (const auto& r : pending_refs_) {
      if (r.source == x) names.push_back(r.target);
    }
    for (const auto& e : pending_adds_) {
      if (e.Subject == x) names.push_back(e.Object);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<Owned<BlockRef>> out;
  for (const auto& n : names) {
    if (auto r = ParseBlockIRI(n)) out.emplace_back(std::move(*r));
  }
  return out;
}

Result<std::optional<StoredBlock>> GCStoreOps::GetBlockEdges(const Context& ctx,
                                                             const BlockRef& ref,
                                                             std::string data) {
  std::string x = BlockIRI(&ref);
  auto edges = ReadBlockEdges(ctx, x);
  if (!edges) return errors::Fail(edges.error());
  bool reader = dynamic_cast<BlockEdgeReader*>(graph_.get()) != nullptr;
  auto refs = WithBufferedBlockRefs(x, std::move(edges->targets));
  if (refs.empty()) {
    std::lock_guard lk(mu_);
    for (const auto& r : pending_reputs_) {
      if (EqualsRef(&r.ref, &ref)) {
        for (const auto& t : r.targets) refs.emplace_back(CloneRef(t));
        break;
      }
    }
  }
  bool known = !refs.empty() || edges->known || HasBufferedBlockEdges(x);
  if (!known && !reader) {
    auto in = graph_->GetIncomingRefs(ctx, x);
    if (!in) return errors::Fail(in.error());
    known = std::find(in->begin(), in->end(), kUnreferenced) != in->end();
  }
  StoredBlock sb;
  sb.Data = std::move(data);
  sb.Refs = std::move(refs);
  sb.RefsKnown = known;
  return std::optional<StoredBlock>(std::move(sb));
}

Result<std::optional<StoredBlock>> GCStoreOps::GetStoredBlock(const Context& ctx,
                                                              const BlockRef& ref) {
  auto got = store_->GetStoredBlock(ctx, ref);
  if (!got || !*got || (*got)->RefsKnown) return got;
  auto first = GetBlockEdges(ctx, ref, (*got)->Data);
  if (!first || ((*first) && (*first)->RefsKnown)) return first;
  auto lock = flush_mu_.Lock(ctx);
  if (!lock) return errors::Fail(lock.error());
  auto second = GetBlockEdges(ctx, ref, (*got)->Data);
  (*lock)();
  return second;
}

void GCStoreOps::BeginDeferFlush() {
  defer_flush_.fetch_add(1);
  if (auto* d = dynamic_cast<DeferFlusher*>(store_.get())) d->BeginDeferFlush();
}

Error GCStoreOps::EndDeferFlush(const Context& ctx) {
  int64_t cur = defer_flush_.load();
  do {
    if (cur <= 0) return errors::New("block gc: EndDeferFlush called more than BeginDeferFlush");
  } while (!defer_flush_.compare_exchange_weak(cur, cur - 1));
  Error inner;
  if (auto* d = dynamic_cast<DeferFlusher*>(store_.get())) inner = d->EndDeferFlush(ctx);
  if (cur == 1) {
    if (Error e = FlushPending(ctx)) return e;
  }
  return inner;
}

Error GCStoreOps::RecordLostEdges(const Context& ctx) {
  std::vector<PendingReput> reputs;
  {
    std::lock_guard lk(mu_);
    reputs = pending_reputs_;
  }
  for (const auto& r : reputs) {
    std::string x = BlockIRI(&r.ref);
    auto out = graph_->GetOutgoingRefs(ctx, x);
    if (!out) return out.error();
    auto merged = WithBufferedBlockRefs(x, std::move(*out));
    if (!merged.empty()) continue;
    std::vector<Owned<BlockRef>> targets;
    for (const auto& t : r.targets) targets.emplace_back(CloneRef(t));
    std::lock_guard lk(mu_);
    BufferRefEdgesLocked(x, targets, true);
  }
  std::lock_guard lk(mu_);
  pending_reputs_.erase(pending_reputs_.begin(),
                        pending_reputs_.begin() + static_cast<ptrdiff_t>(reputs.size()));
  return nullptr;
}

void GCStoreOps::RebufferEdges(std::vector<RefEdge> adds, std::vector<RefEdge> removes) {
  if (adds.empty() && removes.empty()) return;
  std::lock_guard lk(mu_);
  adds.insert(adds.end(), pending_adds_.begin(), pending_adds_.end());
  removes.insert(removes.end(), pending_removes_.begin(), pending_removes_.end());
  pending_adds_ = std::move(adds);
  pending_removes_ = std::move(removes);
}

Error GCStoreOps::FlushRefEdges(const Context& ctx, std::vector<RefEdge> adds,
                                std::vector<RefEdge> removes) {
  Error err = graph_->ApplyRefBatch(ctx, adds, removes);
  if (!err) return nullptr;
  BatchRemainder rem = RefBatchRemainder(err);
  if (rem.ok) {
    RebufferEdges(std::move(rem.adds), std::move(rem.removes));
  } else {
    RebufferEdges(std::move(adds), std::move(removes));
  }
  if (Error c = ctx.Err()) return c;
  return errors::Wrap(err, "flush ref batch");
}

void GCStoreOps::RebufferExisted(std::vector<PendingExisted> existed) {
  if (existed.empty()) return;
  std::lock_guard lk(mu_);
  for (auto& e : pending_existed_) existed.push_back(std::move(e));
  pending_existed_ = std::move(existed);
}

Result<size_t> GCStoreOps::ReputSwept(const Context& ctx, Flushed flushed) {
  auto& existed = flushed.existed;
  std::vector<BlockRef> refs;
  refs.reserve(existed.size());
  for (const auto& e : existed) refs.push_back(CloneRef(e.ref));
  auto stored = store_->GetBlockExistsBatch(ctx, refs);
  if (!stored) {
    RebufferExisted(std::move(existed));
    return errors::Fail(stored.error());
  }
  size_t put = 0;
  for (size_t i = 0; i < existed.size(); ++i) {
    if (i < stored->size() && (*stored)[i]) continue;
    // Swept between the put and the flush: the claim is recorded now, so a later pass keeps the
    // block; put it back (children come first, in the order of the original puts).
    auto& e = existed[i];
    PutOpts opts;
    opts.force_block_ref = CloneRef(e.ref);
    for (const auto& t : e.refs) opts.refs.emplace_back(CloneRef(t));
    opts.refs_known = e.known;
    auto again = store_->PutBlock(ctx, e.data, &opts);
    if (!again) {
      RebufferExisted(std::vector<PendingExisted>(std::make_move_iterator(existed.begin() + i),
                                                  std::make_move_iterator(existed.end())));
      return errors::Fail(again.error());
    }
    ++put;
    std::string x = BlockIRI(&again->ref);
    std::lock_guard lk(mu_);
    BufferPutLocked(again->ref, x, again->existed, e.data, opts.refs, e.known);
    // A block that another put of the flush refers to keeps no claim of the parent.
    if (!parent_.empty() && flushed.ununref.contains(x)) pending_ununref_.push_back(x);
  }
  return put;
}

Error GCStoreOps::FlushPending(const Context& ctx) {
  auto lock = flush_mu_.Lock(ctx);
  if (!lock) return lock.error();
  struct Unlock {
    util::csync::Release& r;
    ~Unlock() { r(); }
  } unlock{*lock};
  if (defer_flush_.load() > 0) return nullptr;
  // A round that puts swept blocks back flushes their records in the next one.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    auto flushed = FlushOnce(ctx);
    if (!flushed) return flushed.error();
    if (flushed->existed.empty()) return nullptr;
    auto put = ReputSwept(ctx, std::move(*flushed));
    if (!put) return put.error();
    if (*put == 0) return nullptr;
  }
  return errors::New("block gc: blocks put again after a sweep kept going missing");
}

Result<GCStoreOps::Flushed> GCStoreOps::FlushOnce(const Context& ctx) {
  Flushed out;
  auto& existed = out.existed;
  if (Error e = RecordLostEdges(ctx)) return errors::Fail(e);
  std::vector<RefEdge> adds, removes;
  {
    std::lock_guard lk(mu_);
    adds.swap(pending_adds_);
    removes.swap(pending_removes_);
  }
  if (!adds.empty() || !removes.empty()) {
    if (Error e = FlushRefEdges(ctx, std::move(adds), std::move(removes))) return errors::Fail(e);
  }
  std::unordered_set<std::string> releases;
  std::vector<std::string> unref, takes, staged, ununref;
  std::vector<PendingRef> refs;
  {
    std::lock_guard lk(mu_);
    releases.swap(pending_releases_);
    unref.swap(pending_unref_);
    takes.swap(pending_takes_);
    staged.swap(pending_staged_);
    refs.swap(pending_refs_);
    ununref.swap(pending_ununref_);
    existed.swap(pending_existed_);
  }
  if (releases.empty() && unref.empty() && takes.empty() && staged.empty() && refs.empty() &&
      ununref.empty()) {
    return out;
  }
  out.ununref.insert(ununref.begin(), ununref.end());
  const std::string& p = FlushParent();
  const std::string un(kUnreferenced);
  std::vector<RefEdge> add_edges, rm_edges;
  add_edges.reserve(releases.size() + takes.size() + 2 * unref.size() + staged.size() +
                    refs.size());
  rm_edges.reserve(releases.size() + ununref.size());
  for (const auto& x : unref) {
    add_edges.push_back({p, x, true});
    if (p != un) add_edges.push_back({un, x, false});
  }
  for (const auto& x : takes) add_edges.push_back({p, x, true});
  for (const auto& x : staged) add_edges.push_back({un, x, false});
  for (const auto& r : refs) add_edges.push_back({r.source, r.target, false});
  for (const auto& t : ununref) rm_edges.push_back({p, t, true});
  for (const auto& x : releases) {
    add_edges.push_back({p, x, false});
    rm_edges.push_back({p, x, false});
  }
  Normalize(add_edges);
  Normalize(rm_edges);
  if (add_edges.empty() && rm_edges.empty()) return out;
  if (Error e = FlushRefEdges(ctx, std::move(add_edges), std::move(rm_edges))) {
    // The claims wait in the rebuffered remainder; so do the checks of their blocks.
    RebufferExisted(std::move(existed));
    return errors::Fail(e);
  }
  return out;
}

Error GCStoreOps::AddGCRef(const Context& ctx, const std::string& subject,
                           const std::string& object) {
  RefEdge add{subject, object, false};
  RefEdge rm{std::string(kUnreferenced), object, false};
  return graph_->ApplyRefBatch(ctx, {&add, 1}, {&rm, 1});
}

Error GCStoreOps::RemoveGCRef(const Context& ctx, const std::string& subject,
                              const std::string& object) {
  RefEdge rm{subject, object, false};
  Error err = graph_->ApplyRefBatch(ctx, {}, {&rm, 1});
  if (!err) return nullptr;
  if (Error c = ctx.Err()) return c;
  return errors::Wrap(err, "remove gc ref");
}

std::pair<std::vector<RefEdge>, std::vector<RefEdge>> PutBatchRefEdges(
    const std::string& parent, std::span<const PutBatchEntry> entries) {
  std::vector<RefEdge> adds, removes;
  for (const auto& e : entries) {
    if (!Usable(&e.Ref)) continue;
    std::string b = BlockIRI(&e.Ref);
    if (e.Tombstone) {
      removes.push_back({parent, b, false});
      continue;
    }
    adds.push_back({parent, b, false});
    adds.push_back({std::string(kUnreferenced), b, false});
    for (const auto& t : e.Refs) {
      if (!Usable(t.get())) continue;
      std::string tn = BlockIRI(t.get());
      adds.push_back({b, tn, false});
      removes.push_back({parent, tn, false});
    }
  }
  return {std::move(adds), std::move(removes)};
}

Error RefGraph::PrefetchPutBatch(const Context& ctx, const std::string& parent,
                                 std::span<const PutBatchEntry> entries) {
  auto [adds, removes] = PutBatchRefEdges(parent, entries);
  if (adds.empty() && removes.empty()) return nullptr;
  adds.push_back({std::string(kGCRoot), parent, false});
  return Transaction(ctx, false, [&](const Context& c, kvtx::Tx& tx) -> Error {
    std::vector<std::string> keys{"p", "g", "w"};
    if (Error e = kvtx::Prefetch(c, tx, keys)) return e;
    return PrefetchRefBatchTx(c, tx, adds, removes);
  });
}

}  // namespace db::block::gc
