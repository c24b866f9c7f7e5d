#include "db/volume/blockstore.h"

namespace db::volume {

namespace errors = base::errors;

Result<block::PutResult> VolumeBlockStore::PutBlock(const Context& ctx, std::string_view data,
                                                    const block::PutOpts* opts) {
  block::PutOpts scratch;
  auto [plain, sync] = block::PutOptsWithoutSync(opts, scratch);
  auto put = store_->PutBlock(ctx, data, plain);
  if (!put || !sync) return put;
  // The block is written either way; a caller that asked for sync learns that it did not hold.
  if (auto synced = Sync(ctx); !synced) return errors::Fail(synced.error());
  return put;
}

Result<bool> VolumeBlockStore::Sync(const Context& ctx) {
  auto store_synced = store_->Sync(ctx);
  if (!store_synced) return store_synced;
  auto vol_synced = vol_->Sync(ctx);
  if (!vol_synced) return vol_synced;
  return *store_synced && *vol_synced;
}

void VolumeBlockStore::BeginDeferFlush() {
  if (auto* f = dynamic_cast<block::DeferFlusher*>(store_.get())) f->BeginDeferFlush();
}

Error VolumeBlockStore::EndDeferFlush(const Context& ctx) {
  auto* f = dynamic_cast<block::DeferFlusher*>(store_.get());
  return f ? f->EndDeferFlush(ctx) : nullptr;
}

std::vector<block::StorePart> VolumeBlockStore::GetStoreParts() const {
  return {{"volume", vol_}, {"blocks", store_}};
}

std::shared_ptr<VolumeBlockStore> NewVolumeBlockStore(VolumePtr vol, block::StorePtr store) {
  return std::make_shared<VolumeBlockStore>(std::move(vol), std::move(store));
}

}  // namespace db::volume
