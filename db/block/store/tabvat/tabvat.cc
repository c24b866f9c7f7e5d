#include "db/block/store/tabvat/tabvat.h"

#include "db/block/store/store.h"

namespace db::block::store::tabvat {

namespace errors = base::errors;

Result<std::optional<std::string>> TabvatBlock::GetBlock(const Context&, const BlockRef& ref) {
  auto got = reader_->Get(Key(ref));
  if (got.err) return errors::Fail(got.err);
  if (!got.found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(got.value));
}

Result<bool> TabvatBlock::GetBlockExists(const Context&, const BlockRef& ref) {
  auto found = reader_->SearchIndexEntryWithKey(Key(ref));
  if (found.err) return errors::Fail(found.err);
  return found.entry.has_value();
}

Result<std::vector<bool>> TabvatBlock::GetBlockExistsBatch(const Context& ctx,
                                                           std::span<const BlockRef> refs) {
  std::vector<bool> out(refs.size(), false);
  for (size_t i = 0; i < refs.size(); ++i) {
    auto got = GetBlockExists(ctx, refs[i]);
    if (!got) return errors::Fail(got.error());
    out[i] = *got;
  }
  return out;
}

Result<std::optional<StoredBlock>> TabvatBlock::GetStoredBlock(const Context& ctx,
                                                               const BlockRef& ref) {
  return GetBlockWithoutRefs(ctx, *this, ref);
}

Result<PutResult> TabvatBlock::PutBlock(const Context&, std::string_view, const PutOpts*) {
  return errors::Fail(ErrReadOnly);
}

Result<std::vector<bool>> TabvatBlock::PutBlockBatch(const Context&,
                                                     std::span<const PutBatchEntry> entries) {
  if (entries.empty()) return std::vector<bool>{};
  return errors::Fail(ErrReadOnly);
}

Error TabvatBlock::RmBlock(const Context&, const BlockRef&) { return ErrReadOnly; }

Result<std::optional<BlockStat>> TabvatBlock::StatBlock(const Context&, const BlockRef& ref) {
  auto size = reader_->GetValueSize(Key(ref));
  if (!size) return errors::Fail(size.error());
  if (*size < 0) return std::optional<BlockStat>();
  BlockStat st;
  st.Ref = ref;
  st.Size = *size;
  return std::optional<BlockStat>(std::move(st));
}

}  // namespace db::block::store::tabvat
