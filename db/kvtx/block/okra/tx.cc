// The transaction: opening, the key-value operations, commit and discard.
#include "db/block/blob/blob.h"
#include "db/block/typed.h"
#include "db/block/unmarshal.h"
#include "db/kvtx/block/okra/internal.h"
#include "db/traceutil/traceutil.h"

namespace db::kvtx::block::okra {

namespace errors = base::errors;

namespace {

Error validateRootAtCursor(const Root* root, const bk::Cursor& c) {
  Error err = Validate(root);
  if (!err) return nullptr;
  if (!errors::Is(err, bk::ErrEmptyBlockRef)) return err;
  if (!root || root->size == 0 || RefPresent(root->root_page_ref.get())) return err;
  auto refs = c.GetAllRefs(true);
  if (!refs) return refs.error();
  auto it = refs->find(kRootPageRefID);
  if (it != refs->end() && it->second.GetBlock().first) return nullptr;
  return err;
}

}  // namespace

Result<std::unique_ptr<Tx>> NewTx(const Context& ctx, const bk::Cursor& cursor, bk::TxPtr block_tx,
                                  bool write, RootChangedFn root_changed) {
  auto [tctx, task] = traceutil::NewTask(ctx, "mirel/kvtx-block-okra/new-tx");
  auto [uctx, utask] = traceutil::NewTask(tctx, "mirel/kvtx-block-okra/new-tx/unmarshal-root");
  auto root = bk::UnmarshalBlock<RootBlock>(uctx, cursor);
  utask.End();
  if (!root) return errors::Fail(root.error());
  if (Error err = validateRootAtCursor(*root ? &(*root)->rec : nullptr, cursor)) {
    return errors::Fail(err);
  }
  std::unique_ptr<Tx> t(new Tx());
  t->write_ = write;
  t->bcs_ = cursor;
  t->root_ = std::move(*root);
  t->tx_ = std::move(block_tx);
  t->root_changed_cb_ = std::move(root_changed);
  if (!write && t->root_) {
    if (auto rc = bk::NewReadCursor(ctx, cursor, t->root_->rec.root_page_ref.get())) {
      t->read_root_ = std::make_unique<bk::ReadCursor>(std::move(*rc));
    }
  }
  return t;
}

Result<std::unique_ptr<Tx>> NewTxWithInlineValues(const Context& ctx, const bk::Cursor& cursor,
                                                  bk::TxPtr block_tx, bool write,
                                                  RootChangedFn root_changed) {
  auto t = NewTx(ctx, cursor, std::move(block_tx), write, std::move(root_changed));
  if (t) (*t)->inline_values_ = true;
  return t;
}

Tx::~Tx() = default;

#define OKRA_KEY_CHECK(key)                                      \
  do {                                                           \
    if ((key).empty()) return errors::Fail(kvtx::ErrEmptyKey()); \
    if (Error cerr = ctx.Err()) return errors::Fail(cerr);       \
  } while (0)

Result<bool> Tx::Exists(const Context& ctx, std::string_view key) {
  OKRA_KEY_CHECK(key);
  if (const HeldWrite* h = heldAt(key)) return !h->del;
  if (size() == 0) return false;
  if (read_root_) {
    auto f = findReadEntry(ctx, key);
    if (!f) return errors::Fail(f.error());
    return f->page != nullptr;
  }
  auto f = findEntry(ctx, key);
  if (!f) return errors::Fail(f.error());
  return f->page != nullptr;
}

Result<std::optional<std::string>> Tx::Get(const Context& ctx, std::string_view key) {
  OKRA_KEY_CHECK(key);
  if (Error err = Flush(ctx)) return errors::Fail(err);
  if (size() == 0) return std::optional<std::string>();
  if (read_root_) {
    auto f = findReadEntry(ctx, key);
    if (!f) return errors::Fail(f.error());
    if (!f->page) return std::optional<std::string>();
    auto v = ReadEntryValue(ctx, *f->page, f->cursor, static_cast<size_t>(f->index));
    if (!v) return errors::Fail(v.error());
    return std::optional<std::string>(std::move(*v));
  }
  auto f = findEntry(ctx, key);
  if (!f) return errors::Fail(f.error());
  if (!f->page) return std::optional<std::string>();
  auto v = entryToValue(ctx, *f->page, f->cursor, static_cast<size_t>(f->index));
  if (!v) return errors::Fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

Result<kvtx::CursorPtr> Tx::GetCursorAtKey(const Context& ctx, std::string_view key) {
  OKRA_KEY_CHECK(key);
  if (const HeldWrite* h = heldAt(key)) {
    if (h->del) return kvtx::CursorPtr();
    return std::make_shared<bk::Cursor>(heldCursor(ctx, h->ref));
  }
  if (size() == 0) return kvtx::CursorPtr();
  if (read_root_) {
    auto f = findReadEntry(ctx, key);
    if (!f) return errors::Fail(f.error());
    if (!f->page) return kvtx::CursorPtr();
    size_t i = static_cast<size_t>(f->index);
    const FlatPage::FlatEntry& e = f->page->At(i);
    if (e.flags & FlatPage::kInlineBlob) {
      bk::Cursor c = f->cursor.Cursor();
      auto page = bk::UnmarshalBlock<PageBlock>(ctx, c);
      if (!page) return errors::Fail(page.error());
      return std::make_shared<bk::Cursor>(FollowValue(c, page->get(), i));
    }
    bk::ReadCursor vc = FollowFlatRef(f->cursor, EntryValueRefID(i), *f->page, e.value);
    return std::make_shared<bk::Cursor>(vc.Cursor());
  }
  auto f = findEntry(ctx, key);
  if (!f) return errors::Fail(f.error());
  if (!f->page) return kvtx::CursorPtr();
  return std::make_shared<bk::Cursor>(
      FollowValue(f->cursor, f->page.get(), static_cast<size_t>(f->index)));
}

Error Tx::Set(const Context& ctx, std::string_view key, std::string_view value) {
  if (key.empty()) return kvtx::ErrEmptyKey();
  if (Error err = ctx.Err()) return err;
  if (Error err = Flush(ctx)) return err;
  auto v = buildValueEntry(ctx, value);
  if (!v) return v.error();
  return setEntry(ctx, key, *v);
}

Error Tx::SetCursorAtKey(const Context& ctx, std::string_view key, kvtx::CursorPtr cursor,
                         bool is_blob) {
  if (key.empty()) return kvtx::ErrEmptyKey();
  if (Error err = ctx.Err()) return err;
  auto ref = materializeValueCursor(ctx, cursor.get());
  if (!ref) return ref.error();
  if (defer_cursors_) {
    hold(ctx, key, std::move(*ref), is_blob, false);
    return nullptr;
  }
  ValueHalf v{std::move(*ref), is_blob, std::nullopt};
  return setEntry(ctx, key, v);
}

Error Tx::Delete(const Context& ctx, std::string_view key) {
  if (key.empty()) return kvtx::ErrEmptyKey();
  if (Error err = ctx.Err()) return err;
  if (defer_cursors_) {
    hold(ctx, key, std::nullopt, false, true);
    return nullptr;
  }
  if (size() == 0) return nullptr;
  auto r = deleteEntry(ctx, key);
  return r ? nullptr : r.error();
}

Result<kvtx::CursorPtr> Tx::DeleteCursorAtKey(const Context& ctx, std::string_view key) {
  OKRA_KEY_CHECK(key);
  if (defer_cursors_) {
    auto c = GetCursorAtKey(ctx, key);
    if (!c || !*c) return c;
    hold(ctx, key, std::nullopt, false, true);
    return c;
  }
  if (size() == 0) return kvtx::CursorPtr();
  auto f = findEntry(ctx, key);
  if (!f) return errors::Fail(f.error());
  if (!f->page) return kvtx::CursorPtr();
  auto c = std::make_shared<bk::Cursor>(
      FollowValue(f->cursor, f->page.get(), static_cast<size_t>(f->index)));
  auto d = deleteEntry(ctx, key);
  if (!d) return errors::Fail(d.error());
  return c;
}

Result<std::optional<std::string>> Tx::GetAndDelete(const Context& ctx, std::string_view key) {
  OKRA_KEY_CHECK(key);
  if (Error err = Flush(ctx)) return errors::Fail(err);
  if (size() == 0) return std::optional<std::string>();
  auto v = Get(ctx, key);
  if (!v || !*v) return v;
  auto d = deleteEntry(ctx, key);
  if (!d) return errors::Fail(d.error());
  return v;
}

Error Tx::ScanPrefix(const Context& ctx, std::string_view prefix, const kvtx::ScanFn& fn) {
  if (Error err = ctx.Err()) return err;
  if (size() == 0 && held_.empty()) return nullptr;
  Iterator it(ctx, this, prefix, false);
  if (Error err = it.Seek({})) return err;
  while (!it.Err() && it.Valid()) {
    auto v = it.Value();
    if (!v) return v.error();
    std::string value(*v);
    if (Error err = fn(it.Key(), value)) return err;
    it.Next();
  }
  return it.Err();
}

Error Tx::ScanPrefixKeys(const Context& ctx, std::string_view prefix, const kvtx::ScanKeysFn& fn) {
  if (Error err = ctx.Err()) return err;
  if (size() == 0 && held_.empty()) return nullptr;
  Iterator it(ctx, this, prefix, false);
  if (Error err = it.Seek({})) return err;
  while (!it.Err() && it.Valid()) {
    if (Error err = fn(it.Key())) return err;
    it.Next();
  }
  return it.Err();
}

kvtx::IteratorPtr Tx::Iterate(const Context& ctx, std::string_view prefix, bool, bool reverse) {
  return NewIterator(ctx, prefix, reverse);
}

kvtx::BlockIteratorPtr Tx::BlockIterate(const Context& ctx, std::string_view prefix, bool,
                                        bool reverse) {
  return NewIterator(ctx, prefix, reverse);
}

std::unique_ptr<Iterator> Tx::NewIterator(const Context& ctx, std::string_view prefix,
                                          bool reverse) {
  return std::make_unique<Iterator>(ctx, this, prefix, reverse);
}

Result<uint64_t> Tx::Size(const Context& ctx) {
  if (Error err = Flush(ctx)) return errors::Fail(err);
  if (Error err = ctx.Err()) return errors::Fail(err);
  return size();
}

kvtx::CursorPtr Tx::GetCursor() {
  (void)Flush(base::context::Background());
  return std::make_shared<bk::Cursor>(bcs_);
}

Error Tx::Commit(const Context& ctx) {
  if (!commit_once_.load()) {
    if (Error err = Flush(ctx)) return err;
  }
  bool was = false;
  if (!commit_once_.compare_exchange_strong(was, true)) return nullptr;
  Error err;
  if (write_) {
    if (tx_) {
      auto res = tx_->WriteAtRoot(ctx, true, nullptr);
      err = res.err;
      if (!err && root_changed_cb_) {
        bcs_.SetRefAtCursor(res.ref, false);
        root_changed_cb_(bcs_);
      }
    } else if (auto& btx = bcs_.GetTransaction()) {
      auto res = btx->WriteAtRoot(ctx, false, &bcs_);
      err = res.err;
    }
  }
  if (rel_) rel_();
  return err;
}

void Tx::Discard() {
  held_.clear();
  bool was = false;
  if (!commit_once_.compare_exchange_strong(was, true)) return;
  if (tx_) tx_->DiscardStagedWrites();
  if (rel_) rel_();
}

}  // namespace db::kvtx::block::okra
