#include "db/block/rpc/server/server.h"

#include "db/block/readahead.h"
#include "db/block/readstats.h"

namespace db::block::rpc::server {

namespace wire = ::block::rpc;

namespace {

// A request's reference, or the empty one when it has none: the store's own checks answer it.
const BlockRef& RefOf(const proto::runtime::Owned<BlockRef>& ref) {
  static const BlockRef kEmpty;
  return ref ? *ref : kEmpty;
}

}  // namespace

Result<wire::GetBlockResponse> BlockStore::GetBlock(const Context& ctx,
                                                    const wire::GetBlockRequest& in) {
  Context rctx = WithReadAhead(ctx, policy_.ReadAheadBytes);
  if (policy_.Background || in.background) rctx = WithReadClass(rctx, kReadClassBackground);
  wire::GetBlockResponse out;
  auto blk = ReadStoredBlock(rctx, *store_, RefOf(in.ref), in.with_refs);
  if (!blk) {
    out.error = blk.error().Message();
    return out;
  }
  if (!*blk) return out;
  out.exists = true;
  out.data = std::move((*blk)->Data);
  out.refs = std::move((*blk)->Refs);
  out.refs_known = (*blk)->RefsKnown;
  return out;
}

Result<wire::GetBlockExistsResponse> BlockStore::GetBlockExists(
    const Context& ctx, const wire::GetBlockExistsRequest& in) {
  wire::GetBlockExistsResponse out;
  auto got = store_->GetBlockExists(ctx, RefOf(in.ref));
  if (!got) {
    out.error = got.error().Message();
  } else {
    out.exists = *got;
  }
  return out;
}

Result<wire::GetBlockExistsBatchResponse> BlockStore::GetBlockExistsBatch(
    const Context& ctx, const wire::GetBlockExistsBatchRequest& in) {
  wire::GetBlockExistsBatchResponse out;
  std::vector<BlockRef> refs;
  refs.reserve(in.refs.size());
  for (const auto& r : in.refs) refs.push_back(RefOf(r));
  auto got = store_->GetBlockExistsBatch(ctx, refs);
  if (!got) {
    out.error = got.error().Message();
  } else {
    out.exists = std::move(*got);
  }
  return out;
}

Result<wire::GetHashTypeResponse> BlockStore::GetHashType(const Context&,
                                                          const wire::GetHashTypeRequest&) {
  wire::GetHashTypeResponse out;
  out.hash_type = store_->GetHashType();
  return out;
}

Result<wire::GetSupportedFeaturesResponse> BlockStore::GetSupportedFeatures(
    const Context&, const wire::GetSupportedFeaturesRequest&) {
  wire::GetSupportedFeaturesResponse out;
  out.features = store_->GetSupportedFeatures();
  return out;
}

Result<wire::PutBlockResponse> BlockStore::PutBlock(const Context& ctx,
                                                    const wire::PutBlockRequest& in) {
  wire::PutBlockResponse out;
  auto put = store_->PutBlock(ctx, in.data, in.put_opts.get());
  if (!put) {
    out.error = put.error().Message();
    return out;
  }
  out.ref = std::move(put->ref);
  out.existed = put->existed;
  return out;
}

Result<wire::PutBlockBatchResponse> BlockStore::PutBlockBatch(
    const Context& ctx, const wire::PutBlockBatchRequest& in) {
  std::vector<PutBatchEntry> entries(in.entries.size());
  for (size_t i = 0; i < in.entries.size(); ++i) {
    const auto& we = in.entries[i];
    if (!we) continue;
    PutBatchEntry& e = entries[i];
    if (we->ref) e.Ref = *we->ref;
    e.Data = we->data;
    e.Refs = we->refs;
    e.Tombstone = we->tombstone;
    e.RefsKnown = we->refs_known;
  }
  wire::PutBlockBatchResponse out;
  auto got = store_->PutBlockBatch(ctx, entries);
  if (!got) {
    out.error = got.error().Message();
  } else {
    out.existed = std::move(*got);
  }
  return out;
}

Result<wire::RmBlockResponse> BlockStore::RmBlock(const Context& ctx,
                                                  const wire::RmBlockRequest& in) {
  wire::RmBlockResponse out;
  if (base::errors::Error e = store_->RmBlock(ctx, RefOf(in.ref))) out.error = e.Message();
  return out;
}

Result<wire::StatBlockResponse> BlockStore::StatBlock(const Context& ctx,
                                                      const wire::StatBlockRequest& in) {
  wire::StatBlockResponse out;
  auto st = store_->StatBlock(ctx, RefOf(in.ref));
  if (!st) {
    out.error = st.error().Message();
    return out;
  }
  if (!*st) return out;
  out.ref = std::move((*st)->Ref);
  out.size = (*st)->Size;
  out.exists = true;
  return out;
}

Result<wire::SyncResponse> BlockStore::Sync(const Context& ctx, const wire::SyncRequest&) {
  wire::SyncResponse out;
  auto got = store_->Sync(ctx);
  if (!got) {
    out.error = got.error().Message();
  } else {
    out.fenced = *got;
  }
  return out;
}

}  // namespace db::block::rpc::server
