#include <algorithm>

#include "db/block/blob/blob.h"
#include "db/block/typed.h"
#include "db/block/unmarshal.h"
#include "db/kvtx/block/iavl/iavl.h"
#include "db/kvtx/block/iavl/internal.h"
#include "db/traceutil/traceutil.h"

namespace db::kvtx::block::iavl {

namespace errors = base::errors;
namespace blob = bk::blob;

Error CheckChildHeight(const NodeBlock& parent, const NodePtr& child) {
  if (!child || !parent.IsInner() || child->rec.height < parent.rec.height) return nullptr;
  return errors::Errorf("iavl node height {} not below its parent's height {}", child->rec.height,
                        parent.rec.height);
}

Result<std::string> ReadValueAt(const Context& ctx, const bk::Cursor& vc, bool is_blob) {
  if (is_blob) return blob::FetchToBytes(ctx, vc);
  auto got = vc.FetchLeaf(ctx);
  if (!got) return errors::Fail(got.error());
  return got->value_or(std::string());
}

Result<std::string> NodeToValue(const Context& ctx, const NodeBlock& leaf, const bk::Cursor& c) {
  auto [vc, is_blob] = FollowValue(leaf, c);
  return ReadValueAt(ctx, vc, is_blob);
}

Result<std::unique_ptr<Tx>> NewTx(const Context& ctx, const bk::Cursor& cursor, bk::TxPtr block_tx,
                                  bool write, RootChangedFn root_changed) {
  auto [tctx, task] = traceutil::NewTask(ctx, "mirel/kvtx-block-iavl/new-tx");
  auto [uctx, utask] = traceutil::NewTask(tctx, "mirel/kvtx-block-iavl/new-tx/unmarshal-root");
  auto root = bk::UnmarshalBlock<NodeBlock>(uctx, cursor);
  utask.End();
  if (!root) return errors::Fail(root.error());
  std::unique_ptr<Tx> t(new Tx());
  t->write_ = write;
  t->bcs_ = cursor;
  t->root_ = std::move(*root);
  t->tx_ = std::move(block_tx);
  t->root_changed_cb_ = std::move(root_changed);
  if (!write && t->root_ && t->root_->IsInner()) {
    const bk::BlockRef* refs[2] = {t->root_->rec.left_child_ref.get(),
                                   t->root_->rec.right_child_ref.get()};
    for (int i = 0; i < 2; ++i) {
      if (auto rc = bk::NewReadCursor(ctx, cursor, refs[i])) {
        t->read_branches_[i] = std::make_unique<bk::ReadCursor>(std::move(*rc));
      }
    }
  }
  return t;
}

Tx::~Tx() = default;

uint32_t Tx::Height() const { return root_ ? root_->rec.height : 0; }

Result<uint64_t> Tx::Size(const Context&) { return root_ ? root_->rec.size : 0; }

kvtx::CursorPtr Tx::GetCursor() { return std::make_shared<bk::Cursor>(bcs_); }

bool Tx::useReadPath() const { return read_branches_[0] && read_branches_[1]; }

Result<Tx::Found> Tx::getFromNode(const Context& ctx, std::string_view key) const {
  Found f{root_, bcs_};
  while (f.leaf && f.leaf->IsInner()) {
    bool left = key < std::string_view(f.leaf->rec.key);
    auto ch = left ? FollowLeft(*f.leaf, ctx, f.cursor) : FollowRight(*f.leaf, ctx, f.cursor);
    if (!ch) return errors::Fail(ch.error());
    if (Error err = CheckChildHeight(*f.leaf, ch->node)) return errors::Fail(err);
    f = Found{std::move(ch->node), std::move(ch->cursor)};
  }
  if (!f.leaf || f.leaf->rec.key != key) return Found{};
  return f;
}

Result<bool> Tx::hasFromNode(const Context& ctx, std::string_view key) const {
  NodePtr n = root_;
  bk::Cursor c = bcs_;
  while (n) {
    if (n->rec.key == key && !key.empty()) return true;
    if (!n->IsInner()) return false;
    bool left = key < std::string_view(n->rec.key);
    auto ch = left ? FollowLeft(*n, ctx, c) : FollowRight(*n, ctx, c);
    if (!ch) return errors::Fail(ch.error());
    if (Error err = CheckChildHeight(*n, ch->node)) return errors::Fail(err);
    n = std::move(ch->node);
    c = std::move(ch->cursor);
  }
  return false;
}

Result<Tx::Found> Tx::findReadLeaf(const Context& ctx, std::string_view key,
                                   bool with_cursor) const {
  if (Error err = ctx.Err()) return errors::Fail(err);
  bk::ReadCursor rc =
      key >= std::string_view(root_->rec.key) ? *read_branches_[1] : *read_branches_[0];
  const NodeBlock* parent = root_.get();
  NodePtr keep;
  for (;;) {
    auto got = rc.Unmarshal<NodeBlock>(ctx);
    if (!got) return errors::Fail(got.error());
    NodePtr n = std::move(*got);
    if (!n) return Found{};
    if (Error err = n->Validate()) return errors::Fail(err);
    if (Error err = CheckChildHeight(*parent, n)) return errors::Fail(err);
    if (!n->IsInner()) {
      if (n->rec.key != key) return Found{};
      if (!with_cursor) return Found{std::move(n), {}};
      bk::Cursor c = rc.Cursor();
      auto plain = bk::UnmarshalBlock<NodeBlock>(ctx, c);
      if (!plain) return errors::Fail(plain.error());
      if (!*plain) return errors::Fail(bk::ErrUnexpectedType);
      return Found{std::move(*plain), std::move(c)};
    }
    if (key < std::string_view(n->rec.key)) {
      rc = rc.FollowRef(kLeftRefID, n->rec.left_child_ref.get());
    } else {
      rc = rc.FollowRef(kRightRefID, n->rec.right_child_ref.get());
    }
    keep = n;
    parent = keep.get();
  }
}

Result<bool> Tx::Exists(const Context& ctx, std::string_view key) {
  if (key.empty()) return errors::Fail(kvtx::ErrEmptyKey());
  if (empty()) return false;
  if (useReadPath()) {
    auto f = findReadLeaf(ctx, key, false);
    if (!f) return errors::Fail(f.error());
    return f->leaf != nullptr;
  }
  return hasFromNode(ctx, key);
}

Result<std::optional<std::string>> Tx::Get(const Context& ctx, std::string_view key) {
  if (key.empty()) return errors::Fail(kvtx::ErrEmptyKey());
  if (empty()) return std::optional<std::string>();
  auto f = useReadPath() ? findReadLeaf(ctx, key, true) : getFromNode(ctx, key);
  if (!f) return errors::Fail(f.error());
  if (!f->leaf) return std::optional<std::string>();
  auto v = NodeToValue(ctx, *f->leaf, f->cursor);
  if (!v) return errors::Fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

Result<kvtx::CursorPtr> Tx::GetCursorAtKey(const Context& ctx, std::string_view key) {
  if (key.empty()) return errors::Fail(kvtx::ErrEmptyKey());
  if (empty()) return kvtx::CursorPtr();
  auto f = useReadPath() ? findReadLeaf(ctx, key, true) : getFromNode(ctx, key);
  if (!f) return errors::Fail(f.error());
  if (!f->leaf) return kvtx::CursorPtr();
  return std::make_shared<bk::Cursor>(FollowValue(*f->leaf, f->cursor).first);
}

Result<std::vector<std::optional<std::string>>> Tx::GetBatch(const Context& ctx,
                                                             std::span<const std::string> keys) {
  std::vector<Lookup> lookups;
  lookups.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty()) return errors::Fail(kvtx::ErrEmptyKey());
    lookups.push_back(Lookup{keys[i], i});
  }
  if (Error err = ctx.Err()) return errors::Fail(err);
  std::vector<std::optional<std::string>> out(keys.size());
  if (!empty() && !lookups.empty()) {
    if (Error err = getBatchFromNode(ctx, bcs_, root_, lookups, out)) return errors::Fail(err);
  }
  return out;
}

