#include "db/world/block/worldstate.h"

#include <algorithm>

#include "db/block/quad/quad.pb.h"
#include "db/bucket/objectref.h"
#include "db/kvtx/block/okra/okra.h"
#include "db/kvtx/txstore.h"
#include "db/world/access.h"
#include "db/world/batch.h"
#include "db/world/cayley.h"
#include "db/world/change.h"
#include "db/world/graph.h"
#include "db/world/path.h"
#include "db/world/types/types.h"
#include "net/peer/id.h"

namespace db::world::block {

namespace errors = base::errors;

namespace {

constexpr std::string_view kObjectPrefix = "o/";
std::string ObjectTreeKey(std::string_view key) { return std::string(kObjectPrefix) + std::string(key); }

const Error& ErrNoStorage() {
  static const Error e = errors::New("world storage not available");
  return e;
}

uint64_t LogSeqno(const WorldBlock& root) {
  return root.last_change ? root.last_change->rec.seqno : 0;
}

// Runs an operation's apply; a failure it raises becomes its error. The owner then discards the world state, so nothing of it stays.
template <class F>
OpOutcome GuardedApply(F&& fn) {
  try {
    return fn();
  } catch (...) {
    return {false, RaisedOperationError(std::current_exception(), "apply operation paniced")};
  }
}

// Filters as quad-store quads: no term required, an empty term matches anything.
Result<std::vector<CayleyQuad>> StoreFilters(const std::vector<GraphQuad>& filters) {
  std::vector<CayleyQuad> out;
  out.reserve(filters.size());
  for (const auto& f : filters) {
    auto c = GraphQuadToCayleyQuad(&f, false);
    if (c.err) return errors::Fail(c.err);
    out.push_back(std::move(c.quad));
  }
  return out;
}

std::vector<std::vector<GraphQuad>> WorldQuadLists(
    const std::vector<std::vector<CayleyQuad>>& lists) {
  std::vector<std::vector<GraphQuad>> out;
  out.reserve(lists.size());
  for (const auto& list : lists) {
    std::vector<GraphQuad> qs;
    qs.reserve(list.size());
    for (const auto& q : list) qs.push_back(CayleyQuadToGraphQuad(q));
    out.push_back(std::move(qs));
  }
  return out;
}

bool QuadExistsError(const Error& e) { return errors::Is(e, quadstore::ErrQuadExists()); }
bool QuadMissingError(const Error& e) { return errors::Is(e, quadstore::ErrQuadNotExist()); }

}  // namespace

Result<std::vector<quadstore::QuadIndex>> QuadIndexes(const GraphSettings* settings) {
  std::vector<quadstore::QuadIndex> out;
  if (!settings) return out;
  for (const auto& d : settings->indexes) {
    quadstore::QuadIndex idx;
    if (d) {
      for (uint32_t dir : d->dirs) {
        if (dir > 4) return errors::Fail(errors::Errorf("graph settings: invalid direction {}", dir));
        idx.dirs.push_back(static_cast<QuadDir>(dir));
      }
      idx.unique = d->unique;
      if (d->state < 0 || d->state > 2) {
        return errors::Fail(errors::Errorf("graph settings: invalid index state {}",
                                           static_cast<int>(d->state)));
      }
      idx.state = static_cast<quadstore::IndexState>(d->state);
    }
    out.push_back(std::move(idx));
  }
  return out;
}

Result<quadstore::Options> GraphOptions(const GraphSettings* settings) {
  auto idx = QuadIndexes(settings);
  if (!idx) return errors::Fail(idx.error());
  quadstore::Options o;
  if (idx->empty()) {
    o.assume_default_idx = true;
  } else {
    o.trust_quad_indexes = std::move(*idx);
  }
  return o;
}

// ---- object states ----

class ObjectStateImpl final : public ObjectState, public ObjectModSeqnoReader {
 public:
  ObjectStateImpl(std::shared_ptr<WorldState> w, bk::Cursor c, std::string key)
      : w_(std::move(w)), bcs_(std::move(c)), key_(std::move(key)) {}

  std::string GetKey() const override { return key_; }

  Result<bk::Cursor> GetCursor(const Context& ctx) {
    if (w_->write_ && w_->MerkleObjects()) {
      auto c = w_->obj_tree_->GetCursorAtKey(ctx, ObjectTreeKey(key_));
      if (!c) return errors::Fail(c.error());
      if (!*c) return errors::Fail(ErrObjectNotFound());
      return **c;
    }
    return bcs_;
  }

  Result<std::shared_ptr<ObjectBlock>> GetRoot(const Context& ctx) {
    auto c = GetCursor(ctx);
    if (!c) return errors::Fail(c.error());
    return DecodeRecord(ctx, *c);
  }

  static Result<std::shared_ptr<ObjectBlock>> DecodeRecord(const Context& ctx, const bk::Cursor& c) {
    auto obj = c.Unmarshal(ctx, NewObjectBlock());
    if (!obj) return errors::Fail(obj.error());
    if (!*obj) return std::shared_ptr<ObjectBlock>();
    auto rec = std::dynamic_pointer_cast<ObjectBlock>(*obj);
    if (!rec) return errors::Fail(bk::ErrUnexpectedType);
    return rec;
  }

  Result<RootRefRev> GetRootRef(const Context& ctx) override {
    auto r = GetRoot(ctx);
    if (!r) return errors::Fail(r.error());
    if (!*r) return RootRefRev{};
    return RootRefRev{w_->ExternalRef((*r)->rec.root_ref.get()), (*r)->rec.rev};
  }

  Result<uint64_t> GetModSeqno(const Context& ctx) override {
    auto r = GetRoot(ctx);
    if (!r) return errors::Fail(r.error());
    return *r ? (*r)->rec.mod_seqno : 0;
  }

  Error SetRoot(const Context& ctx, ObjectRecord rec) {
    auto c = GetCursor(ctx);
    if (!c) return c.error();
    c->SetBlock(std::make_shared<ObjectBlock>(std::move(rec)), true);
    bcs_ = *c;
    w_->NoteModObject(key_, *c);
    if (w_->MerkleObjects()) {
      return w_->obj_tree_->SetCursorAtKey(ctx, ObjectTreeKey(key_),
                                           std::make_shared<bk::Cursor>(*c), false);
    }
    return nullptr;
  }

  Result<uint64_t> SetRootRef(const Context& ctx, const ObjectRef& ref) override {
    if (Error e = bucket::Validate(&ref)) return errors::Fail(e);
    ObjectRef local = w_->LocalRef(&ref);
    auto r = GetRoot(ctx);
    if (!r) return errors::Fail(r.error());
    ObjectRecord prev = *r ? (*r)->rec : ObjectRecord();
    if (bucket::EqualsRef(prev.root_ref.get(), &local)) return prev.rev;
    ObjectRecord next = prev;
    next.root_ref = local;
    next.rev = prev.rev + 1;
    if (Error e = SetRoot(ctx, next)) return errors::Fail(e);
    WorldChange ch;
    ch.change_type = WorldChange_OBJECT_SET;
    ch.key = key_;
    auto q = w_->QueueWorldChange(ctx, std::move(ch));
    if (!q) return errors::Fail(q.error());
    if (*q) {
      (*q)->SetRef(5, bcs_);
      bk::Cursor old = bcs_.Detach(false);
      old.ClearAllRefs();
      old.SetBlock(std::make_shared<ObjectBlock>(std::move(prev)), true);
      (*q)->SetRef(6, old);
    }
    return next.rev;
  }

