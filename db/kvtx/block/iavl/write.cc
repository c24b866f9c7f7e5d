// Insertion, removal and balancing.
#include <algorithm>

#include "db/block/blob/blob.h"
#include "db/block/unmarshal.h"
#include "db/kvtx/block/iavl/iavl.h"
#include "db/kvtx/block/iavl/internal.h"

namespace db::kvtx::block::iavl {

namespace errors = base::errors;
namespace blob = bk::blob;

namespace {

uint32_t heightOf(const Followed& f) { return f.node ? f.node->rec.height : 0; }
uint64_t sizeOf(const Followed& f) { return f.node ? f.node->rec.size : 0; }

struct Children {
  Followed left, right;
};

Result<Children> loadNodeChildren(const Context& ctx, const NodePtr& n, const bk::Cursor& c) {
  auto l = FollowLeft(*n, ctx, c);
  if (!l) return errors::Fail(l.error());
  auto r = FollowRight(*n, ctx, c);
  if (!r) return errors::Fail(r.error());
  return Children{std::move(*l), std::move(*r)};
}

void setHeightAndSize(const NodePtr& n, const bk::Cursor& c, const Children& ch) {
  n->rec.height = 1 + std::max(heightOf(ch.left), heightOf(ch.right));
  n->rec.size = sizeOf(ch.left) + sizeOf(ch.right);
  c.SetBlock(n, true);
}

Error calcNodeHeightAndSize(const Context& ctx, const NodePtr& n, const bk::Cursor& c) {
  auto ch = loadNodeChildren(ctx, n, c);
  if (!ch) return ch.error();
  setHeightAndSize(n, c, *ch);
  return nullptr;
}

Result<int64_t> calcNodeBalance(const Context& ctx, const NodePtr& n, const bk::Cursor& c) {
  auto ch = loadNodeChildren(ctx, n, c);
  if (!ch) return errors::Fail(ch.error());
  return int64_t{heightOf(ch->left)} - int64_t{heightOf(ch->right)};
}

Result<Followed> rotateNodeRight(const Context& ctx, const NodePtr& n, const bk::Cursor& c) {
  auto l = FollowLeft(*n, ctx, c);
  if (!l) return errors::Fail(l.error());
  if (!l->node) return errors::Fail(bk::ErrUnexpectedType);
  bk::Cursor lr = l->cursor.FollowRef(kRightRefID, bk::Clone(l->node->rec.right_child_ref.get()));
  c.SetRef(kLeftRefID, lr);
  l->cursor.SetRef(kRightRefID, c);
  if (Error err = calcNodeHeightAndSize(ctx, n, c)) return errors::Fail(err);
  if (Error err = calcNodeHeightAndSize(ctx, l->node, l->cursor)) return errors::Fail(err);
  return l;
}

Result<Followed> rotateNodeLeft(const Context& ctx, const NodePtr& n, const bk::Cursor& c) {
  auto r = FollowRight(*n, ctx, c);
  if (!r) return errors::Fail(r.error());
  if (!r->node) return errors::Fail(bk::ErrUnexpectedType);
  bk::Cursor rl = r->cursor.FollowRef(kLeftRefID, bk::Clone(r->node->rec.left_child_ref.get()));
  c.SetRef(kRightRefID, rl);
  r->cursor.SetRef(kLeftRefID, c);
  if (Error err = calcNodeHeightAndSize(ctx, n, c)) return errors::Fail(err);
  if (Error err = calcNodeHeightAndSize(ctx, r->node, r->cursor)) return errors::Fail(err);
  return r;
}

Result<Followed> balanceFromLoadedChildren(const Context& ctx, const NodePtr& n,
                                           const bk::Cursor& c, const Children& ch) {
  int64_t d = int64_t{heightOf(ch.left)} - int64_t{heightOf(ch.right)};
  if (d > 1) {
    auto bf = calcNodeBalance(ctx, ch.left.node, ch.left.cursor);
    if (!bf) return errors::Fail(bf.error());
    if (*bf < 0) {
      auto top = rotateNodeLeft(ctx, ch.left.node, ch.left.cursor);
      if (!top) return top;
      c.SetRef(kLeftRefID, top->cursor);
      if (Error err = calcNodeHeightAndSize(ctx, n, c)) return errors::Fail(err);
    }
    return rotateNodeRight(ctx, n, c);
  }
  if (d < -1) {
    auto bf = calcNodeBalance(ctx, ch.right.node, ch.right.cursor);
    if (!bf) return errors::Fail(bf.error());
    if (*bf > 0) {
      auto top = rotateNodeRight(ctx, ch.right.node, ch.right.cursor);
      if (!top) return top;
      c.SetRef(kRightRefID, top->cursor);
      if (Error err = calcNodeHeightAndSize(ctx, n, c)) return errors::Fail(err);
    }
    return rotateNodeLeft(ctx, n, c);
  }
  return Followed{n, c};
}

bool hasDigest(const bk::RefPtr& ref) {
  return ref && ref->hash && ref->hash->hash_type != 0 && !ref->hash->hash.empty();
}

}  // namespace

Error Tx::setNodeValue(const Context& ctx, const bk::Cursor& leaf_cursor, NodeBlock& leaf,
                       const bk::Cursor* value, bool is_blob) {
  if (!is_blob) {
    bk::RefPtr ref = value ? value->GetRef() : nullptr;
    if (ref) {
      leaf.rec.value_ref = bk::BlockRef(*ref);
    } else {
      leaf.rec.value_ref.reset();
    }
    leaf_cursor.SetRef(kValueRefID, value ? *value : bk::Cursor());
    return nullptr;
  }
  bk::Cursor vc;
  if (value && *value) {
    vc = *value;
  } else {
    vc = leaf_cursor.Detach(false);
    vc.ClearAllRefs();
    vc.SetBlock(nullptr, false);
  }
  if (!vc.GetBlock().first) {
    if (hasDigest(vc.GetRef())) {
      auto b = bk::UnmarshalBlock<blob::BlobBlock>(ctx, vc);
      if (!b) return b.error();
    } else {
      vc.SetBlock(std::make_shared<blob::BlobBlock>(), false);
    }
  }
  return vc.SetAsSubBlock(kValueBlobID, leaf_cursor);
}

Result<Tx::Inserted> Tx::setFromNode(const Context& ctx, const bk::Cursor& c, NodePtr n,
                                     std::string_view key, const bk::Cursor* value, bool is_blob) {
  if (!n) return errors::Fail(bk::ErrUnexpectedType);
  if (n->IsInner()) {
    bool left = key < std::string_view(n->rec.key);
    auto ch = left ? FollowLeft(*n, ctx, c) : FollowRight(*n, ctx, c);
    if (!ch) return errors::Fail(ch.error());
    auto sub = setFromNode(ctx, ch->cursor, ch->node, key, value, is_blob);
    if (!sub) return sub;
    if (!sub->changed) return Inserted{n, c, false};
    c.SetRef(left ? kLeftRefID : kRightRefID, sub->cursor);
    auto kids = loadNodeChildren(ctx, n, c);
    if (!kids) return errors::Fail(kids.error());
    setHeightAndSize(n, c, *kids);
    auto top = balanceFromLoadedChildren(ctx, n, c, *kids);
    if (!top) return errors::Fail(top.error());
    return Inserted{std::move(top->node), std::move(top->cursor), true};
  }
  if (key != n->rec.key && n->rec.size != 0) {
    // Split: a new inner node over the existing leaf and a new one.
    bk::Cursor ic = c.Detach(false);
    ic.ClearAllRefs();
    auto inner = std::make_shared<NodeBlock>();
    inner->rec.height = 1;
    inner->rec.size = 2;
    ic.SetBlock(inner, true);
    uint32_t new_id;
    if (key < std::string_view(n->rec.key)) {
      inner->rec.key = n->rec.key;
      ic.SetRef(kRightRefID, c);
      new_id = kLeftRefID;
    } else {
      inner->rec.key = std::string(key);
      ic.SetRef(kLeftRefID, c);
      new_id = kRightRefID;
    }
    bk::Cursor lc = ic.FollowRef(new_id, nullptr);
    lc.ClearAllRefs();
    auto leaf = std::make_shared<NodeBlock>();
    leaf->rec.key = std::string(key);
    leaf->rec.size = 1;
    lc.SetBlock(leaf, true);
    Error err = setNodeValue(ctx, lc, *leaf, value, is_blob);
    if (err) return errors::Fail(err);
    return Inserted{std::move(inner), std::move(ic), true};
  }
  n->rec = Node();
  n->blob = nullptr;
  n->rec.key = std::string(key);
  n->rec.size = 1;
  c.SetBlock(n, true);
  c.ClearAllRefs();
  if (Error err = setNodeValue(ctx, c, *n, value, is_blob)) return errors::Fail(err);
  return Inserted{n, c, true};
}

Error Tx::setFromRoot(const Context& ctx, std::string_view key, const bk::Cursor* value,
                      bool is_blob) {
  NodePtr n = root_ ? root_ : std::make_shared<NodeBlock>();
  auto r = setFromNode(ctx, bcs_, n, key, value, is_blob);
  if (!r) return r.error();
  if (!r->changed) return nullptr;
  setRootCursor(r->cursor, r->node);
  return nullptr;
}

Error Tx::Set(const Context& ctx, std::string_view key, std::string_view value) {
  if (key.empty()) return kvtx::ErrEmptyKey();
  if (value.empty()) return setFromRoot(ctx, key, nullptr, true);
  bk::Cursor vc = bcs_.Detach(false);
  vc.ClearAllRefs();
  auto b = blob::BuildBlob(ctx, static_cast<int64_t>(value.size()), blob::BytesReader(value), vc,
                           nullptr);
  if (!b) return b.error();
  return setFromRoot(ctx, key, &vc, true);
}

Error Tx::SetCursorAtKey(const Context& ctx, std::string_view key, kvtx::CursorPtr cursor,
                         bool is_blob) {
  if (key.empty()) return kvtx::ErrEmptyKey();
  return setFromRoot(ctx, key, cursor.get(), is_blob);
}

Result<Tx::Removed> Tx::removeFromNode(const Context& ctx, const bk::Cursor& c, const NodePtr& n,
                                       std::string_view key) {
  if (!n) return Removed{};
  if (n->IsInner()) {
    bool left = key < std::string_view(n->rec.key);
    auto ch = left ? FollowLeft(*n, ctx, c) : FollowRight(*n, ctx, c);
    if (!ch) return errors::Fail(ch.error());
    if (Error err = CheckChildHeight(*n, ch->node)) return errors::Fail(err);
    auto sub = removeFromNode(ctx, ch->cursor, ch->node, key);
    if (!sub || !sub->leaf) return sub;
    if (sub->replacement) {
      std::string up;
      if (left) {
        c.SetRef(kLeftRefID, sub->replacement);
        up = std::move(sub->up_key);
      } else {
        c.SetRef(kRightRefID, sub->replacement);
        if (!sub->up_key.empty()) {
          n->rec.key = std::move(sub->up_key);
          c.SetBlock(n, true);
        }
      }
      if (Error err = calcNodeHeightAndSize(ctx, n, c)) return errors::Fail(err);
      return Removed{c,
                     std::move(up),
                     std::move(sub->leaf_cursor),
                     std::move(sub->leaf),
                     std::move(sub->value_cursor),
                     sub->value_is_blob};
    }
    // The child was the removed leaf: its sibling takes this node's place.
    auto other = left ? FollowRight(*n, ctx, c) : FollowLeft(*n, ctx, c);
    if (!other) return errors::Fail(other.error());
    return Removed{std::move(other->cursor),     left ? n->rec.key : std::string(),
                   std::move(sub->leaf_cursor),  std::move(sub->leaf),
                   std::move(sub->value_cursor), sub->value_is_blob};
  }
  if (key.empty() || key != n->rec.key) return Removed{};
  auto [vc, is_blob] = FollowValue(*n, c);
  return Removed{{}, {}, c, n, std::move(vc), is_blob};
}

Result<Tx::Removed> Tx::removeFromRoot(const Context& ctx, std::string_view key) {
  auto r = removeFromNode(ctx, bcs_, root_, key);
  if (!r || !r->leaf) return r;
  if (r->replacement) {
    auto n = LoadNode(ctx, r->replacement);
    if (!n) return errors::Fail(n.error());
    setRootCursor(r->replacement, std::move(*n));
  } else {
    auto e = std::make_shared<NodeBlock>();
    bcs_.SetBlock(e, true);
    bcs_.ClearAllRefs();
    setRootCursor(bcs_, std::move(e));
  }
  r->up_key.clear();
  return r;
}

bool Tx::prepareRemove() {
  if (!root_) root_ = std::make_shared<NodeBlock>();
  return root_->rec.size == 0;
}

Error Tx::Delete(const Context& ctx, std::string_view key) {
  if (key.empty()) return kvtx::ErrEmptyKey();
  if (prepareRemove()) return nullptr;
  auto r = removeFromRoot(ctx, key);
  return r ? nullptr : r.error();
}

Result<std::optional<std::string>> Tx::GetAndDelete(const Context& ctx, std::string_view key) {
  if (key.empty()) return errors::Fail(kvtx::ErrEmptyKey());
  if (prepareRemove()) return std::optional<std::string>();
  auto r = removeFromRoot(ctx, key);
  if (!r) return errors::Fail(r.error());
  if (!r->leaf) return std::optional<std::string>();
  auto v = ReadValueAt(ctx, r->value_cursor, r->value_is_blob);
  if (!v) return errors::Fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

Result<kvtx::CursorPtr> Tx::DeleteCursorAtKey(const Context& ctx, std::string_view key) {
  if (key.empty()) return errors::Fail(kvtx::ErrEmptyKey());
  if (prepareRemove()) return kvtx::CursorPtr();
  auto r = removeFromRoot(ctx, key);
  if (!r) return errors::Fail(r.error());
  if (!r->leaf) return kvtx::CursorPtr();
  return std::make_shared<bk::Cursor>(std::move(r->value_cursor));
}

}  // namespace db::kvtx::block::iavl
