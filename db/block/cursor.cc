#include "db/block/cursor.h"

#include <algorithm>

namespace db::block {

namespace errors = base::errors;

const Error ErrCursorTransactionMismatch = errors::New("cursor block transaction mismatch");
const Error ErrCursorsTransactionDiffer = errors::New("cursors must share same block transaction");
const Error ErrSubBlockOfItself = errors::New("cannot set cursor as sub-block of itself");

namespace {

NodePtr SourceOf(const LinkPtr& l) { return l ? l->src.lock() : nullptr; }

// Removes node's links from parent (dead links go too); the map entries are left alone.
std::vector<LinkPtr> NodeRemoveParent(Node& node, const Node* parent) {
  std::vector<LinkPtr> removed;
  for (size_t i = 0; i < node.parents.size();) {
    LinkPtr l = node.parents[i].lock();
    NodePtr src = SourceOf(l);
    if (!src || src.get() == parent) {
      if (l) removed.push_back(std::move(l));
      node.parents[i] = std::move(node.parents.back());
      node.parents.pop_back();
      continue;
    }
    ++i;
  }
  return removed;
}

// Removes child's links from parent, or from every parent when parent is null, with the parents'
// map entries that hold those links.
void RemoveParent(Node& child, const Node* parent) {
  std::vector<LinkPtr> removed;
  if (parent) {
    removed = NodeRemoveParent(child, parent);
  } else {
    for (auto& w : child.parents) {
      if (LinkPtr l = w.lock()) removed.push_back(std::move(l));
    }
    child.parents.clear();
  }
  for (const LinkPtr& l : removed) {
    NodePtr src = SourceOf(l);
    if (!src) continue;
    auto it = src->ref_handles.find(l->id);
    if (it != src->ref_handles.end() && it->second == l) src->ref_handles.erase(it);
  }
}

std::vector<NodePtr> ParentNodes(const Node& n) {
  std::vector<NodePtr> out;
  out.reserve(n.parents.size());
  for (const auto& w : n.parents) {
    if (NodePtr src = SourceOf(w.lock())) out.push_back(std::move(src));
  }
  return out;
}

}  // namespace

Error OwnBlock(Node& n) {
  if (!n.shared) return nullptr;
  auto c = block::CloneBlock(n.blk.get());
  if (!c) return c.error();
  n.blk = std::move(*c);
  n.shared = false;
  return nullptr;
}

std::unique_lock<std::mutex> Cursor::Lock() const {
  if (!t_) return {};
  return std::unique_lock<std::mutex>(t_->mtx_);
}

// Marks start and its ancestors dirty, stopping at nodes already dirty and not moved.
void MarkNodeDirty(bool* tx_dirty, Node* start) {
  if (tx_dirty) *tx_dirty = true;
  std::vector<Node*> stack{start};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n->dirty && !n->moved) continue;
    n->dirty = true;
    n->moved = false;
    for (const auto& w : n->parents) {
      if (NodePtr src = SourceOf(w.lock())) stack.push_back(src.get());
    }
  }
}

void Cursor::markDirty() const {
  if (!t_ || !pos_) return;
  MarkNodeDirty(&t_->dirty_, pos_.get());
}

namespace {

// Links child under parent at id, replacing what was there.
LinkPtr AddParent(bool* tx_dirty, const NodePtr& child, const NodePtr& parent, uint32_t id) {
  if (!child || !parent || child == parent) return nullptr;
  auto it = parent->ref_handles.find(id);
  if (it != parent->ref_handles.end() && it->second && it->second->target) {
    NodeRemoveParent(*it->second->target, parent.get());
  }
  auto link = std::make_shared<Link>(Link{id, parent, child});
  NodeRemoveParent(*child, parent.get());
  child->parents.push_back(link);
  parent->ref_handles[id] = link;
  if (child->dirty && !parent->dirty && tx_dirty) MarkNodeDirty(tx_dirty, parent.get());
  return link;
}

}  // namespace