  Result<uint64_t> IncrementRevBy(const Context& ctx, uint64_t by, bool queue) {
    if (Error e = ctx.Err()) return errors::Fail(e);
    auto r = GetRoot(ctx);
    if (!r) return errors::Fail(r.error());
    ObjectRecord next = *r ? (*r)->rec : ObjectRecord();
    next.rev += by;
    if (queue) {
      WorldChange ch;
      ch.change_type = WorldChange_OBJECT_INC_REV;
      ch.key = key_;
      ch.object_rev = next.rev;
      auto q = w_->QueueWorldChange(ctx, std::move(ch));
      if (!q) return errors::Fail(q.error());
    }
    const uint64_t rev = next.rev;
    if (Error e = SetRoot(ctx, std::move(next))) return errors::Fail(e);
    return rev;
  }

  Result<uint64_t> IncrementRev(const Context& ctx) override { return IncrementRevBy(ctx, 1, true); }

  ApplyOutcome ApplyObjectOp(const Context& ctx, Operation& op, const PeerID& sender) override {
    if (auto* v = dynamic_cast<ValidatedOperation*>(&op)) {
      if (Error e = v->Validate()) return {0, false, e};
    }
    auto [cctx, cancel] = base::context::WithCancel(ctx);
    OpOutcome out =
        GuardedApply([&] { return world::ApplyWorldObjectOp(cctx, w_->le_, op, *this, sender); });
    cancel(nullptr);
    if (out.err) return {0, out.system, out.err};
    auto rr = GetRootRef(ctx);
    if (!rr) return {0, true, rr.error()};
    return {rr->rev, false, nullptr};
  }

  Result<uint64_t> WaitRev(const Context& ctx, uint64_t rev, bool ignore_missing) override {
    for (;;) {
      if (Error e = ctx.Err()) return errors::Fail(e);
      const uint64_t c = w_->GetChanges();
      auto rr = GetRootRef(ctx);
      if (!rr) {
        if (!(ignore_missing && errors::Is(rr.error(), ErrObjectNotFound()))) {
          return errors::Fail(rr.error());
        }
      } else if (rr->rev >= rev) {
        return rr->rev;
      }
      auto waited = w_->WaitChanges(ctx, c);
      if (!waited) return errors::Fail(waited.error());
    }
  }

  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    if (!ref || bucket::GetEmpty(ref)) {
      auto rr = GetRootRef(ctx);
      if (!rr) return rr.error();
      return w_->AccessWorldState(ctx, rr->ref.get(), fn);
    }
    return w_->AccessWorldState(ctx, ref, fn);
  }

 private:
  std::shared_ptr<WorldState> w_;
  bk::Cursor bcs_;
  std::string key_;
};

// ---- iterator ----

class ObjectIteratorImpl final : public ObjectIterator {
 public:
  ObjectIteratorImpl(kvtx::BlockTx& tree, const Context& ctx, std::string prefix, bool reversed)
      : prefix_(std::move(prefix)) {
    iter_ = tree.Iterate(ctx, ObjectTreeKey(prefix_), true, reversed);
  }
  void Close() override {
    if (iter_) iter_->Close();
    iter_.reset();
    err_ = base::context::Canceled();
  }
  Error Err() const override {
    if (err_) return err_;
    return iter_ ? iter_->Err() : base::context::Canceled();
  }
  std::string Key() const override {
    if (!iter_ || !iter_->Valid()) return {};
    std::string_view k = iter_->Key();
    if (k.size() < kObjectPrefix.size() + prefix_.size()) return {};
    return std::string(k.substr(kObjectPrefix.size()));
  }
  bool Next() override {
    if (!iter_ || err_) return false;
    return iter_->Next() && !err_ && !Key().empty();
  }
  Error Seek(std::string_view key) override {
    if (err_) return err_;
    if (!iter_) return base::context::Canceled();
    if (Error e = iter_->Seek(ObjectTreeKey(key))) {
      err_ = e;
      return e;
    }
    return nullptr;
  }
  bool Valid() const override { return !err_ && !Key().empty(); }

 private:
  std::string prefix_;
  kvtx::IteratorPtr iter_;
  Error err_;
};

// ---- construction and binding ----

WorldState::WorldState(WorldStateOptions o)
    : le_(std::move(o.le)),
      write_(o.write),
      store_(std::move(o.store)),
      lookup_(std::move(o.lookup)),
      storage_(std::move(o.storage)),
      local_bucket_id_(std::move(o.local_bucket_id)),
      transitions_(o.write ? std::move(o.transitions) : TransitionFn()) {}

void WorldState::ForfeitReplacements() {
  if (!btx_) return;
  if (auto log = btx_->GetReplacementLog()) log->Forfeit();
}

WorldState::~WorldState() {
  if (graph_.store) (void)graph_.Close();
}

Result<std::shared_ptr<WorldState>> WorldState::New(const Context& ctx, WorldStateOptions opts) {
  bk::TxPtr btx = opts.btx;
  bk::Cursor root = opts.root;
  std::shared_ptr<WorldState> w(new WorldState(std::move(opts)));
  if (Error e = w->SetBlockTransaction(ctx, std::move(btx), std::move(root))) {
    return errors::Fail(e);
  }
  return w;
}

Result<std::shared_ptr<WorldBlock>> WorldState::GetRoot(const Context& ctx) {
  auto obj = bcs_.Unmarshal(ctx, NewWorldBlock());
  if (!obj) return errors::Fail(obj.error());
  if (!*obj) return errors::Fail(bk::ErrNotFound);
  auto w = std::dynamic_pointer_cast<WorldBlock>(*obj);
  if (!w) return errors::Fail(bk::ErrUnexpectedType);
  return w;
}

bk::RefPtr WorldState::GetRootRef() const { return bcs_ ? bcs_.GetRef() : nullptr; }

bool WorldState::MerkleObjects() const {
  return dynamic_cast<kvtx::block::okra::Tx*>(obj_tree_.get()) != nullptr;
}

