// Detaching a position into a transaction of its own, and copying a loaded subtree.
#include <unordered_map>

#include "db/block/cursor.h"

namespace db::block {

NodePtr CloneNode(const Node& n) {
  auto c = std::make_shared<Node>();
  c->ref = Clone(n.ref.get());
  c->is_sub_block = n.is_sub_block;
  c->dirty = n.dirty;
  c->moved = n.moved;
  c->shared = n.shared;
  c->pre_write = n.pre_write;
  c->blk = n.blk;
  return c;
}

Cursor Cursor::DetachTransaction() const {
  if (!pos_) return {};
  NodePtr copy = CloneNode(*pos_);
  copy->pre_write = nullptr;
  copy->is_sub_block = false;
  StorePtr store = store_;
  if (!store && t_) store = t_->stagedReadStore();
  TxPtr t = t_ ? t_->cloneDetached(copy, true) : nullptr;
  return Cursor(std::move(t), std::move(store), std::move(copy));
}

namespace {

// Copies the loaded subtree below src onto dst; parents are copied before their children, and the
// copies of inline parts are the very objects inside the copied parent blocks.
void CopyToRecursive(const NodePtr& src, const NodePtr& dst, const Transaction* dst_tx,
                     bool clone_blocks, bool mark_dirty) {
  std::unordered_map<Node*, NodePtr> copies;
  copies.reserve(src->ref_handles.size() + 1);
  bool writable = !dst_tx || !dst_tx->IsReadOnly();
  auto relink = [&](Node& n, const NodePtr& copy) {
    copy->parents.clear();
    for (const auto& w : n.parents) {
      LinkPtr l = w.lock();
      NodePtr parent = l ? l->src.lock() : nullptr;
      if (!parent) continue;
      auto it = copies.find(parent.get());
      if (it == copies.end()) continue;  // outside the copied subtree
      const NodePtr& pc = it->second;
      auto link = std::make_shared<Link>(Link{l->id, pc, copy});
      copy->parents.push_back(link);
      pc->ref_handles[l->id] = link;
      if (!copy->is_sub_block && writable && !OwnBlock(*pc)) {
        if (auto* wr = As<BlockWithRefs>(pc->blk.get())) {
          wr->ApplyBlockRef(l->id, copy->ref.get());
        }
      }
    }
  };
  std::vector<NodePtr> stack{src};
  while (!stack.empty()) {
    NodePtr n = std::move(stack.back());
    stack.pop_back();
    if (auto it = copies.find(n.get()); it != copies.end()) {
      relink(*n, it->second);
      continue;
    }
    NodePtr copy = n == src ? dst : CloneNode(*n);
    relink(*n, copy);
    if (clone_blocks) {
      copy->blk = nullptr;
      copy->shared = false;
      if (n->is_sub_block && !copy->parents.empty()) {
        LinkPtr first = copy->parents.front().lock();
        NodePtr pc = first ? first->src.lock() : nullptr;
        if (auto* ws = pc ? As<BlockWithSubBlocks>(pc->blk.get()) : nullptr) {
          if (SubBlockCtor ctor = ws->GetSubBlockCtor(first->id)) copy->blk = ctor(true);
        }
      }
      if ((!n->is_sub_block || !copy->blk) && n->blk) {
        auto c = block::CloneBlock(n->blk.get());
        if (c) copy->blk = std::move(*c);
        if (n->is_sub_block && copy->blk) {
          auto sub = AsShared<SubBlock>(copy->blk);
          for (const auto& w : copy->parents) {
            LinkPtr l = w.lock();
            NodePtr pc = l ? l->src.lock() : nullptr;
            auto* ws = pc ? As<BlockWithSubBlocks>(pc->blk.get()) : nullptr;
            if (ws && sub) ws->ApplySubBlock(l->id, sub);
          }
        }
      }
    }
    if (mark_dirty) copy->dirty = true;
    for (const auto& [id, l] : n->ref_handles) {
      if (l->target) stack.push_back(l->target);
    }
    copies.emplace(n.get(), std::move(copy));
  }
}

}  // namespace

Cursor Cursor::DetachRecursive(bool detach_transaction, bool clone_blocks, bool mark_dirty) const {
  if (!pos_) return {};
  auto lock = Lock();
  NodePtr copy = CloneNode(*pos_);
  copy->is_sub_block = false;
  TxPtr t = t_;
  if (detach_transaction && t_) t = t_->cloneDetached(copy, !clone_blocks);
  CopyToRecursive(pos_, copy, t.get(), clone_blocks, mark_dirty);
  return Cursor(std::move(t), store_, std::move(copy));
}

}  // namespace db::block
