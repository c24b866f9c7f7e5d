// Held writes, value building and the staged store.
#include "db/block/blob/blob.h"
#include "db/kvtx/block/okra/internal.h"

namespace db::kvtx::block::okra {

namespace errors = base::errors;
namespace blob = bk::blob;

inline constexpr size_t kInlineLimit = 256;

bk::BufferedStorePtr StagedStore(const Context& ctx, const bk::Cursor& c) {
  const bk::TxPtr& t = c.GetTransaction();
  if (!t) return nullptr;
  return t->StageWrites(ctx, c.GetBlockStore().first);
}

bk::Cursor StagedCursor(const Context& ctx, const bk::Cursor& c) {
  const bk::TxPtr& t = c.GetTransaction();
  if (!t) return {};
  bk::BufferedStorePtr staged = StagedStore(ctx, c);
  if (!staged) return {};
  auto [st, root] = bk::NewTransaction(staged, t->GetTransformer(), nullptr, &t->GetPutOpts());
  st->SetWriteBuffer(staged);
  return root;
}

Result<bk::BlockRef> WriteStagedBlock(const Context& ctx, const bk::Cursor& c, bk::BlockPtr blk) {
  bk::Cursor sc = StagedCursor(ctx, c);
  if (!sc) return errors::Fail(bk::ErrNoStore);
  sc.SetBlock(std::move(blk), true);
  auto res = sc.GetTransaction()->WriteAtRoot(ctx, false, nullptr);
  if (res.err) return errors::Fail(res.err);
  if (!res.ref) return errors::Fail(bk::ErrEmptyBlockRef);
  return bk::BlockRef(*res.ref);
}

void Tx::DeferCursorWrites() {
  if (write_) defer_cursors_ = true;
}

void Tx::hold(const Context& ctx, std::string_view key, std::optional<bk::BlockRef> ref,
              bool is_blob, bool del) {
  std::string k(key);
  (void)PrefetchWriteBatch(ctx, std::span<const std::string>(&k, 1));
  held_[std::move(k)] = HeldWrite{std::move(ref), is_blob, del};
}

const Tx::HeldWrite* Tx::heldAt(std::string_view key) const {
  auto it = held_.find(key);
  return it == held_.end() ? nullptr : &it->second;
}

bk::Cursor Tx::heldCursor(const Context& ctx, const std::optional<bk::BlockRef>& ref) {
  bk::Cursor c = StagedCursor(ctx, bcs_);
  c.SetRefAtCursor(ref ? bk::Clone(&*ref) : nullptr, false);
  return c;
}

Error Tx::Flush(const Context& ctx) {
  if (held_.empty()) return nullptr;
  std::vector<BatchOp> ops;
  ops.reserve(held_.size());
  for (const auto& [key, h] : held_) {
    BatchOp op;
    op.key = key;
    op.del = h.del;
    if (!h.del) op.entry = BuildEntry{key, h.ref, h.is_blob, std::nullopt};
    ops.push_back(std::move(op));
  }
  if (Error err = applyBatch(ctx, ops)) return err;
  held_.clear();
  return nullptr;
}

Result<Tx::ValueHalf> Tx::buildValueEntry(const Context& ctx, std::string_view value) {
  if (inline_values_ && value.size() <= kInlineLimit) {
    ValueHalf v;
    v.is_blob = true;
    v.blob = blob::Blob();
    v.blob->total_size = value.size();
    v.blob->raw_data = std::string(value);
    if (Error err = ctx.Err()) return errors::Fail(err);
    return v;
  }
  auto ref = buildBlobValue(ctx, value);
  if (!ref) return errors::Fail(ref.error());
  return ValueHalf{std::move(*ref), true, std::nullopt};
}

Result<std::optional<bk::BlockRef>> Tx::buildBlobValue(const Context& ctx, std::string_view value) {
  bk::Cursor vc = StagedCursor(ctx, bcs_);
  if (!vc) return errors::Fail(bk::ErrNoStore);
  vc.ClearAllRefs();
  if (!value.empty()) {
    auto b = blob::BuildBlob(ctx, static_cast<int64_t>(value.size()), blob::BytesReader(value), vc,
                             nullptr);
    if (!b) return errors::Fail(b.error());
  } else {
    vc.SetBlock(std::make_shared<blob::BlobBlock>(), true);
  }
  // An empty blob encodes to no bytes and is stored as no block: it stays without a reference,
  // which reads back as the empty value.
  return materializeValueCursor(ctx, &vc);
}

Result<std::optional<bk::BlockRef>> Tx::materializeValueCursor(const Context& ctx,
                                                               const bk::Cursor* cursor) {
  using Out = std::optional<bk::BlockRef>;
  if (!cursor || !*cursor) {
    if (Error err = ctx.Err()) return errors::Fail(err);
    return Out();
  }
  bk::Cursor c = *cursor;
  bk::RefPtr ref = c.GetRef();
  if (!c.IsDirty() && RefPresent(ref.get())) {
    if (Error err = ctx.Err()) return errors::Fail(err);
    return Out(*ref);
  }
  if (!c.GetTransaction()) {
    if (Error err = ctx.Err()) return errors::Fail(err);
    return ref ? Out(*ref) : Out();
  }
  if (bcs_ && (c.IsSubBlock() || c.GetTransaction() == bcs_.GetTransaction())) {
    bk::BufferedStorePtr staged = StagedStore(ctx, bcs_);
    if (!staged) return errors::Fail(bk::ErrNoStore);
    c = c.DetachRecursive(true, true, true);
    c.MarkDirty();
    c.GetTransaction()->SetStoreOps(staged);
    c.GetTransaction()->SetWriteBuffer(staged);
  }
  auto res = c.GetTransaction()->WriteAtRoot(ctx, false, &c);
  if (res.err) return errors::Fail(res.err);
  return res.ref ? Out(*res.ref) : Out();
}

}  // namespace db::kvtx::block::okra