Error WorldState::SetBlockTransaction(const Context& ctx, bk::TxPtr btx, bk::Cursor root) {
  auto obj = root.Unmarshal(ctx, NewWorldBlock());
  if (!obj) return obj.error();
  auto w = std::dynamic_pointer_cast<WorldBlock>(*obj);
  if (!w) return bk::ErrUnexpectedType;
  // The object tree; with a Merkle search tree a writable state holds cursor writes until a
  // flush.
  auto objs = kvtx::block::BuildKvTransaction(ctx, root.FollowSubBlock(1), write_);
  if (!objs) return objs.error();
  if (auto* okra = dynamic_cast<kvtx::block::okra::Tx*>(objs->get());
      okra && write_ && HeldObjectWritesEnabled()) {
    okra->DeferCursorWrites();
  }
  // The graph tree under the quad store, with deferred operations for writable states.
  auto graph = kvtx::block::BuildKvTransaction(ctx, root.FollowSubBlock(2), write_);
  if (!graph) return graph.error();
  auto opts = GraphOptions(w->rec.graph_settings.get());
  if (!opts) {
    (*graph)->Discard();
    return opts.error();
  }
  std::shared_ptr<kvtx::deferred::Ops> ops;
  std::shared_ptr<kvtx::TxOps> served;
  kvtx::BlockTx* gtx = graph->get();
  if (auto* batch = dynamic_cast<kvtx::WriteBatchTxOps*>(gtx); batch && write_) {
    ops = std::make_shared<kvtx::deferred::Ops>(gtx, batch, 0, 0);
    served = ops;
  } else {
    served = std::shared_ptr<kvtx::TxOps>(std::shared_ptr<kvtx::TxOps>(), gtx);
  }
  auto g = quadstore::NewGraph(ctx, std::make_shared<kvtx::TxStore>(served), std::move(*opts));
  if (!g) {
    (*graph)->Discard();
    return g.error();
  }
  // Swap in the new handles; nothing changed before this point.
  btx_ = std::move(btx);
  bcs_ = std::move(root);
  if (graph_.store) (void)graph_.Close();
  if (graph_tree_) graph_tree_->Discard();
  if (obj_tree_) obj_tree_->Discard();
  obj_tree_ = std::move(*objs);
  graph_tree_ = std::move(*graph);
  graph_ops_ = std::move(ops);
  graph_ = std::move(*g);
  exists_memo_.clear();
  mod_objects_.clear();
  UpdateSeqno(w->rec);
  return nullptr;
}

// ---- guards, sequence numbers and waits ----

Error WorldState::CheckWrite() const {
  if (!write_) return ErrReadOnly();
  return CheckDiscarded();
}

Error WorldState::CheckDiscarded() const {
  return discarded_.load() ? ErrDiscarded() : nullptr;
}

void WorldState::UpdateSeqno(const World&) {
  auto root = bcs_.GetBlock().first;
  auto w = std::dynamic_pointer_cast<WorldBlock>(root);
  const uint64_t base = w ? LogSeqno(*w) : 0;
  auto l = seqno_bcast_.Lock();
  seqno_ = base + pending_entries_;
  ++changes_;
  l.Broadcast();
}

Result<uint64_t> WorldState::GetSeqno(const Context&) {
  auto l = seqno_bcast_.Lock();
  return seqno_;
}

uint64_t WorldState::GetChanges() {
  auto l = seqno_bcast_.Lock();
  return changes_;
}

Result<uint64_t> WorldState::WaitSeqno(const Context& ctx, uint64_t n) {
  uint64_t got = 0;
  Error err = seqno_bcast_.Wait(ctx, [&](auto, auto) -> std::pair<bool, Error> {
    if (discarded_.load()) return {true, ErrDiscarded()};
    got = seqno_;
    return {got >= n, nullptr};
  });
  if (err) return errors::Fail(err == base::context::Canceled() && ctx.Err() ? ctx.Err() : err);
  return got;
}

Result<uint64_t> WorldState::WaitChanges(const Context& ctx, uint64_t c) {
  uint64_t got = 0;
  Error err = seqno_bcast_.Wait(ctx, [&](auto, auto) -> std::pair<bool, Error> {
    if (discarded_.load()) return {true, ErrDiscarded()};
    got = changes_;
    return {got > c, nullptr};
  });
  if (err) return errors::Fail(err == base::context::Canceled() && ctx.Err() ? ctx.Err() : err);
  return got;
}

// ---- the change queue and the change log ----

Result<std::optional<bk::Cursor>> WorldState::QueueWorldChange(const Context& ctx,
                                                               WorldChange change) {
  if (!write_) return errors::Fail(ErrReadOnly());
  auto root = GetRoot(ctx);
  if (!root) return errors::Fail(root.error());
  const bool logged = !(*root)->rec.last_change_disable;
  std::optional<bk::Cursor> c;
  const WorldChangeType t = change.change_type;
  if (logged) {
    bk::Cursor nc = bcs_.Detach(false);
    nc.ClearAllRefs();
    nc.SetBlock(std::make_shared<WorldChangeBlock>(std::move(change)), true);
    c = nc;
  }
  if (!logged || pending_changes_.empty() || pending_type_ != t) ++pending_entries_;
  pending_changes_.push_back(c);
  pending_types_.push_back(t);
  pending_type_ = t;
  UpdateSeqno((*root)->rec);
  return c;
}

Error WorldState::FlushWorldChanges(const Context& ctx) {
  if (!write_) return ErrReadOnly();
  auto changes = std::move(pending_changes_);
  auto types = std::move(pending_types_);
  pending_changes_.clear();
  pending_types_.clear();
  pending_entries_ = 0;
  auto root = GetRoot(ctx);
  if (!root) return root.error();
  WorldBlock& w = **root;
  if (changes.empty()) return nullptr;
  if (w.rec.last_change_disable) {
    if (!w.last_change) w.last_change = std::make_shared<ChangeLogLLBlock>();
    w.last_change->rec.seqno += changes.size();
    bk::Cursor entry = bcs_.FollowSubBlock(3);
    entry.SetBlock(w.last_change, true);
    return nullptr;
  }
  size_t i = 0;
  while (i < changes.size()) {
    size_t j = i;
    std::vector<bk::Cursor> run;
    while (j < changes.size() && types[j] == types[i]) {
      if (changes[j]) run.push_back(*changes[j]);
      ++j;
    }
    if (Error e = AppendChangelogEntry(ctx, w, run)) return e;
    i = j;
  }
  return nullptr;
}

Error WorldState::AppendChangelogEntry(const Context& ctx, WorldBlock& root,
                                       const std::vector<bk::Cursor>& run) {
  bk::Cursor entry = bcs_.FollowSubBlock(3);
  if (run.empty()) return nullptr;
  const uint64_t s = LogSeqno(root);
  const bk::Cursor* prev = nullptr;
  if (s != 0 && s % 1024 != 0) {
    prev = &entry;
  } else if (s != 0) {
    // A new segment: the newest entry becomes a block of its own under prev_changes.
    bk::Cursor moved = entry.Detach(true);
    bcs_.SetRef(7, moved);
  }
  auto got = AppendChangeLogLL(ctx, s + 1, entry, prev, run);
  if (!got) return got.error();
  root.last_change = std::move(*got);
  ForfeitReplacements();
  return nullptr;
}