Cursor Cursor::followRef(uint32_t id, RefPtr ref) const {
  auto it = pos_->ref_handles.find(id);
  if (it != pos_->ref_handles.end() && it->second->target) return At(it->second->target);
  auto child = std::make_shared<Node>();
  child->ref = std::move(ref);
  AddParent(t_ ? &t_->dirty_ : nullptr, child, pos_, id);
  return At(std::move(child));
}

Cursor Cursor::FollowRef(uint32_t id, RefPtr ref) const {
  if (!pos_) return {};
  auto lock = Lock();
  return followRef(id, std::move(ref));
}

Cursor Cursor::followSubBlock(uint32_t id) const {
  auto it = pos_->ref_handles.find(id);
  if (it != pos_->ref_handles.end() && it->second->target) return At(it->second->target);
  auto* container = As<BlockWithSubBlocks>(pos_->blk.get());
  if (!container) return {};
  if (pos_->shared && (!t_ || !t_->IsReadOnly())) {
    // The part is changed through its parent: the parent becomes private first.
    if (OwnBlock(*pos_)) return {};
    container = As<BlockWithSubBlocks>(pos_->blk.get());
  }
  SubBlockCtor ctor = container->GetSubBlockCtor(id);
  if (!ctor) return {};
  SubBlockPtr sub = ctor(true);
  if (!sub || sub->IsNil()) return {};
  auto child = std::make_shared<Node>();
  child->is_sub_block = true;
  child->blk = std::move(sub);
  child->shared = pos_->shared;
  AddParent(t_ ? &t_->dirty_ : nullptr, child, pos_, id);
  return At(std::move(child));
}

Cursor Cursor::FollowSubBlock(uint32_t id) const {
  if (!pos_) return {};
  auto lock = Lock();
  return followSubBlock(id);
}

Cursor Cursor::GetExistingRef(uint32_t id) const {
  if (!pos_) return {};
  auto lock = Lock();
  auto it = pos_->ref_handles.find(id);
  if (it == pos_->ref_handles.end() || !it->second->target) return {};
  return At(it->second->target);
}

Result<std::map<uint32_t, Cursor>> Cursor::GetAllRefs(bool loaded_only) const {
  std::map<uint32_t, Cursor> out;
  if (!pos_) return out;
  auto lock = Lock();
  if (!pos_->blk) return out;
  for (const auto& [id, l] : pos_->ref_handles) {
    if (l->target) out.emplace(id, At(l->target));
  }
  if (loaded_only) return out;
  if (auto* wr = As<BlockWithRefs>(pos_->blk.get())) {
    auto refs = wr->GetBlockRefs();
    if (!refs) return errors::Fail(refs.error());
    for (const auto& [id, r] : *refs) {
      if (GetEmpty(r) || out.contains(id)) continue;
      out.emplace(id, followRef(id, Clone(r)));
    }
  }
  if (auto* ws = As<BlockWithSubBlocks>(pos_->blk.get())) {
    for (const auto& [id, sub] : ws->GetSubBlocks()) {
      if (!sub || out.contains(id)) continue;
      out.emplace(id, followSubBlock(id));
    }
  }
  return out;
}

std::vector<Cursor> Cursor::Parents() const {
  if (!t_ || !pos_) return {};
  auto lock = Lock();
  std::vector<Cursor> out;
  for (NodePtr& p : ParentNodes(*pos_)) out.push_back(At(std::move(p)));
  return out;
}

std::pair<ObjectPtr, bool> Cursor::GetBlock() const {
  if (!pos_) return {nullptr, false};
  auto lock = Lock();
  return {pos_->blk, pos_->is_sub_block};
}

RefPtr Cursor::GetRef() const { return pos_ ? pos_->ref : nullptr; }

bool Cursor::IsDirty() const {
  if (!pos_) return false;
  auto lock = Lock();
  return pos_->dirty;
}

bool Cursor::IsSubBlock() const {
  if (!pos_) return false;
  auto lock = Lock();
  return pos_->is_sub_block;
}

Result<BlockPtr> Cursor::CloneBlock() const {
  if (!pos_) return BlockPtr();
  auto lock = Lock();
  return block::CloneBlock(pos_->blk.get());
}

