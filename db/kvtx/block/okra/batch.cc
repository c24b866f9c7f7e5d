// Batch writes: one pass of level edits for a sorted batch of puts and deletes.
#include <algorithm>

#include "db/kvtx/block/okra/internal.h"

namespace db::kvtx::block::okra {

namespace errors = base::errors;

Error Tx::ApplyWriteBatch(const Context& ctx, std::span<const kvtx::WriteBatchEntry> entries) {
  if (!write_) return kvtx::ErrReadOnly();
  if (ended()) return kvtx::ErrDiscarded();
  if (Error err = ctx.Err()) return err;
  if (Error err = Flush(ctx)) return err;
  std::map<std::string_view, const kvtx::WriteBatchEntry*> last;
  for (const auto& e : entries) {
    if (e.key.empty()) return kvtx::ErrEmptyKey();
    last[e.key] = &e;
  }
  std::vector<BatchOp> ops;
  ops.reserve(last.size());
  for (const auto& [key, e] : last) ops.push_back(BatchOp{e->key, e->value, std::nullopt, e->del});
  return applyBatch(ctx, ops);
}

Error Tx::applyBatch(const Context& ctx, std::vector<BatchOp>& ops) {
  std::vector<NodeKey> removed;
  std::vector<LevelNode> added;
  uint64_t sz = size();
  if (sz == 0) added.push_back(AnchorNode());
  PagePtr leaf;
  for (BatchOp& op : ops) {
    if (Error err = ctx.Err()) return err;
    const Entry* stored = nullptr;
    if (sz != 0) {
      if (!leaf || !PageContainsKey(leaf->rec, false, op.key)) {
        auto path = findPagePath(ctx, 0, false, op.key);
        if (!path) return path.error();
        leaf = path->back().page;
      }
      int64_t i = SearchEntry(leaf->rec, op.key);
      if (i >= 0) {
        const Entry* e = leaf->rec.entries[static_cast<size_t>(i)].get();
        if (e && !e->anchor && e->key == op.key) stored = e;
      }
    }
    if (!op.del) {
      ValueHalf v;
      if (op.entry) {
        v = ValueHalf{op.entry->ValueRef, op.entry->ValueIsBlob, op.entry->ValueBlob};
      } else {
        auto built = buildValueEntry(ctx, op.value);
        if (!built) return built.error();
        v = std::move(*built);
      }
      auto node = NewLevelValueNode(op.key, v.ref ? &*v.ref : nullptr, v.is_blob,
                                    v.blob ? &*v.blob : nullptr);
      if (!node) return node.error();
      if (stored && stored->hash == node->entry.hash) continue;
      added.push_back(std::move(*node));
    }
    if (stored) removed.push_back(EntryKey(stored));
  }
  if (sz != 0) return replaceLevelEntries(ctx, 0, std::move(removed), std::move(added));
  if (added.size() == 1) return ctx.Err();
  return setRootFromLevelNodes(ctx, 0, std::move(added));
}

}  // namespace db::kvtx::block::okra