Error WorldState::StampModSeqno(const Context& ctx, uint64_t seqno) {
  if (!ModSeqnoEnabled()) return nullptr;
  for (auto& [key, cursors] : mod_objects_) {
    for (size_t i = 0; i < cursors.size(); ++i) {
      auto rec = ObjectStateImpl::DecodeRecord(ctx, cursors[i]);
      if (!rec) return errors::Wrapf(rec.error(), "object \"{}\"", key);
      if (!*rec || (*rec)->rec.mod_seqno == seqno) continue;
      ObjectRecord next = (*rec)->rec;
      next.mod_seqno = seqno;
      cursors[i].SetBlock(std::make_shared<ObjectBlock>(std::move(next)), true);
      if (i + 1 == cursors.size() && MerkleObjects()) {
        if (Error e = obj_tree_->SetCursorAtKey(ctx, ObjectTreeKey(key),
                                                std::make_shared<bk::Cursor>(cursors[i]), false)) {
          return errors::Wrapf(e, "object \"{}\"", key);
        }
      }
    }
  }
  return nullptr;
}

Error WorldState::PrepareCommit(const Context& ctx) {
  if (Error e = CheckWrite()) return e;
  if (ctx.Err()) return base::context::Canceled();
  auto root = GetRoot(ctx);
  if (!root) return root.error();
  if (graph_ops_) {
    if (Error e = graph_ops_->Flush(ctx)) return errors::Wrap(e, "graph write flush");
  }
  if (Error e = FlushWorldChanges(ctx)) return errors::Wrap(e, "world change log");
  if (Error e = StampModSeqno(ctx, LogSeqno(**root))) return errors::Wrap(e, "object mod seqno");
  if (auto* okra = dynamic_cast<kvtx::block::okra::Tx*>(obj_tree_.get())) {
    if (Error e = okra->Flush(ctx)) return errors::Wrap(e, "object write flush");
  }
  return nullptr;
}

Error WorldState::Commit(const Context& ctx) {
  if (Error e = PrepareCommit(ctx)) return e;
  if (!btx_) {
    mod_objects_.clear();
    return nullptr;
  }
  auto res = btx_->WriteAtRoot(ctx, true, nullptr);
  if (res.err) return errors::Wrap(res.err, "world block write");
  if (Error e = SetBlockTransaction(ctx, btx_, res.cursor)) {
    return errors::Wrap(e, "world state rebuild");
  }
  if (auto log = btx_->GetReplacementLog(); log && transitions_) {
    bk::RefPtr from = log->From();
    if (from) from = std::make_shared<bk::BlockRef>(*from);
    auto step = log->Take(res.ref.get());
    transitions_(from, res.ref, std::move(step));
  }
  return nullptr;
}

void WorldState::Discard() {
  if (discarded_.exchange(true)) return;
  if (obj_tree_) obj_tree_->Discard();
  if (graph_tree_) graph_tree_->Discard();
  if (btx_) btx_->DiscardStagedWrites();
  exists_memo_.clear();
  mod_objects_.clear();
  auto l = seqno_bcast_.Lock();
  l.Broadcast();
}

Result<bool> WorldState::SetChangelogDisabled(const Context& ctx, bool off) {
  if (!write_) return errors::Fail(ErrReadOnly());
  auto root = GetRoot(ctx);
  if (!root) return errors::Fail(root.error());
  WorldBlock& w = **root;
  if (w.rec.last_change_disable == off) return false;
  if (Error e = FlushWorldChanges(ctx)) return errors::Fail(e);
  w.rec.last_change_disable = off;
  auto entry = std::make_shared<ChangeLogLLBlock>();
  entry->rec.seqno = LogSeqno(w);
  w.last_change = entry;
  w.rec.prev_changes.reset();
  bcs_.ClearRef(7);
  bk::Cursor at = bcs_.FollowSubBlock(3);
  at.ClearAllRefs();
  at.SetBlock(entry, true);
  bcs_.MarkDirty();
  ForfeitReplacements();
  return true;
}

ApplyOutcome WorldState::ApplyWorldOp(const Context& ctx, Operation* op, const PeerID& sender) {
  if (!op) return {0, false, ErrEmptyOp()};
  if (Error e = CheckDiscarded()) return {0, false, e};
  if (auto* v = dynamic_cast<ValidatedOperation*>(op)) {
    if (Error e = v->Validate()) return {0, false, e};
  }
  auto [cctx, cancel] = base::context::WithCancel(ctx);
  OpOutcome out = GuardedApply([&] { return op->ApplyWorldOp(cctx, le_, *this, sender); });
  cancel(nullptr);
  if (out.err) return {0, out.system, out.err};
  auto l = seqno_bcast_.Lock();
  return {seqno_, false, nullptr};
}

// ---- storage ----

Error WorldState::AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) {
  if (!storage_) return ErrNoStorage();
  return storage_->AccessWorldState(ctx, ref, fn);
}

Result<StorageCursorPtr> WorldState::BuildStorageCursor(const Context& ctx) {
  if (!storage_) return errors::Fail(ErrNoStorage());
  return storage_->BuildStorageCursor(ctx);
}

Result<WorldStagePtr> WorldState::StageWorldState(const Context&) {
  if (!write_) return errors::Fail(ErrReadOnly());
  return NewPassthroughStage(*this);
}

Result<bool> WorldState::Sync(const Context& ctx) {
  if (!store_) return true;
  return store_->Sync(ctx);
}

// ---- objects ----

ObjectRef WorldState::LocalRef(const ObjectRef* ref) const {
  if (!ref) return ObjectRef();
  ObjectRef out = *ref;
  if (!local_bucket_id_.empty() && out.bucket_id == local_bucket_id_) out.bucket_id.clear();
  return out;
}

std::shared_ptr<ObjectRef> WorldState::ExternalRef(const ObjectRef* ref) const {
  if (!ref) return nullptr;
  auto out = std::make_shared<ObjectRef>(*ref);
  if (!local_bucket_id_.empty() && out->bucket_id.empty()) out->bucket_id = local_bucket_id_;
  return out;
}

bk::Cursor WorldState::NewRecordCursor(ObjectRecord rec) const {
  bk::Cursor c = bcs_.Detach(false);
  c.ClearAllRefs();
  c.SetBlock(std::make_shared<ObjectBlock>(std::move(rec)), true);
  return c;
}

void WorldState::NoteModObject(const std::string& key, const bk::Cursor& c) {
  auto& list = mod_objects_[key];
  if (list.empty() || !list.back().SamePosition(c)) list.push_back(c);
}

Result<std::optional<WorldState::Record>> WorldState::ReadRecord(const Context& ctx,
                                                                 std::string_view key) {
  auto c = obj_tree_->GetCursorAtKey(ctx, ObjectTreeKey(key));
  if (!c) return errors::Fail(c.error());
  if (!*c) return std::optional<Record>();
  auto rec = ObjectStateImpl::DecodeRecord(ctx, **c);
  if (!rec) return errors::Fail(rec.error());
  if (!*rec) return std::optional<Record>();
  return std::optional<Record>(Record{*c, *rec});
}

