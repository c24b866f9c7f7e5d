#include "db/world/testing/memworld.h"

#include <algorithm>

#include "db/block/blockref.h"
#include "db/bucket/lookup/cursor.h"
#include "db/world/path.h"

namespace db::world::testing {

namespace errors = base::errors;

namespace {

ChangeSetPtr KeysChanged(std::vector<std::string> keys, std::vector<GraphQuad> quads = {}) {
  auto cs = std::make_shared<ChangeSet>();
  cs->keys = std::move(keys);
  cs->quads = std::move(quads);
  return cs;
}

bool Under(std::string_view key, std::string_view root) {
  return key.size() > root.size() && key.starts_with(root) && key[root.size()] == '/';
}

bool Matches(const GraphQuad& q, const GraphQuad& f) {
  return (f.subject.empty() || f.subject == q.subject) &&
         (f.predicate.empty() || f.predicate == q.predicate) && (f.obj.empty() || f.obj == q.obj) &&
         (f.label.empty() || f.label == q.label);
}

class MemStage final : public WorldStage {
 public:
  explicit MemStage(std::shared_ptr<MemWorld> w) : w_(std::move(w)) {}
  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    return w_->AccessWorldState(ctx, ref, fn);
  }
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    return w_->BuildStorageCursor(ctx);
  }
  void Release() override {}
  Error ReleaseRoots(const Context&, const std::vector<BlockRef>&) override { return nullptr; }

 private:
  std::shared_ptr<MemWorld> w_;
};

class MemIterator final : public ObjectIterator {
 public:
  MemIterator(std::vector<std::string> keys, bool reversed)
      : keys_(std::move(keys)), reversed_(reversed) {}
  void Close() override {
    closed_ = true;
    pos_ = keys_.size();
  }
  Error Err() const override { return closed_ ? base::context::Canceled() : Error(); }
  std::string Key() const override { return Valid() ? keys_[pos_] : std::string(); }
  bool Next() override {
    if (closed_) return false;
    pos_ = started_ ? pos_ + 1 : 0;
    started_ = true;
    return Valid();
  }
  Error Seek(std::string_view key) override {
    started_ = true;
    pos_ = 0;
    while (pos_ < keys_.size() && (reversed_ ? keys_[pos_] > key : keys_[pos_] < key)) {
      pos_++;
    }
    return nullptr;
  }
  bool Valid() const override { return !closed_ && started_ && pos_ < keys_.size(); }

 private:
  std::vector<std::string> keys_;
  bool reversed_;
  size_t pos_ = 0;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace

class MemObject final : public ObjectState, public ObjectModSeqnoReader {
 public:
  MemObject(std::shared_ptr<MemWorld> w, std::string key)
      : w_(std::move(w)), key_(std::move(key)) {}

  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    std::shared_ptr<ObjectRef> cur;
    if (!ref || bucket::GetEmpty(ref)) {
      auto rr = GetRootRef(ctx);
      if (!rr) return rr.error();
      cur = rr->ref;
      ref = cur.get();
    }
    return w_->AccessWorldState(ctx, ref, fn);
  }
  ApplyOutcome ApplyObjectOp(const Context& ctx, Operation& op, const PeerID& sender) override {
    auto* oop = dynamic_cast<ObjectOperation*>(&op);
    if (!oop) return {0, false, errors::New("operation type was not handled")};
    auto out = oop->ApplyWorldObjectOp(ctx, Logger(), *this, sender);
    if (out.err) return {0, out.system, out.err};
    auto rr = GetRootRef(ctx);
    if (!rr) return {0, true, rr.error()};
    return {rr->rev, false, nullptr};
  }
  std::string GetKey() const override { return key_; }
  Result<RootRefRev> GetRootRef(const Context&) override {
    auto l = w_->bcast_.Lock();
    auto it = w_->objects_.find(key_);
    if (it == w_->objects_.end()) return errors::Fail(ErrObjectNotFound());
    return RootRefRev{std::make_shared<ObjectRef>(it->second.ref), it->second.rev};
  }
  Result<uint64_t> IncrementRev(const Context&) override { return Change(nullptr); }
  Result<uint64_t> SetRootRef(const Context&, const ObjectRef& ref) override {
    return Change(&ref);
  }
  Result<uint64_t> WaitRev(const Context& ctx, uint64_t rev, bool wait_missing) override {
    uint64_t got = 0;
    Error err = w_->bcast_.Wait(ctx, [&](auto, auto) -> std::pair<bool, Error> {
      auto it = w_->objects_.find(key_);
      if (it == w_->objects_.end()) {
        return {false, wait_missing ? Error() : ErrObjectNotFound()};
      }
      got = it->second.rev;
      return {got >= rev, nullptr};
    });
    if (err) return errors::Fail(err);
    return got;
  }
  Result<uint64_t> GetModSeqno(const Context&) override {
    auto l = w_->bcast_.Lock();
    auto it = w_->objects_.find(key_);
    if (it == w_->objects_.end()) return errors::Fail(ErrObjectNotFound());
    return it->second.mod_seqno;
  }