std::pair<StorePtr, bool> Cursor::GetBlockStore() const {
  if (store_) return {store_, true};
  return {t_ ? t_->store_ : nullptr, false};
}

Error Cursor::recordBase() const {
  if (!t_ || !t_->replacements_) return nullptr;
  Node& n = *pos_;
  if (n.is_sub_block || n.base || GetEmpty(n.ref.get())) return nullptr;
  auto refs = ExtractBlockRefs(n.blk.get());
  if (!refs) return refs.error();
  auto base = std::make_shared<PageBase>();
  base->ref = CloneRef(*n.ref);
  base->refs = CloneBlockRefs(*refs);
  n.base = std::move(base);
  return nullptr;
}

void Cursor::SetBlock(ObjectPtr blk, bool mark_dirty) const {
  if (!pos_) return;
  auto lock = Lock();
  if (!blk) {
    pos_->ref = nullptr;
    pos_->base = nullptr;
  }
  pos_->blk = std::move(blk);
  pos_->shared = false;
  pos_->pre_write = nullptr;
  if (mark_dirty) {
    markDirty();
  } else if (pos_->blk) {
    (void)recordBase();
  }
}

void Cursor::MarkDirty() const {
  if (!pos_) return;
  auto lock = Lock();
  markDirty();
}

void Cursor::SetPreWriteHook(PreWriteHook hook) const {
  if (pos_) pos_->pre_write = std::move(hook);
}

void Cursor::SetRefAtCursor(RefPtr ref, bool drop_block) const {
  if (!pos_) return;
  auto lock = Lock();
  if (ref && pos_->ref && EqualsRef(ref.get(), pos_->ref.get())) return;
  if (ref == pos_->ref) return;
  pos_->ref = std::move(ref);
  pos_->base = nullptr;
  if (drop_block) {
    pos_->blk = nullptr;
    pos_->shared = false;
    pos_->pre_write = nullptr;
  }
  markDirty();
}

void Cursor::clearRef(uint32_t id) const {
  auto it = pos_->ref_handles.find(id);
  if (it == pos_->ref_handles.end()) return;
  LinkPtr l = it->second;
  if (l->target) RemoveParent(*l->target, pos_.get());
  pos_->ref_handles.erase(id);
}

void Cursor::ClearRef(uint32_t id) const {
  if (!pos_) return;
  auto lock = Lock();
  clearRef(id);
}

void Cursor::ClearAllRefs() const {
  if (!pos_) return;
  auto lock = Lock();
  auto handles = std::move(pos_->ref_handles);
  pos_->ref_handles.clear();
  for (auto& [id, l] : handles) {
    if (l->target) NodeRemoveParent(*l->target, pos_.get());
  }
}

void Cursor::SetRef(uint32_t id, const Cursor& child) const {
  if (!child) {
    ClearRef(id);
    return;
  }
  if (!pos_ || this == &child || pos_ == child.pos_ || t_ != child.t_) return;
  auto lock = Lock();
  clearRef(id);
  Node& c = *child.pos_;
  bool was_sub = c.is_sub_block;
  if (was_sub) {
    // It becomes a referenced block; its former parent keeps its own copy of the part.
    c.is_sub_block = false;
    c.parents.clear();
  }
  bool moved = !was_sub && (!c.dirty || c.moved) && !GetEmpty(c.ref.get());
  if (!AddParent(t_ ? &t_->dirty_ : nullptr, child.pos_, pos_, id)) {
    pos_->ref_handles.erase(id);
    return;
  }
  child.markDirty();
  c.moved = moved;
}