Result<std::shared_ptr<ObjectStateImpl>> WorldState::MakeObjectState(const Context& ctx,
                                                                     bk::Cursor c) {
  auto rec = ObjectStateImpl::DecodeRecord(ctx, c);
  if (!rec) return errors::Fail(rec.error());
  if (!*rec || (*rec)->rec.key.empty()) return errors::Fail(ErrEmptyObjectKey());
  return std::make_shared<ObjectStateImpl>(shared_from_this(), std::move(c), (*rec)->rec.key);
}

Result<bool> WorldState::HasObject(const Context& ctx, std::string_view key) {
  if (exists_memo_.contains(key)) return true;
  if (Error e = CheckDiscarded()) return errors::Fail(e);
  auto got = obj_tree_->Exists(ctx, ObjectTreeKey(key));
  if (!got) return errors::Fail(got.error());
  if (*got) exists_memo_.emplace(key);
  return *got;
}

Result<ObjectStatePtr> WorldState::GetObject(const Context& ctx, std::string_view key) {
  if (Error e = CheckDiscarded()) return errors::Fail(e);
  auto c = obj_tree_->GetCursorAtKey(ctx, ObjectTreeKey(key));
  if (!c) return errors::Fail(c.error());
  if (!*c) return ObjectStatePtr();
  auto os = MakeObjectState(ctx, **c);
  if (!os) return errors::Fail(os.error());
  return ObjectStatePtr(std::move(*os));
}

Result<std::vector<ObjectRootRef>> WorldState::GetObjectRootRefsBatch(
    const Context& ctx, const std::vector<std::string>& keys) {
  if (Error e = CheckDiscarded()) return errors::Fail(e);
  std::vector<ObjectRootRef> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    auto r = ReadRecord(ctx, k);
    if (!r) return errors::Fail(r.error());
    ObjectRootRef e{k, nullptr, 0, r->has_value()};
    if (*r) {
      e.root_ref = ExternalRef((*r)->rec->rec.root_ref.get());
      e.rev = (*r)->rec->rec.rev;
    }
    out.push_back(std::move(e));
  }
  return out;
}

ObjectIteratorPtr WorldState::IterateObjects(const Context& ctx, std::string_view prefix,
                                             bool reversed) {
  return std::make_unique<ObjectIteratorImpl>(*obj_tree_, ctx, std::string(prefix), reversed);
}

Result<ObjectStatePtr> WorldState::CreateObject(const Context& ctx, std::string_view key,
                                                const ObjectRef* root) {
  if (Error e = CheckWrite()) return errors::Fail(e);
  auto exists = obj_tree_->Exists(ctx, ObjectTreeKey(key));
  if (!exists) return errors::Fail(exists.error());
  if (*exists) return errors::Fail(ErrObjectExists());
  auto c = PutFreshRecord(ctx, key, root);
  if (!c) return errors::Fail(c.error());
  auto os = MakeObjectState(ctx, *c);
  if (!os) return errors::Fail(os.error());
  return ObjectStatePtr(std::move(*os));
}

Result<bk::Cursor> WorldState::PutFreshRecord(const Context& ctx, std::string_view key,
                                              const ObjectRef* root) {
  ObjectRecord rec;
  rec.key = std::string(key);
  rec.root_ref = LocalRef(root);
  rec.rev = 1;
  bk::Cursor c = NewRecordCursor(std::move(rec));
  if (Error e = obj_tree_->SetCursorAtKey(ctx, ObjectTreeKey(key), std::make_shared<bk::Cursor>(c),
                                          false)) {
    return errors::Fail(e);
  }
  NoteModObject(std::string(key), c);
  WorldChange ch;
  ch.change_type = WorldChange_OBJECT_SET;
  ch.key = std::string(key);
  auto q = QueueWorldChange(ctx, std::move(ch));
  if (!q) return errors::Fail(q.error());
  if (*q) (*q)->SetRef(5, c);
  exists_memo_.emplace(key);
  return c;
}

Error WorldState::ReplaceObjectRecord(const Context& ctx, std::string_view key,
                                      const ObjectRef* root) {
  if (Error e = CheckWrite()) return e;
  auto c = PutFreshRecord(ctx, key, root);
  return c ? nullptr : c.error();
}

Error WorldState::PutStoredBlocks(const Context& ctx, std::vector<bk::PutBatchEntry> entries) {
  if (Error e = CheckWrite()) return e;
  static const Error incomplete = errors::New("a stored block needs its ref and data");
  for (auto& en : entries) {
    if (en.Tombstone || en.Data.empty() || bk::GetEmpty(&en.Ref)) return incomplete;
    // The blocks come from elsewhere: one whose bytes are not those its reference names would
    // stand in the store under a name it does not have.
    if (Error e = bk::VerifyData(&en.Ref, en.Data, true)) return e;
    en.RefsKnown = true;
  }
  if (!store_) return ErrNoStorage();
  auto put = store_->PutBlockBatch(ctx, entries);
  return put ? nullptr : put.error();
}

Result<ObjectStatePtr> WorldState::RenameObject(const Context& ctx, std::string_view old_key,
                                                std::string_view new_key, bool descendants) {
  if (Error e = CheckWrite()) return errors::Fail(e);
  if (old_key.empty() || new_key.empty()) return errors::Fail(ErrEmptyObjectKey());
  return descendants ? RenameDescendants(ctx, old_key, new_key)
                     : RenameSingle(ctx, old_key, new_key);
}

Result<ObjectStatePtr> WorldState::RenameSingle(const Context& ctx, std::string_view old_key,
                                                std::string_view new_key) {
  auto old = ReadRecord(ctx, old_key);
  if (!old) return errors::Fail(old.error());
  if (!*old) return errors::Fail(ErrObjectNotFound());
  if (old_key == new_key) {
    auto os = MakeObjectState(ctx, *(*old)->cursor);
    if (!os) return errors::Fail(os.error());
    return ObjectStatePtr(std::move(*os));
  }
  auto exists = obj_tree_->Exists(ctx, ObjectTreeKey(new_key));
  if (!exists) return errors::Fail(exists.error());
  if (*exists) return errors::Fail(ErrObjectExists());
  ObjectRecord moved = (*old)->rec->rec;
  moved.key = std::string(new_key);
  bk::Cursor nc = NewRecordCursor(std::move(moved));
  if (Error e = obj_tree_->SetCursorAtKey(ctx, ObjectTreeKey(new_key),
                                          std::make_shared<bk::Cursor>(nc), false)) {
    return errors::Fail(e);
  }
  NoteModObject(std::string(new_key), nc);
  if (Error e = RenameGraphObject(ctx, old_key, new_key)) return errors::Fail(e);
  if (Error e = obj_tree_->Delete(ctx, ObjectTreeKey(old_key))) return errors::Fail(e);
  if (auto it = mod_objects_.find(old_key); it != mod_objects_.end()) mod_objects_.erase(it);
  if (auto it = exists_memo_.find(old_key); it != exists_memo_.end()) exists_memo_.erase(it);
  WorldChange ch;
  ch.change_type = WorldChange_OBJECT_RENAME;
  ch.key = std::string(old_key);
  ch.new_key = std::string(new_key);
  auto q = QueueWorldChange(ctx, std::move(ch));
  if (!q) return errors::Fail(q.error());
  if (*q) {
    (*q)->SetRef(5, nc);
    (*q)->SetRef(6, *(*old)->cursor);
  }
  auto os = MakeObjectState(ctx, nc);
  if (!os) return errors::Fail(os.error());
  return ObjectStatePtr(std::move(*os));
}