 private:
  Result<uint64_t> Change(const ObjectRef* ref) {
    if (Error err = w_->CheckWrite()) return errors::Fail(err);
    auto l = w_->bcast_.Lock();
    auto it = w_->objects_.find(key_);
    if (it == w_->objects_.end()) return errors::Fail(ErrObjectNotFound());
    if (ref) it->second.ref = *ref;
    it->second.rev++;
    w_->CommitLocked(l, KeysChanged({key_}));
    it->second.mod_seqno = w_->seqno_;
    return it->second.rev;
  }

  std::shared_ptr<MemWorld> w_;
  std::string key_;
};

std::shared_ptr<MemWorld> MemWorld::New(bool read_only) {
  return std::shared_ptr<MemWorld>(new MemWorld(read_only));
}

Error MemWorld::CheckWrite() const { return read_only_ ? ErrReadOnly() : nullptr; }

void MemWorld::CommitLocked(const util::broadcast::Locked& l, ChangeSetPtr cs) {
  seqno_++;
  changes_.push_back(std::move(cs));
  l.Broadcast();
}

std::vector<ChangeSetPtr> MemWorld::Changes() {
  auto l = bcast_.Lock();
  return changes_;
}

void MemWorld::Bump() {
  auto l = bcast_.Lock();
  CommitLocked(l, NewUnknownChangeSet());
}

Error MemWorld::AccessWorldState(const Context&, const ObjectRef* ref, const AccessFn& fn) {
  auto cur = std::make_shared<StorageCursor>();
  cur->SetTransactionStore(store);
  if (ref && ref->root_ref) cur->SetRootRef(ref->root_ref.get());
  Error err = fn(*cur);
  cur->Release();
  return err;
}

Result<StorageCursorPtr> MemWorld::BuildStorageCursor(const Context&) {
  auto cur = std::make_shared<StorageCursor>();
  cur->SetTransactionStore(store);
  return cur;
}

Result<uint64_t> MemWorld::GetSeqno(const Context&) {
  auto l = bcast_.Lock();
  return seqno_;
}

Result<uint64_t> MemWorld::WaitSeqno(const Context& ctx, uint64_t seqno) {
  uint64_t got = 0;
  Error err = bcast_.Wait(ctx, [&](auto, auto) -> std::pair<bool, Error> {
    got = seqno_;
    return {got >= seqno, nullptr};
  });
  if (err) return errors::Fail(err);
  return got;
}

Result<ObjectStatePtr> MemWorld::CreateObject(const Context&, std::string_view key,
                                              const ObjectRef* root) {
  if (key.empty()) return errors::Fail(ErrEmptyObjectKey());
  if (Error err = CheckWrite()) return errors::Fail(err);
  auto l = bcast_.Lock();
  if (objects_.contains(key)) return errors::Fail(ErrObjectExists());
  Object o;
  if (root) o.ref = *root;
  o.rev = 1;
  CommitLocked(l, KeysChanged({std::string(key)}));
  o.mod_seqno = seqno_;
  objects_.emplace(std::string(key), std::move(o));
  return ObjectStatePtr(std::make_shared<MemObject>(shared_from_this(), std::string(key)));
}