Error Cursor::SetAsSubBlock(uint32_t id, const Cursor& container) const {
  if (!pos_ || !container.pos_) return ErrNilCursor;
  if (t_ != container.t_) return ErrCursorsTransactionDiffer;
  if (this == &container) return ErrSubBlockOfItself;
  auto lock = Lock();
  Node& part = *pos_;
  Node& box = *container.pos_;
  if (!part.blk || !box.blk) return ErrNilBlock;
  if (!As<BlockWithSubBlocks>(box.blk.get())) return ErrNotBlockWithSubBlocks;
  if (Error err = OwnBlock(box)) return err;
  auto sub = AsShared<SubBlock>(part.blk);
  if (!sub) return ErrNotSubBlock;
  auto it = box.ref_handles.find(id);
  if (it != box.ref_handles.end() && it->second->target == pos_ && part.is_sub_block)
    return nullptr;
  RemoveParent(part, nullptr);
  part.is_sub_block = true;
  AddParent(t_ ? &t_->dirty_ : nullptr, pos_, container.pos_, id);
  Error err = As<BlockWithSubBlocks>(box.blk.get())->ApplySubBlock(id, sub);
  if (err) return err;
  container.markDirty();
  return nullptr;
}

Cursor Cursor::Detach(bool keep_children) const {
  if (!pos_) return {};
  auto lock = Lock();
  NodePtr copy = CloneNode(*pos_);
  copy->pre_write = nullptr;
  copy->is_sub_block = false;
  if (keep_children && t_) {
    for (const auto& [id, l] : pos_->ref_handles) {
      if (l->target && SourceOf(l) == pos_) AddParent(&t_->dirty_, l->target, copy, id);
    }
  }
  return At(std::move(copy));
}

std::optional<std::map<uint32_t, Cursor>> Cursor::DiscardDetached() const {
  if (!pos_) return std::nullopt;
  auto lock = Lock();
  if (!ParentNodes(*pos_).empty() || (t_ && t_->root_ == pos_)) return std::nullopt;
  std::map<uint32_t, Cursor> out;
  auto handles = std::move(pos_->ref_handles);
  pos_->ref_handles.clear();
  for (auto& [id, l] : handles) {
    if (!l->target) continue;
    NodeRemoveParent(*l->target, pos_.get());
    out.emplace(id, At(l->target));
  }
  return out;
}

std::pair<TxPtr, Cursor> NewTransaction(StorePtr store, std::shared_ptr<Transformer> xfrm,
                                        RefPtr root, const PutOpts* opts) {
  TxPtr t(new Transaction());
  if (opts) t->put_opts_ = opts->CloneVT();
  t->put_opts_.force_block_ref = nullptr;
  if (t->put_opts_.hash_type == net::hash::HashType_UNKNOWN) {
    HashType st = store ? store->GetHashType() : net::hash::HashType_UNKNOWN;
    t->put_opts_.hash_type = st != net::hash::HashType_UNKNOWN ? st : net::hash::HashType_SHA256;
  }
  t->store_ = std::move(store);
  t->xfrm_ = std::move(xfrm);
  t->root_ = std::make_shared<Node>();
  t->root_->ref = std::move(root);
  Cursor c(t, nullptr, t->root_);
  return {std::move(t), std::move(c)};
}

Error Transaction::SetRoot(const Cursor& c) {
  if (c.t_.get() != this) return ErrCursorTransactionMismatch;
  if (!c.pos_) return nullptr;
  std::lock_guard lock(mtx_);
  RemoveParent(*c.pos_, nullptr);
  root_ = c.pos_;
  c.markDirty();
  root_->dirty = true;
  dirty_ = true;
  return nullptr;
}

Result<std::vector<const BlockRef*>> ExtractBlockRefs(const Object* obj) {
  std::vector<const BlockRef*> out;
  if (!obj) return out;
  if (auto* wr = As<const BlockWithRefs>(obj)) {
    auto refs = wr->GetBlockRefs();
    if (!refs) return errors::Fail(refs.error());
    for (const auto& [id, r] : *refs) {  // std::map: ascending field ids
      if (!GetEmpty(r)) out.push_back(r);
    }
  }
  if (auto* ws = As<const BlockWithSubBlocks>(obj)) {
    for (const auto& [id, sub] : ws->GetSubBlocks()) {
      if (!sub || sub->IsNil()) continue;
      auto inner = ExtractBlockRefs(sub.get());
      if (!inner) return inner;
      out.insert(out.end(), inner->begin(), inner->end());
    }
  }
  return out;
}

}  // namespace db::block