Result<ObjectStatePtr> WorldState::RenameDescendants(const Context& ctx, std::string_view old_key,
                                                     std::string_view new_key) {
  if (old_key == new_key) return RenameSingle(ctx, old_key, old_key);
  const std::string sub = std::string(old_key) + "/";
  if (std::string_view(new_key).starts_with(sub)) return errors::Fail(ErrObjectExists());
  auto old = ReadRecord(ctx, old_key);
  if (!old) return errors::Fail(old.error());
  if (!*old) return errors::Fail(ErrObjectNotFound());
  std::vector<std::pair<std::string, std::string>> renames{
      {std::string(old_key), std::string(new_key)}};
  {
    auto it = IterateObjects(ctx, sub, false);
    while (it->Next()) {
      std::string k = it->Key();
      renames.emplace_back(k, std::string(new_key) + k.substr(old_key.size()));
    }
    Error e = it->Err();
    it->Close();
    if (e) return errors::Fail(e);
  }
  std::stable_sort(renames.begin(), renames.end(), [](const auto& a, const auto& b) {
    return a.first.size() < b.first.size();
  });
  std::set<std::string, std::less<>> olds;
  for (const auto& r : renames) olds.insert(r.first);
  for (const auto& r : renames) {
    if (olds.contains(r.second)) return errors::Fail(ErrObjectExists());
    auto there = ReadRecord(ctx, r.second);
    if (!there) return errors::Fail(there.error());
    if (*there) return errors::Fail(ErrObjectExists());
  }
  ObjectStatePtr first;
  for (size_t i = 0; i < renames.size(); ++i) {
    auto os = RenameSingle(ctx, renames[i].first, renames[i].second);
    if (!os) return errors::Fail(os.error());
    if (i == 0) first = std::move(*os);
  }
  return first;
}

Error WorldState::RenameGraphObject(const Context& ctx, std::string_view old_key,
                                    std::string_view new_key) {
  const std::string old_node = KeyToGraphValue(old_key);
  const std::string new_node = KeyToGraphValue(new_key);
  GraphQuad by_subject, by_object;
  by_subject.subject = old_node;
  by_object.obj = old_node;
  auto first = LookupOnWorld(ctx, by_subject, 0);
  if (!first) return first.error();
  auto second = LookupOnWorld(ctx, by_object, 0);
  if (!second) return second.error();
  std::vector<GraphQuad> all = std::move(*first);
  all.insert(all.end(), second->begin(), second->end());
  std::set<std::array<std::string, 4>> seen;
  for (const auto& q : all) {
    if (!seen.insert({q.subject, q.predicate, q.obj, q.label}).second) continue;
    GraphQuad nq = q;
    if (nq.subject == old_node) nq.subject = new_node;
    if (nq.obj == old_node) nq.obj = new_node;
    auto oc = GraphQuadToCayleyQuad(&q, true);
    if (oc.err) return oc.err;
    auto nc = GraphQuadToCayleyQuad(&nq, true);
    if (nc.err) return nc.err;
    if (Error e = graph_.writer->RemoveQuad(ctx, oc.quad); e && !QuadMissingError(e)) return e;
    WorldChange del;
    del.change_type = WorldChange_GRAPH_DELETE;
    del.quad = GraphQuadToQuad(q);
    if (auto qd = QueueWorldChange(ctx, std::move(del)); !qd) return qd.error();
    auto exists = CheckQuadExists(ctx, *graph_.store, nc.quad);
    if (!exists) return exists.error();
    if (!*exists) {
      if (Error e = graph_.writer->AddQuad(ctx, nc.quad)) return e;
      WorldChange set;
      set.change_type = WorldChange_GRAPH_SET;
      set.quad = GraphQuadToQuad(nq);
      if (auto qs = QueueWorldChange(ctx, std::move(set)); !qs) return qs.error();
    }
  }
  return nullptr;
}

Result<bool> WorldState::DeleteObject(const Context& ctx, std::string_view key) {
  if (Error e = CheckWrite()) return errors::Fail(e);
  auto rec = ReadRecord(ctx, key);
  if (!rec) {
    if (errors::Is(rec.error(), ErrObjectNotFound())) return false;
    return errors::Fail(rec.error());
  }
  if (!*rec) return false;
  if ((*rec)->rec->rec.key.empty()) return errors::Fail(ErrEmptyObjectKey());
  if (Error e = DeleteGraphObject(ctx, key)) return errors::Fail(e);
  if (Error e = obj_tree_->Delete(ctx, ObjectTreeKey(key))) return errors::Fail(e);
  if (auto it = mod_objects_.find(key); it != mod_objects_.end()) mod_objects_.erase(it);
  if (auto it = exists_memo_.find(key); it != exists_memo_.end()) exists_memo_.erase(it);
  WorldChange ch;
  ch.change_type = WorldChange_OBJECT_DELETE;
  ch.key = std::string(key);
  auto q = QueueWorldChange(ctx, std::move(ch));
  if (!q) return errors::Fail(q.error());
  if (*q) (*q)->SetRef(6, *(*rec)->cursor);
  return true;
}

Result<bool> WorldState::PurgeObject(const Context& ctx, std::string_view key) {
  if (Error e = CheckWrite()) return errors::Fail(e);
  auto exists = obj_tree_->Exists(ctx, ObjectTreeKey(key));
  if (!exists) return errors::Fail(exists.error());
  if (!*exists) return false;
  if (Error e = obj_tree_->Delete(ctx, ObjectTreeKey(key))) return errors::Fail(e);
  if (auto it = exists_memo_.find(key); it != exists_memo_.end()) exists_memo_.erase(it);
  if (auto it = mod_objects_.find(key); it != mod_objects_.end()) mod_objects_.erase(it);
  if (Error e = DeleteGraphObject(ctx, key)) return errors::Fail(e);
  WorldChange ch;
  ch.change_type = WorldChange_OBJECT_DELETE;
  ch.key = std::string(key);
  auto q = QueueWorldChange(ctx, std::move(ch));
  if (!q) return errors::Fail(q.error());
  return true;
}

// ---- graph ----