Result<bool> MemWorld::DeleteObject(const Context&, std::string_view key) {
  if (Error err = CheckWrite()) return errors::Fail(err);
  auto l = bcast_.Lock();
  auto it = objects_.find(key);
  if (it == objects_.end()) return false;
  objects_.erase(it);
  const std::string node = "<" + std::string(key) + ">";
  std::vector<GraphQuad> gone;
  std::erase_if(quads_, [&](const GraphQuad& q) {
    bool hit = q.subject == node || q.obj == node;
    if (hit) gone.push_back(q);
    return hit;
  });
  CommitLocked(l, KeysChanged({std::string(key)}, std::move(gone)));
  return true;
}

Result<ObjectStatePtr> MemWorld::GetObject(const Context&, std::string_view key) {
  auto l = bcast_.Lock();
  if (!objects_.contains(key)) return ObjectStatePtr{};
  return ObjectStatePtr(std::make_shared<MemObject>(shared_from_this(), std::string(key)));
}

Result<bool> MemWorld::HasObject(const Context&, std::string_view key) {
  auto l = bcast_.Lock();
  return objects_.contains(key);
}

ObjectIteratorPtr MemWorld::IterateObjects(const Context&, std::string_view prefix, bool reversed) {
  std::vector<std::string> keys;
  {
    auto l = bcast_.Lock();
    for (auto it = objects_.lower_bound(prefix); it != objects_.end(); ++it) {
      if (!it->first.starts_with(prefix)) break;
      keys.push_back(it->first);
    }
  }
  if (reversed) std::reverse(keys.begin(), keys.end());
  return std::make_unique<MemIterator>(std::move(keys), reversed);
}

Result<ObjectStatePtr> MemWorld::RenameObject(const Context&, std::string_view old_key,
                                              std::string_view new_key, bool descendants) {
  if (old_key.empty() || new_key.empty()) return errors::Fail(ErrEmptyObjectKey());
  if (Error err = CheckWrite()) return errors::Fail(err);
  auto l = bcast_.Lock();
  if (!objects_.contains(old_key)) return errors::Fail(ErrObjectNotFound());
  std::vector<std::pair<std::string, std::string>> moves{
      {std::string(old_key), std::string(new_key)}};
  if (descendants) {
    for (const auto& [k, o] : objects_) {
      if (Under(k, old_key)) moves.emplace_back(k, std::string(new_key) + k.substr(old_key.size()));
    }
  }
  for (const auto& [from, to] : moves) {
    if (objects_.contains(to)) return errors::Fail(ErrObjectExists());
  }
  std::vector<std::string> keys;
  for (const auto& [from, to] : moves) {
    auto node = objects_.extract(from);
    node.key() = to;
    node.mapped().rev++;
    objects_.insert(std::move(node));
    keys.push_back(from);
    keys.push_back(to);
  }
  CommitLocked(l, KeysChanged(std::move(keys)));
  return ObjectStatePtr(std::make_shared<MemObject>(shared_from_this(), std::string(new_key)));
}

Error MemWorld::AccessCayleyGraph(const Context&, bool write, const CayleyFn&) {
  if (write && read_only_) return ErrReadOnly();
  return errors::New("memworld: no quad store");
}

Error MemWorld::DeleteGraphObject(const Context&, std::string_view key) {
  if (Error err = CheckWrite()) return err;
  auto l = bcast_.Lock();
  const std::string node = "<" + std::string(key) + ">";
  std::vector<GraphQuad> gone;
  std::erase_if(quads_, [&](const GraphQuad& q) {
    bool hit = q.subject == node || q.obj == node;
    if (hit) gone.push_back(q);
    return hit;
  });
  CommitLocked(l, KeysChanged({}, std::move(gone)));
  return nullptr;
}

Error MemWorld::DeleteGraphQuad(const Context&, const GraphQuad& q) {
  if (Error err = CheckWrite()) return err;
  auto l = bcast_.Lock();
  std::erase_if(quads_, [&](const GraphQuad& x) { return x == q; });
  CommitLocked(l, KeysChanged({}, {q}));
  return nullptr;
}

