// Ordered walks: the iterator and the prefix scans.
#include "db/kvtx/block/iavl/iavl.h"
#include "db/kvtx/block/iavl/internal.h"

namespace db::kvtx::block::iavl {

namespace errors = base::errors;

namespace {

std::optional<std::string> prefixEndOf(std::string_view prefix) {
  std::string end = kvtx::PrefixEnd(prefix);
  if (end.empty()) return std::nullopt;
  return end;
}

}  // namespace

Iterator::Iterator(const Context& ctx, Tx* t, std::string_view prefix, bool reverse)
    : ctx_(ctx), t_(t), rev_(reverse), prefix_(prefix) {
  if (!prefix_.empty()) prefix_end_ = prefixEndOf(prefix_);
  stack_.reserve(18);
  stack_.push_back(StackEntry{t_->root_, t_->bcs_, false});
}

Error Iterator::checkContext() {
  if (Error err = ctx_.Err(); err && !err_) err_ = base::context::Canceled();
  return err_;
}

Error Iterator::storeErr(Error err) {
  if (!err_) err_ = std::move(err);
  return err_;
}

void Iterator::clearCurrent() {
  key_.clear();
  val_.clear();
  node_ = nullptr;
  node_cursor_ = bk::Cursor();
  has_val_ = false;
}

bool Iterator::setCurrentNode(const NodePtr& n, const bk::Cursor& c) {
  std::string_view k = n ? std::string_view(n->rec.key) : std::string_view();
  if (!k.empty() && (prefix_.empty() || kvtx::HasPrefix(k, prefix_))) {
    key_.assign(k);
    node_ = n;
    node_cursor_ = c;
    return true;
  }
  if (!prefix_.empty() && !k.empty()) {
    if ((rev_ && k < std::string_view(prefix_)) ||
        (!rev_ && prefix_end_ && k >= std::string_view(*prefix_end_))) {
      stack_.clear();
    }
  }
  return false;
}

Error Iterator::pushChild(NodePtr parent, bk::Cursor pc, bool first, bool reverse) {
  // In ascending order the first child is the left one.
  bool left = first != reverse;
  auto ch = left ? FollowLeft(*parent, ctx_, pc) : FollowRight(*parent, ctx_, pc);
  if (!ch) return ch.error();
  if (Error err = CheckChildHeight(*parent, ch->node)) return err;
  stack_.push_back(StackEntry{std::move(ch->node), std::move(ch->cursor), false});
  return nullptr;
}

Error Iterator::walk(bool reverse) {
  while (!stack_.empty()) {
    StackEntry& top = stack_.back();
    if (top.node && top.node->IsInner()) {
      Error err;
      if (!top.visited) {
        top.visited = true;
        err = pushChild(top.node, top.cursor, true, reverse);
      } else {
        StackEntry e = std::move(top);
        stack_.pop_back();
        err = pushChild(std::move(e.node), std::move(e.cursor), false, reverse);
      }
      if (err) return storeErr(std::move(err));
      continue;
    }
    StackEntry e = std::move(top);
    stack_.pop_back();
    if (setCurrentNode(e.node, e.cursor)) return nullptr;
  }
  return nullptr;
}

bool Iterator::Next() {
  if (checkContext()) return false;
  if (!positioned_ && !prefix_.empty()) {
    (void)Seek({});
    return Valid();
  }
  positioned_ = true;
  clearCurrent();
  if (walk(rev_)) return false;
  return Valid();
}

Error Iterator::Seek(std::string_view key) {
  if (Error err = checkContext()) return err;
  positioned_ = true;
  clearCurrent();
  stack_.clear();
  stack_.push_back(StackEntry{t_->root_, t_->bcs_, false});
  std::string target(key);
  if (target.empty() && !prefix_.empty()) {
    if (rev_) {
      if (!prefix_end_) return walk(true);
      target = *prefix_end_;
    } else {
      target = prefix_;
    }
  }
  if (target.empty()) return walk(rev_);
  std::string_view tv(target);
  while (!stack_.empty()) {
    StackEntry& top = stack_.back();
    if (top.node && top.node->IsInner()) {
      int c = std::string_view(top.node->rec.key).compare(tv);
      Error err;
      if (top.visited) {
        StackEntry e = std::move(top);
        stack_.pop_back();
        err = pushChild(std::move(e.node), std::move(e.cursor), false, rev_);
      } else {
        top.visited = true;
        if ((!rev_ && c >= 0) || (rev_ && c <= 0)) {
          err = pushChild(top.node, top.cursor, true, rev_);
        }
      }
      if (err) return storeErr(std::move(err));
      continue;
    }
    StackEntry e = std::move(top);
    stack_.pop_back();
    std::string_view k = e.node ? std::string_view(e.node->rec.key) : std::string_view();
    int c = k.compare(tv);
    if (((!rev_ && c >= 0) || (rev_ && c <= 0)) && setCurrentNode(e.node, e.cursor)) break;
  }
  return nullptr;
}

std::string_view Iterator::Key() const {
  if (err_) return {};
  return key_;
}

Result<std::string_view> Iterator::Value() {
  if (err_ || key_.empty()) {
    if (err_) return errors::Fail(err_);
    return std::string_view();
  }
  if (Error err = checkContext()) return errors::Fail(err);
  if (!has_val_) {
    auto v = NodeToValue(ctx_, *node_, node_cursor_);
    if (!v) return errors::Fail(v.error());
    val_ = std::move(*v);
    has_val_ = true;
  }
  return std::string_view(val_);
}

Result<std::string> Iterator::ValueCopy(std::string buf) {
  auto v = Value();
  if (!v) return errors::Fail(v.error());
  buf.assign(v->data(), v->size());
  return buf;
}

kvtx::CursorPtr Iterator::ValueCursor() {
  if (err_ || key_.empty() || checkContext()) return nullptr;
  return std::make_shared<bk::Cursor>(FollowValue(*node_, node_cursor_).first);
}

void Iterator::Close() {
  err_ = base::context::Canceled();
  clearCurrent();
  stack_.clear();
  stack_.shrink_to_fit();
}

kvtx::IteratorPtr Tx::Iterate(const Context& ctx, std::string_view prefix, bool sort,
                              bool reverse) {
  return IterateIavl(ctx, prefix, sort, reverse);
}

kvtx::BlockIteratorPtr Tx::BlockIterate(const Context& ctx, std::string_view prefix, bool sort,
                                        bool reverse) {
  return IterateIavl(ctx, prefix, sort, reverse);
}

std::unique_ptr<Iterator> Tx::IterateIavl(const Context& ctx, std::string_view prefix, bool,
                                          bool reverse) {
  return std::make_unique<Iterator>(ctx, this, prefix, reverse);
}

namespace {

using LeafFn = std::function<Error(const NodePtr&, const bk::Cursor&)>;

Error scanLeaves(const Context& ctx, std::string_view prefix, const std::optional<std::string>& end,
                 const bk::Cursor& c, const NodePtr& n, const LeafFn& fn) {
  if (!n) return nullptr;
  std::string_view nk(n->rec.key);
  bool go_left = prefix.empty() || prefix < nk;
  bool leaf_in = prefix.empty() || prefix <= nk;
  bool go_right = !end || nk < std::string_view(*end);
  if (n->IsInner()) {
    if (go_left) {
      auto ch = FollowLeft(*n, ctx, c);
      if (!ch) return ch.error();
      if (Error err = CheckChildHeight(*n, ch->node)) return err;
      if (Error err = scanLeaves(ctx, prefix, end, ch->cursor, ch->node, fn)) return err;
    }
    if (!go_right) return nullptr;
    auto ch = FollowRight(*n, ctx, c);
    if (!ch) return ch.error();
    if (Error err = CheckChildHeight(*n, ch->node)) return err;
    return scanLeaves(ctx, prefix, end, ch->cursor, ch->node, fn);
  }
  if (nk.empty() || !leaf_in || !go_right) return nullptr;
  return fn(n, c);
}

}  // namespace

Error Tx::ScanPrefix(const Context& ctx, std::string_view prefix, const kvtx::ScanFn& fn) {
  if (empty()) return nullptr;
  return scanLeaves(ctx, prefix, prefixEndOf(prefix), bcs_, root_,
                    [&](const NodePtr& n, const bk::Cursor& c) -> Error {
                      auto v = NodeToValue(ctx, *n, c);
                      if (!v) return v.error();
                      return fn(n->rec.key, *v);
                    });
}

Error Tx::ScanPrefixKeys(const Context& ctx, std::string_view prefix, const kvtx::ScanKeysFn& fn) {
  if (empty()) return nullptr;
  return scanLeaves(ctx, prefix, prefixEndOf(prefix), bcs_, root_,
                    [&](const NodePtr& n, const bk::Cursor&) -> Error { return fn(n->rec.key); });
}

}  // namespace db::kvtx::block::iavl