Error WorldState::InsertGraphQuads(const Context& ctx, const std::vector<GraphQuad>& quads) {
  if (Error e = CheckWrite()) return e;
  if (Error e = ctx.Err()) return e;
  if (quads.empty()) return nullptr;
  std::vector<const GraphQuad*> sorted;
  for (const auto& q : quads) sorted.push_back(&q);
  auto tup = [](const GraphQuad* q) { return std::tie(q->subject, q->predicate, q->obj, q->label); };
  std::sort(sorted.begin(), sorted.end(), [&](auto* a, auto* b) { return tup(a) < tup(b); });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (tup(sorted[i - 1]) == tup(sorted[i])) {
      auto c = GraphQuadToCayleyQuad(sorted[i], false);
      if (c.err) return c.err;
      return quadstore::DeltaError("add", c.quad, quadstore::ErrQuadExists());
    }
  }
  std::vector<QuadDelta> deltas;
  std::set<std::string, std::less<>> confirmed;
  for (const auto& q : quads) {
    if (Error e = ctx.Err()) return e;
    auto c = GraphQuadToCayleyQuad(&q, true);
    if (c.err) return c.err;
    for (const std::string* term : {&q.subject, &q.obj}) {
      auto key = GraphValueToKey(*term);
      if (!key) return key.error();
      if (confirmed.contains(*key)) continue;
      auto has = HasObject(ctx, *key);
      if (!has) return has.error();
      if (!*has) return ErrObjectNotFound();
      confirmed.insert(*key);
    }
    deltas.push_back({std::move(c.quad), false});
  }
  if (Error e = graph_.store->ApplyDeltas(ctx, deltas, false, false)) return e;
  for (const auto& q : quads) {
    WorldChange ch;
    ch.change_type = WorldChange_GRAPH_SET;
    ch.quad = GraphQuadToQuad(q);
    if (auto got = QueueWorldChange(ctx, std::move(ch)); !got) return got.error();
  }
  return nullptr;
}

Error WorldState::SetGraphQuad(const Context& ctx, const GraphQuad& q) {
  Error e = InsertGraphQuads(ctx, {q});
  return e && QuadExistsError(e) ? nullptr : e;
}

Error WorldState::DeleteGraphQuad(const Context& ctx, const GraphQuad& q) {
  return DeleteGraphQuadInner(ctx, &q, true);
}

Error WorldState::DeleteGraphQuadInner(const Context& ctx, const GraphQuad* q, bool require) {
  if (!q) return ErrQuadNil();
  if (Error e = CheckWrite()) return e;
  auto c = GraphQuadToCayleyQuad(q, require);
  if (c.err) return c.err;
  if (Error e = graph_.writer->RemoveQuad(ctx, c.quad)) {
    return QuadMissingError(e) ? nullptr : e;
  }
  WorldChange ch;
  ch.change_type = WorldChange_GRAPH_DELETE;
  ch.quad = GraphQuadToQuad(*q);
  auto got = QueueWorldChange(ctx, std::move(ch));
  return got ? nullptr : got.error();
}

Error WorldState::DeleteGraphObject(const Context& ctx, std::string_view key) {
  if (!write_) return ErrReadOnly();
  if (key.empty()) return nullptr;
  if (Error e = CheckDiscarded()) return e;
  const std::string node = KeyToGraphValue(key);
  GraphQuad by_subject, by_object;
  by_subject.subject = node;
  by_object.obj = node;
  auto first = LookupOnWorld(ctx, by_subject, 0);
  if (!first) return first.error();
  auto second = LookupOnWorld(ctx, by_object, 0);
  if (!second) return second.error();
  for (const auto* list : {&*first, &*second}) {
    for (const auto& q : *list) {
      if (Error e = DeleteGraphQuadInner(ctx, &q, false)) return e;
    }
  }
  return nullptr;
}

Result<std::vector<GraphQuad>> WorldState::LookupOnWorld(const Context& ctx,
                                                         const GraphQuad& filter, uint32_t limit) {
  auto got = LookupGraphQuadsBatch(ctx, {filter}, limit);
  if (!got) return errors::Fail(got.error());
  return std::move(got->front());
}

Result<std::vector<GraphQuad>> WorldState::LookupGraphQuads(const Context& ctx,
                                                            const GraphQuad& filter,
                                                            uint32_t limit) {
  return LookupOnWorld(ctx, filter, limit);
}

Result<std::vector<std::vector<GraphQuad>>> WorldState::LookupGraphQuadsBatch(
    const Context& ctx, const std::vector<GraphQuad>& filters, uint32_t limit) {
  if (Error e = CheckDiscarded()) return errors::Fail(e);
  auto cf = StoreFilters(filters);
  if (!cf) return errors::Fail(cf.error());
  Result<std::vector<std::vector<CayleyQuad>>> got;
  if (cf->size() == 1) {
    got = graph_.store->CollectFilteredQuadsBatch(ctx, *cf, limit);
  } else {
    auto cached = NewCachedCayleyHandle(*graph_.store);
    got = CollectFilteredFullQuadsBatch(ctx, *cached, *cf, limit);
  }
  if (!got) return errors::Fail(got.error());
  return WorldQuadLists(*got);
}

namespace {

// The read view of one path query: lookups go through one caching handle.
class PathView final : public WorldStateGraph {
 public:
  PathView(WorldState& ws, CayleyHandle& inner) : ws_(ws), cached_(NewCachedCayleyHandle(inner)) {}
  Error AccessCayleyGraph(const Context& ctx, bool write, const CayleyFn& fn) override {
    if (write) return ws_.AccessCayleyGraph(ctx, true, fn);
    return fn(ctx, *cached_);
  }
  Error DeleteGraphObject(const Context& ctx, std::string_view key) override {
    return ws_.DeleteGraphObject(ctx, key);
  }
  Error DeleteGraphQuad(const Context& ctx, const GraphQuad& q) override {
    return ws_.DeleteGraphQuad(ctx, q);
  }
  Result<std::vector<GraphQuad>> LookupGraphQuads(const Context& ctx, const GraphQuad& filter,
                                                  uint32_t limit) override {
    auto got = LookupGraphQuadsBatch(ctx, {filter}, limit);
    if (!got) return errors::Fail(got.error());
    return std::move(got->front());
  }
  Result<std::vector<std::vector<GraphQuad>>> LookupGraphQuadsBatch(
      const Context& ctx, const std::vector<GraphQuad>& filters, uint32_t limit) override {
    auto cf = StoreFilters(filters);
    if (!cf) return errors::Fail(cf.error());
    auto got = CollectFilteredFullQuadsBatch(ctx, *cached_, *cf, limit);
    if (!got) return errors::Fail(got.error());
    return WorldQuadLists(*got);
  }
  Result<GraphPathQueryResult> QueryGraphPath(const Context& ctx,
                                              const GraphPathQuery& q) override {
    return QueryGraphPathWithLookups(ctx, *this, &q);
  }
  Error SetGraphQuad(const Context& ctx, const GraphQuad& q) override {
    return ws_.SetGraphQuad(ctx, q);
  }

 private:
  WorldState& ws_;
  std::unique_ptr<CayleyHandle> cached_;
};

}  // namespace

Result<GraphPathQueryResult> WorldState::QueryGraphPath(const Context& ctx,
                                                        const GraphPathQuery& q) {
  if (Error e = CheckDiscarded()) return errors::Fail(e);
  PathView view(*this, *graph_.store);
  return QueryGraphPathWithLookups(ctx, view, &q);
}