Result<std::vector<GraphQuad>> MemWorld::LookupGraphQuads(const Context&, const GraphQuad& filter,
                                                          uint32_t limit) {
  auto l = bcast_.Lock();
  std::vector<GraphQuad> out;
  for (const auto& q : quads_) {
    if (!Matches(q, filter)) continue;
    out.push_back(q);
    if (limit && out.size() >= limit) break;
  }
  return out;
}

Result<std::vector<std::vector<GraphQuad>>> MemWorld::LookupGraphQuadsBatch(
    const Context& ctx, const std::vector<GraphQuad>& filters, uint32_t limit) {
  std::vector<std::vector<GraphQuad>> out;
  for (const auto& f : filters) {
    auto got = LookupGraphQuads(ctx, f, limit);
    if (!got) return errors::Fail(got.error());
    out.push_back(std::move(*got));
  }
  return out;
}

Result<GraphPathQueryResult> MemWorld::QueryGraphPath(const Context& ctx, const GraphPathQuery& q) {
  return QueryGraphPathWithLookups(ctx, *this, &q);
}

Error MemWorld::SetGraphQuad(const Context&, const GraphQuad& q) {
  if (Error err = CheckWrite()) return err;
  auto l = bcast_.Lock();
  quads_.push_back(q);
  CommitLocked(l, KeysChanged({}, {q}));
  return nullptr;
}

ApplyOutcome MemWorld::ApplyWorldOp(const Context& ctx, Operation* op, const PeerID& sender) {
  if (!op) return {0, false, ErrEmptyOp()};
  if (auto* v = dynamic_cast<ValidatedOperation*>(op)) {
    if (Error err = v->Validate()) return {0, false, err};
  }
  if (Error err = CheckWrite()) return {0, false, err};
  auto out = op->ApplyWorldOp(ctx, Logger(), *this, sender);
  if (out.err) return {0, out.system, out.err};
  auto n = GetSeqno(ctx);
  return {n ? *n : 0, false, nullptr};
}

Result<ListedObjects> MemWorld::ListObjectsWithType(const Context&, std::string_view type_id,
                                                    std::string_view start_after, uint32_t limit) {
  const std::string want = "<types/" + std::string(type_id) + ">";
  std::vector<std::string> keys;
  {
    auto l = bcast_.Lock();
    for (const auto& q : quads_) {
      if (q.predicate != "<type>" || q.obj != want || q.subject.size() < 2) continue;
      keys.push_back(q.subject.substr(1, q.subject.size() - 2));
    }
  }
  std::sort(keys.begin(), keys.end());
  ListedObjects out;
  for (const auto& k : keys) {
    if (!start_after.empty() && k <= start_after) continue;
    if (limit && out.keys.size() >= limit) {
      out.more = true;
      break;
    }
    out.keys.push_back(k);
  }
  return out;
}

Result<WorldStagePtr> MemWorld::StageWorldState(const Context&) {
  if (Error err = CheckWrite()) return errors::Fail(err);
  return WorldStagePtr(std::make_shared<MemStage>(shared_from_this()));
}

std::shared_ptr<MemHistoryWorld> MemHistoryWorld::New() {
  return std::shared_ptr<MemHistoryWorld>(new MemHistoryWorld());
}

Error MemHistoryWorld::WatchChanges(const Context& ctx, uint64_t seqno, const ChangeFilter& filter,
                                    const ChangeFn& fn) {
  {
    std::lock_guard l(hook_mu_);
    watch_started_.Close();
  }
  for (;;) {
    auto got = WaitSeqno(ctx, seqno + 1);
    if (!got) return got.error();
    auto changes = Changes();
    for (; seqno < *got; seqno++) {
      const ChangeSetPtr& cs = changes[seqno];
      if (!Accepts(filter, cs)) continue;
      if (Error err = fn(seqno + 1, cs)) return err;
    }
  }
}

void MemHistoryWorld::SetWatchStarted(base::wait::WaitCh ch) {
  std::lock_guard l(hook_mu_);
  watch_started_ = std::move(ch);
}

}  // namespace db::world::testing