Error Tx::getBatchFromNode(const Context& ctx, const bk::Cursor& c, const NodePtr& n,
                           std::span<Lookup> lookups,
                           std::vector<std::optional<std::string>>& out) {
  if (!n) return nullptr;
  if (n->IsInner()) {
    // Split keeping the caller's order: keys below the separator go left.
    auto mid = std::stable_partition(lookups.begin(), lookups.end(), [&](const Lookup& l) {
      return l.key < std::string_view(n->rec.key);
    });
    std::span<Lookup> left(lookups.begin(), mid), right(mid, lookups.end());
    if (!left.empty()) {
      auto ch = FollowLeft(*n, ctx, c);
      if (!ch) return ch.error();
      if (Error err = CheckChildHeight(*n, ch->node)) return err;
      if (Error err = getBatchFromNode(ctx, ch->cursor, ch->node, left, out)) return err;
    }
    if (!right.empty()) {
      auto ch = FollowRight(*n, ctx, c);
      if (!ch) return ch.error();
      if (Error err = CheckChildHeight(*n, ch->node)) return err;
      if (Error err = getBatchFromNode(ctx, ch->cursor, ch->node, right, out)) return err;
    }
    return nullptr;
  }
  for (const Lookup& l : lookups) {
    if (l.key != n->rec.key) continue;
    auto v = NodeToValue(ctx, *n, c);
    if (!v) return v.error();
    out[l.index] = std::move(*v);
  }
  return nullptr;
}

void Tx::setRootCursor(const bk::Cursor& c, NodePtr n) {
  root_ = std::move(n);
  bcs_ = c;
  if (tx_) (void)tx_->SetRoot(c);
  if (root_changed_cb_) root_changed_cb_(c);
}

Error Tx::Commit(const Context& ctx) {
  bool was = false;
  if (!commit_once_.compare_exchange_strong(was, true)) return nullptr;
  Error err;
  if (write_ && tx_) {
    auto res = tx_->WriteAtRoot(ctx, true, nullptr);
    err = res.err;
    if (!err && t_) t_->setRootRef(res.ref);
  }
  if (rel_) rel_();
  return err;
}

void Tx::Discard() {
  bool was = false;
  if (!commit_once_.compare_exchange_strong(was, true)) return;
  if (rel_) rel_();
}

}  // namespace db::kvtx::block::iavl