Error WorldState::AccessCayleyGraph(const Context& ctx, bool write, const CayleyFn& fn) {
  if (Error e = CheckDiscarded()) return e;
  if (write && !write_) return ErrReadOnly();
  return fn(ctx, *graph_.store);
}

Result<ListedObjects> WorldState::ListObjectsWithType(const Context& ctx,
                                                      std::string_view type_id,
                                                      std::string_view start_after,
                                                      uint32_t limit) {
  if (Error e = CheckDiscarded()) return errors::Fail(e);
  return types::ListObjectsWithTypeOnGraph(ctx, *graph_.store, type_id, start_after, limit);
}

// ---- comparing two world roots ----

namespace {

Result<std::shared_ptr<WorldBlock>> DecodeWorldAt(const Context& ctx, const bk::Cursor* c) {
  if (!c || !*c) return errors::Fail(bk::ErrNotFound);
  auto obj = c->Unmarshal(ctx, NewWorldBlock());
  if (!obj) return errors::Fail(obj.error());
  auto w = std::dynamic_pointer_cast<WorldBlock>(*obj);
  if (!w) return errors::Fail(bk::ErrUnexpectedType);
  return w;
}

struct ChangedQuadsResult {
  std::vector<GraphQuad> quads;
  bool complete = false;
};

Result<ChangedQuadsResult> ChangedGraphQuads(const Context& ctx, const bk::Cursor& a,
                                             const bk::Cursor& b, uint64_t limit) {
  auto changed = kvtx::block::ChangedKeysLimited(ctx, a.FollowSubBlock(2), b.FollowSubBlock(2),
                                                 std::nullopt, limit);
  if (!changed) return errors::Fail(changed.error());
  ChangedQuadsResult out;
  if (!changed->complete) return out;
  std::vector<std::string> logs;
  for (auto& k : changed->keys) {
    if (std::string_view(k).starts_with(quadstore::kLogPrefix)) logs.push_back(std::move(k));
  }
  auto from_a = ReadGraphLinks(ctx, a.FollowSubBlock(2), logs);
  if (!from_a) return errors::Fail(from_a.error());
  auto from_b = ReadGraphLinks(ctx, b.FollowSubBlock(2), logs);
  if (!from_b) return errors::Fail(from_b.error());
  out.quads = std::move(*from_a);
  out.quads.insert(out.quads.end(), from_b->begin(), from_b->end());
  out.complete = true;
  return out;
}

}  // namespace

Result<ChangedObjectKeysResult> ChangedObjectKeys(const Context& ctx, const bk::Cursor* a,
                                                  const bk::Cursor* b, uint64_t limit) {
  auto wa = DecodeWorldAt(ctx, a);
  if (!wa) return errors::Fail(wa.error());
  auto wb = DecodeWorldAt(ctx, b);
  if (!wb) return errors::Fail(wb.error());
  auto changed = kvtx::block::ChangedKeysLimited(ctx, a->FollowSubBlock(1), b->FollowSubBlock(1),
                                                 std::nullopt, limit);
  if (!changed) return errors::Fail(changed.error());
  ChangedObjectKeysResult out;
  if (!changed->complete) return out;
  for (const auto& k : changed->keys) {
    if (std::string_view(k).starts_with(kObjectPrefix)) out.keys.push_back(k.substr(2));
  }
  out.complete = true;
  return out;
}

Result<std::vector<std::string>> ChangedObjectKeysIn(const Context& ctx, const bk::Cursor* a,
                                                     const bk::Cursor* b,
                                                     const std::vector<std::string>& keys) {
  auto missing = [](const bk::Cursor* c) { return !c || !*c; };
  if (missing(a) || missing(b)) {
    return errors::Fail(errors::Wrap(bk::NotFoundError(nullptr), "changed keys World root"));
  }
  auto wa = DecodeWorldAt(ctx, a);
  if (!wa) return errors::Fail(wa.error());
  auto wb = DecodeWorldAt(ctx, b);
  if (!wb) return errors::Fail(wb.error());
  if (keys.empty()) return std::vector<std::string>{};
  std::vector<kvtx::block::KeyRange> ranges;
  for (const auto& k : keys) {
    std::string start = ObjectTreeKey(k);
    std::string end = start;
    end.push_back('\0');
    ranges.push_back({start, end});
  }
  auto changed = kvtx::block::ChangedKeysIn(ctx, a->FollowSubBlock(1), b->FollowSubBlock(1),
                                            std::move(ranges));
  if (!changed) return errors::Fail(changed.error());
  std::vector<std::string> out;
  for (const auto& k : *changed) {
    if (std::string_view(k).starts_with(kObjectPrefix)) out.push_back(k.substr(2));
  }
  return out;
}

Result<std::vector<GraphQuad>> ReadGraphLinks(const Context& ctx, const bk::Cursor& graph,
                                              const std::vector<std::string>& keys) {
  std::vector<GraphQuad> out;
  if (keys.empty()) return out;
  auto tx = kvtx::block::BuildKvTransaction(ctx, graph, false);
  if (!tx) return errors::Fail(tx.error());
  std::shared_ptr<kvtx::BlockTx> owned(std::move(*tx));
  struct Discarder {
    kvtx::BlockTx* t;
    ~Discarder() { t->Discard(); }
  } discard{owned.get()};
  std::vector<quadstore::LogRecord> quads;
  for (const auto& k : keys) {
    auto v = owned->Get(ctx, k);
    if (!v) return errors::Fail(v.error());
    if (!*v) continue;
    auto rec = quadstore::DecodeLogRecord(k, **v);
    if (!rec) return errors::Fail(rec.error());
    if (rec->is_quad) quads.push_back(std::move(*rec));
  }
  if (quads.empty()) return out;
  quadstore::Options o;
  o.assume_default_idx = true;
  auto g = quadstore::NewGraph(ctx, std::make_shared<kvtx::TxStore>(owned), std::move(o));
  if (!g) return errors::Fail(g.error());
  for (const auto& r : quads) {
    auto q = g->store->QuadOfRecord(ctx, r);
    if (!q) return errors::Fail(q.error());
    out.push_back(CayleyQuadToGraphQuad(*q));
  }
  (void)g->Close();
  return out;
}

std::pair<ChangeSetPtr, Error> WorldChanges(const Context& ctx, const bk::Cursor* a,
                                            const bk::Cursor* b, uint64_t limit) {
  auto keys = ChangedObjectKeys(ctx, a, b, limit);
  if (!keys) return {NewUnknownChangeSet(), keys.error()};
  if (!keys->complete) return {NewUnknownChangeSet(), nullptr};
  auto quads = ChangedGraphQuads(ctx, *a, *b, limit);
  if (!quads) return {NewUnknownChangeSet(), quads.error()};
  if (!quads->complete) return {NewUnknownChangeSet(), nullptr};
  auto cs = std::make_shared<ChangeSet>();
  cs->keys = std::move(keys->keys);
  cs->quads = std::move(quads->quads);
  return {cs, nullptr};
}

}  // namespace db::world::block
