#include "db/block/rpc/client/client.h"

#include "db/block/readstats.h"
#include "db/block/store/store.h"

namespace db::block::rpc::client {

namespace errors = base::errors;
namespace wire = ::block::rpc;

const Error ErrBatchResultCount =
    errors::New("put block batch: existence results do not match entries");
const Error ErrExistsResultCount =
    errors::New("block store returned an invalid existence result count");

namespace {

// The far side's failure, by its text alone.
Error Remote(const std::string& text) { return text.empty() ? Error() : errors::New(text); }

// What a request carries of the caller's reference: its hash and nothing else.
proto::runtime::Owned<BlockRef> HashOnly(const BlockRef& ref) {
  BlockRef out;
  out.hash = ref.hash;
  return out;
}

}  // namespace

Result<ReadOperation> BlockStore::BeginReadOperation(const Context&) {
  return ReadOperation{shared_from_this(), nullptr};
}

Result<wire::GetBlockResponse> BlockStore::Read(const Context& ctx, const BlockRef& ref,
                                                bool with_refs) {
  wire::GetBlockRequest req;
  req.ref = HashOnly(ref);
  req.with_refs = with_refs;
  req.background = ReadClassOf(ctx) == kReadClassBackground;
  auto resp = client_->GetBlock(ctx, req);
  if (!resp) return resp;
  if (Error e = Remote(resp->error)) return errors::Fail(e);
  // Bytes from another process or peer are handed on only when they are the block asked for.
  if (resp->exists) {
    if (Error e = VerifyData(&ref, resp->data, true)) return errors::Fail(e);
  }
  return resp;
}

Result<std::optional<std::string>> BlockStore::GetBlock(const Context& ctx, const BlockRef& ref) {
  auto resp = Read(ctx, ref, false);
  if (!resp) return errors::Fail(resp.error());
  if (!resp->exists) return std::optional<std::string>();
  return std::optional<std::string>(std::move(resp->data));
}

Result<std::optional<StoredBlock>> BlockStore::GetStoredBlock(const Context& ctx,
                                                              const BlockRef& ref) {
  auto resp = Read(ctx, ref, true);
  if (!resp) return errors::Fail(resp.error());
  if (!resp->exists) return std::optional<StoredBlock>();
  StoredBlock blk;
  blk.Data = std::move(resp->data);
  blk.Refs = std::move(resp->refs);
  blk.RefsKnown = resp->refs_known;
  return std::optional<StoredBlock>(std::move(blk));
}

Result<bool> BlockStore::GetBlockExists(const Context& ctx, const BlockRef& ref) {
  wire::GetBlockExistsRequest req;
  req.ref = HashOnly(ref);
  auto resp = client_->GetBlockExists(ctx, req);
  if (!resp) return errors::Fail(resp.error());
  if (Error e = Remote(resp->error)) return errors::Fail(e);
  return resp->exists;
}

Result<std::vector<bool>> BlockStore::GetBlockExistsBatch(const Context& ctx,
                                                          std::span<const BlockRef> refs) {
  wire::GetBlockExistsBatchRequest req;
  req.refs.reserve(refs.size());
  for (const BlockRef& ref : refs) req.refs.emplace_back(ref);
  auto resp = client_->GetBlockExistsBatch(ctx, req);
  if (!resp) return errors::Fail(resp.error());
  if (Error e = Remote(resp->error)) return errors::Fail(e);
  if (resp->exists.size() != refs.size()) return errors::Fail(ErrExistsResultCount);
  return std::move(resp->exists);
}

StoreFeature BlockStore::GetSupportedFeatures() const {
  std::call_once(features_once_, [this] {
    // Asked once, whoever asks first: no caller's deadline may cut the answer short for all.
    auto resp = client_->GetSupportedFeatures(base::context::Background(),
                                              wire::GetSupportedFeaturesRequest());
    if (!resp) return;
    uint32_t bits = static_cast<uint32_t>(resp->features);
    if (read_only_) bits &= ~static_cast<uint32_t>(STORE_FEATURE_NATIVE_BATCH_PUT);
    features_ = static_cast<StoreFeature>(bits);
  });
  return features_;
}

Result<PutResult> BlockStore::PutBlock(const Context& ctx, std::string_view data,
                                       const PutOpts* opts) {
  if (read_only_) return errors::Fail(store::ErrReadOnly);
  wire::PutBlockRequest req;
  req.data = std::string(data);
  if (opts) req.put_opts = *opts;
  auto resp = client_->PutBlock(ctx, req);
  if (!resp) return errors::Fail(resp.error());
  if (Error e = Remote(resp->error)) return errors::Fail(e);
  if (Error e = Validate(resp->ref.get(), false)) return errors::Fail(e);
  return PutResult{*resp->ref, resp->existed};
}

Error BlockStore::SendBatch(const Context& ctx, wire::PutBlockBatchRequest& req,
                            std::vector<bool>& out) {
  if (req.entries.empty()) return nullptr;
  if (Error e = ctx.Err()) return e;
  auto resp = client_->PutBlockBatch(ctx, req);
  if (!resp) return resp.error();
  if (Error e = Remote(resp->error)) return e;
  if (resp->existed.size() != req.entries.size()) return ErrBatchResultCount;
  out.insert(out.end(), resp->existed.begin(), resp->existed.end());
  req.entries.clear();
  return nullptr;
}

Result<std::vector<bool>> BlockStore::PutBlockBatch(const Context& ctx,
                                                    std::span<const PutBatchEntry> entries) {
  if (read_only_) return errors::Fail(store::ErrReadOnly);
  std::vector<bool> out;
  out.reserve(entries.size());
  wire::PutBlockBatchRequest req;
  size_t pending = 0;
  for (const PutBatchEntry& e : entries) {
    if (Error err = ctx.Err()) return errors::Fail(err);
    wire::PutBlockBatchEntry we;
    if (e.Ref.hash) we.ref = e.Ref;  // an empty reference stays absent on the wire
    we.data = e.Data;
    we.refs = e.Refs;
    we.tombstone = e.Tombstone;
    we.refs_known = e.RefsKnown;
    const size_t counted = we.SizeVT() + 10;
    if (pending + counted > kMaxBatchRequestSize) {
      if (Error err = SendBatch(ctx, req, out)) return errors::Fail(err);
      pending = 0;
    }
    req.entries.emplace_back(std::move(we));
    pending += counted;
  }
  if (Error err = SendBatch(ctx, req, out)) return errors::Fail(err);
  return out;
}

Error BlockStore::RmBlock(const Context& ctx, const BlockRef& ref) {
  if (read_only_) return store::ErrReadOnly;
  wire::RmBlockRequest req;
  req.ref = HashOnly(ref);
  auto resp = client_->RmBlock(ctx, req);
  if (!resp) return resp.error();
  return Remote(resp->error);
}

Result<std::optional<BlockStat>> BlockStore::StatBlock(const Context& ctx, const BlockRef& ref) {
  auto found = GetBlockExists(ctx, ref);
  if (!found) return errors::Fail(found.error());
  if (!*found) return std::optional<BlockStat>();
  BlockStat st;
  st.Ref = ref;
  st.Size = -1;
  return std::optional<BlockStat>(std::move(st));
}

Result<bool> BlockStore::Sync(const Context& ctx) {
  auto resp = client_->Sync(ctx, wire::SyncRequest());
  if (!resp) return errors::Fail(resp.error());
  if (Error e = Remote(resp->error)) return errors::Fail(e);
  return resp->fenced;
}

}  // namespace db::block::rpc::client
