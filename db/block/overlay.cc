#include "db/block/overlay.h"

#include "base/task/task.h"
#include "db/kvtx/kvtx.h"

namespace db::block {

namespace errors = base::errors;
namespace context = base::context;

namespace {

template <class T>
using Maybe = Result<std::optional<T>>;

uint32_t Bits(StoreFeature f) { return static_cast<uint32_t>(f); }

// Writes to one store, reads from two: batch put native when the written store says so, batch
// existence when both do.
StoreFeature OneWriteTwoReads(StoreFeature written, StoreFeature u, StoreFeature l) {
  return static_cast<StoreFeature>((Bits(written) & 1) | (Bits(u) & Bits(l) & 2));
}

}  // namespace

StoreOverlay::StoreOverlay(Context ctx, base::log::Logger le, StorePtr lower, StorePtr upper,
                           OverlayMode mode, std::chrono::nanoseconds writeback_timeout,
                           const PutOpts* writeback_opts)
    : ctx_(std::move(ctx)),
      le_(std::move(le)),
      lower_(std::move(lower)),
      upper_(std::move(upper)),
      mode_(mode),
      writeback_timeout_(writeback_timeout) {
  if (writeback_opts) writeback_opts_ = std::make_shared<const PutOpts>(writeback_opts->CloneVT());
}

StoreOverlay::ReadRoute StoreOverlay::readRoute() const {
  StoreOps* u = upper_.get();
  StoreOps* l = lower_.get();
  switch (mode_) {
    case LOWER_ONLY:
      return {l, nullptr, nullptr};
    case UPPER_CACHE:
    case UPPER_READBACK_CACHE:
      return {u, l, u};
    case LOWER_CACHE:
      return {l, u, l};
    case UPPER_READ_CACHE:
    case UPPER_WRITE_CACHE:
      return {u, l, nullptr};
    case LOWER_READ_CACHE:
    case LOWER_WRITE_CACHE:
      return {l, u, nullptr};
    default:
      return {u, nullptr, nullptr};
  }
}

Result<ReadOperation> StoreOverlay::BeginReadOperation(const Context& ctx) {
  auto lo = lower_->BeginReadOperation(ctx);
  if (!lo) return lo;
  auto up = upper_->BeginReadOperation(ctx);
  if (!up) {
    if (lo->release) lo->release();
    return up;
  }
  auto view = std::make_shared<StoreOverlay>(ctx_, le_, lo->store, up->store, mode_,
                                             writeback_timeout_, writeback_opts_.get());
  auto release = [lo_rel = std::move(lo->release), up_rel = std::move(up->release)] {
    if (up_rel) up_rel();
    if (lo_rel) lo_rel();
  };
  return ReadOperation{std::move(view), std::move(release)};
}

void StoreOverlay::fill(StoreOps* target, const BlockRef& ref, const StoredBlock& blk) {
  if (ctx_.IsDone()) return;
  auto [wctx, cancel] = writeback_timeout_.count() > 0
                            ? context::WithTimeout(ctx_, writeback_timeout_)
                            : context::WithCancel(ctx_);
  PutOpts opts = writeback_opts_ ? writeback_opts_->CloneVT() : PutOpts();
  opts.force_block_ref = CloneRef(ref);
  opts.refs = blk.Refs;
  // The target is one of this overlay's stores, which the task keeps alive.
  StorePtr keep = target == upper_.get() ? upper_ : lower_;
  base::task::Start([keep = std::move(keep), wctx = wctx, cancel = cancel, data = blk.Data,
                     opts = std::move(opts), le = le_]() mutable {
    auto put = keep->PutBlock(wctx, data, &opts);
    if (!put) le.WithError(put.error()).Debug("block overlay writeback failed");
    cancel();
  });
}

Result<std::optional<std::string>> StoreOverlay::GetBlock(const Context& ctx, const BlockRef& ref) {
  ReadRoute r = readRoute();
  auto got = r.first->GetBlock(ctx, ref);
  if (!got || *got || !r.second) return got;
  if (!r.writeback) return r.second->GetBlock(ctx, ref);
  auto blk = r.second->GetStoredBlock(ctx, ref);
  if (!blk) return errors::Fail(blk.error());
  if (!*blk) return std::optional<std::string>();
  if ((*blk)->RefsKnown) fill(r.writeback, ref, **blk);
  return std::optional<std::string>(std::move((*blk)->Data));
}

Result<std::optional<StoredBlock>> StoreOverlay::GetStoredBlock(const Context& ctx,
                                                                const BlockRef& ref) {
  ReadRoute r = readRoute();
  auto got = r.first->GetStoredBlock(ctx, ref);
  if (!got || *got || !r.second) return got;
  auto blk = r.second->GetStoredBlock(ctx, ref);
  if (!blk || !*blk || !r.writeback) return blk;
  if ((*blk)->RefsKnown) fill(r.writeback, ref, **blk);
  return blk;
}

Result<bool> StoreOverlay::GetBlockExists(const Context& ctx, const BlockRef& ref) {
  ReadRoute r = readRoute();
  auto got = r.first->GetBlockExists(ctx, ref);
  if (!got || *got || !r.second) return got;
  return r.second->GetBlockExists(ctx, ref);
}

Result<std::vector<bool>> StoreOverlay::GetBlockExistsBatch(const Context& ctx,
                                                            std::span<const BlockRef> refs) {
  ReadRoute r = readRoute();
  auto got = r.first->GetBlockExistsBatch(ctx, refs);
  if (!got || !r.second) return got;
  std::vector<BlockRef> missing;
  std::vector<size_t> at;
  for (size_t i = 0; i < got->size() && i < refs.size(); ++i) {
    if ((*got)[i]) continue;
    missing.push_back(CloneRef(refs[i]));
    at.push_back(i);
  }
  if (missing.empty()) return got;
  auto more = r.second->GetBlockExistsBatch(ctx, missing);
  if (!more) return more;
  for (size_t i = 0; i < more->size() && i < at.size(); ++i) (*got)[at[i]] = (*more)[i];
  return got;
}

Result<std::optional<BlockStat>> StoreOverlay::StatBlock(const Context& ctx, const BlockRef& ref) {
  ReadRoute r = readRoute();
  auto got = r.first->StatBlock(ctx, ref);
  if (!got || *got || !r.second) return got;
  return r.second->StatBlock(ctx, ref);
}

HashType StoreOverlay::GetHashType() const {
  HashType t = upper_->GetHashType();
  return t != net::hash::HashType_UNKNOWN ? t : lower_->GetHashType();
}

StoreFeature StoreOverlay::GetSupportedFeatures() const {
  StoreFeature u = upper_->GetSupportedFeatures();
  StoreFeature l = lower_->GetSupportedFeatures();
  switch (mode_) {
    case LOWER_ONLY:
      return l;
    case UPPER_CACHE:
    case LOWER_CACHE:
      return static_cast<StoreFeature>(Bits(u) & Bits(l));
    case UPPER_READ_CACHE:
    case LOWER_WRITE_CACHE:
      return OneWriteTwoReads(l, u, l);
    case LOWER_READ_CACHE:
    case UPPER_WRITE_CACHE:
    case UPPER_READBACK_CACHE:
      return OneWriteTwoReads(u, u, l);
    default:
      return u;
  }
}

namespace {

// The stores a write goes to: one, or both in order.
struct WriteRoute {
  StoreOps* first;
  StoreOps* second;
};

WriteRoute PutRoute(OverlayMode mode, StoreOps* u, StoreOps* l) {
  switch (mode) {
    case LOWER_ONLY:
    case UPPER_READ_CACHE:
    case LOWER_WRITE_CACHE:
      return {l, nullptr};
    case UPPER_CACHE:
      return {l, u};
    case LOWER_CACHE:
      return {u, l};
    default:
      return {u, nullptr};
  }
}

WriteRoute RmRoute(OverlayMode mode, StoreOps* u, StoreOps* l) {
  switch (mode) {
    case LOWER_ONLY:
    case LOWER_WRITE_CACHE:
      return {l, nullptr};
    case UPPER_CACHE:
    case LOWER_READ_CACHE:
      return {u, l};
    case LOWER_CACHE:
    case UPPER_READ_CACHE:
      return {l, u};
    default:
      return {u, nullptr};
  }
}

}  // namespace

Result<PutResult> StoreOverlay::PutBlock(const Context& ctx, std::string_view data,
                                         const PutOpts* opts) {
  WriteRoute w = PutRoute(mode_, upper_.get(), lower_.get());
  PutOpts scratch;
  auto [plain, sync] = PutOptsWithoutSync(opts, scratch);
  auto put = w.first->PutBlock(ctx, data, plain);
  if (!put) return put;
  if (w.second) {
    PutOpts forced = plain ? plain->CloneVT() : PutOpts();
    forced.force_block_ref = CloneRef(put->ref);
    auto again = w.second->PutBlock(ctx, data, &forced);
    if (!again) return again;
    put->existed = put->existed && again->existed;
  }
  if (sync) {
    auto synced = Sync(ctx);
    if (!synced) return errors::Fail(synced.error());
  }
  return put;
}

Result<std::vector<bool>> StoreOverlay::PutBlockBatch(const Context& ctx,
                                                      std::span<const PutBatchEntry> entries) {
  WriteRoute w = PutRoute(mode_, upper_.get(), lower_.get());
  auto first = w.first->PutBlockBatch(ctx, entries);
  if (!first || !w.second) return first;
  auto second = w.second->PutBlockBatch(ctx, entries);
  if (!second) return second;
  for (size_t i = 0; i < first->size(); ++i) {
    (*first)[i] = (*first)[i] && i < second->size() && (*second)[i];
  }
  return first;
}

Error StoreOverlay::RmBlock(const Context& ctx, const BlockRef& ref) {
  WriteRoute w = RmRoute(mode_, upper_.get(), lower_.get());
  Error first = w.first->RmBlock(ctx, ref);
  if (!w.second) return first;
  Error second = w.second->RmBlock(ctx, ref);
  return first ? first : second;
}

Result<bool> StoreOverlay::Sync(const Context& ctx) {
  auto up = upper_->Sync(ctx);
  auto lo = lower_->Sync(ctx);
  if (!up) return up;
  if (!lo) return lo;
  return *up && *lo;
}

void StoreOverlay::BeginDeferFlush() {
  if (auto* d = As<DeferFlusher>(upper_.get())) d->BeginDeferFlush();
  if (auto* d = As<DeferFlusher>(lower_.get())) d->BeginDeferFlush();
}

Error StoreOverlay::EndDeferFlush(const Context& ctx) {
  Error up, lo;
  if (auto* d = As<DeferFlusher>(upper_.get())) up = d->EndDeferFlush(ctx);
  if (auto* d = As<DeferFlusher>(lower_.get())) lo = d->EndDeferFlush(ctx);
  return up ? up : lo;
}

std::vector<StorePart> StoreOverlay::GetStoreParts() const {
  return {{"lower", lower_}, {"upper", upper_}};
}

// --- StoreRW ---

Result<ReadOperation> StoreRW::BeginReadOperation(const Context& ctx) {
  auto op = read_->BeginReadOperation(ctx);
  if (!op) return op;
  auto view = std::make_shared<StoreRW>(op->store, op->store, true);
  return ReadOperation{std::move(view), std::move(op->release)};
}

Result<std::optional<std::string>> StoreRW::GetBlock(const Context& ctx, const BlockRef& ref) {
  return read_->GetBlock(ctx, ref);
}
Result<bool> StoreRW::GetBlockExists(const Context& ctx, const BlockRef& ref) {
  return read_->GetBlockExists(ctx, ref);
}
Result<std::vector<bool>> StoreRW::GetBlockExistsBatch(const Context& ctx,
                                                       std::span<const BlockRef> refs) {
  return read_->GetBlockExistsBatch(ctx, refs);
}
Result<std::optional<StoredBlock>> StoreRW::GetStoredBlock(const Context& ctx,
                                                           const BlockRef& ref) {
  return read_->GetStoredBlock(ctx, ref);
}
Result<std::optional<BlockStat>> StoreRW::StatBlock(const Context& ctx, const BlockRef& ref) {
  return read_->StatBlock(ctx, ref);
}
Result<PutResult> StoreRW::PutBlock(const Context& ctx, std::string_view data,
                                    const PutOpts* opts) {
  return write_->PutBlock(ctx, data, opts);
}
Result<std::vector<bool>> StoreRW::PutBlockBatch(const Context& ctx,
                                                 std::span<const PutBatchEntry> entries) {
  return write_->PutBlockBatch(ctx, entries);
}
Error StoreRW::RmBlock(const Context& ctx, const BlockRef& ref) {
  return write_->RmBlock(ctx, ref);
}
Result<bool> StoreRW::Sync(const Context& ctx) { return write_->Sync(ctx); }

HashType StoreRW::GetHashType() const {
  if (write_) return write_->GetHashType();
  if (read_) return read_->GetHashType();
  return net::hash::HashType_UNKNOWN;
}

StoreFeature StoreRW::GetSupportedFeatures() const {
  uint32_t out = 0;
  if (write_ && Has(write_->GetSupportedFeatures(), STORE_FEATURE_NATIVE_BATCH_PUT)) {
    out |= STORE_FEATURE_NATIVE_BATCH_PUT;
  }
  if (read_ && Has(read_->GetSupportedFeatures(), STORE_FEATURE_NATIVE_BATCH_EXISTS)) {
    out |= STORE_FEATURE_NATIVE_BATCH_EXISTS;
  }
  return static_cast<StoreFeature>(out);
}

Error StoreRW::EnsureDecodedBlockCacheFresh(const Context& ctx) {
  auto* f = As<DecodedBlockCacheFreshener>(read_.get());
  return f ? f->EnsureDecodedBlockCacheFresh(ctx) : nullptr;
}

void StoreRW::BeginDeferFlush() {
  if (auto* d = As<DeferFlusher>(write_.get())) d->BeginDeferFlush();
}
Error StoreRW::EndDeferFlush(const Context& ctx) {
  auto* d = As<DeferFlusher>(write_.get());
  return d ? d->EndDeferFlush(ctx) : nullptr;
}

bool StoreRW::SupportsRootRetention() { return SupportedRetainer(write_.get()) != nullptr; }
bool StoreRW::KeepsHoldCounts() { return block::KeepsHoldCounts(write_.get()); }
Error StoreRW::SetRetainedRoots(const Context& ctx, std::span<const PutBatchEntry> entries,
                                std::span<const NamedRoot> roots) {
  return block::SetRetainedRoots(ctx, write_.get(), entries, roots);
}
Result<ReleaseFunc> StoreRW::PinRoot(const Context& ctx, const BlockRef& ref) {
  return block::PinRoot(ctx, write_.get(), &ref);
}
Error StoreRW::ReleaseRoots(const Context& ctx, std::span<const BlockRef> refs) {
  return block::ReleaseRoots(ctx, write_.get(), refs);
}
Error StoreRW::MarkRootsComplete(const Context& ctx, std::span<const BlockRef> refs) {
  return block::MarkRootsComplete(ctx, write_.get(), refs);
}
Result<std::vector<bool>> StoreRW::RootsComplete(const Context& ctx,
                                                 std::span<const BlockRef> refs) {
  return block::RootsComplete(ctx, write_.get(), refs);
}
Result<std::vector<bool>> StoreRW::HoldCompleteRoots(const Context& ctx,
                                                     std::span<const BlockRef> refs) {
  return block::HoldCompleteRoots(ctx, write_.get(), refs);
}
Result<Stage> StoreRW::OpenStage(const Context& ctx) {
  auto stage = block::OpenStage(ctx, write_);
  if (!stage) return stage;
  auto view = std::make_shared<StoreRW>(read_, stage->view, pub_read_only_);
  return Stage{std::move(view), std::move(stage->release)};
}

AtomicPublisher* StoreRW::publisher() const {
  return pub_read_only_ ? nullptr : SupportedPublisher(write_.get());
}
bool StoreRW::SupportsAtomicPublication() { return publisher() != nullptr; }
std::string StoreRW::AtomicPublicationVolumeID() {
  auto* p = publisher();
  return p ? p->AtomicPublicationVolumeID() : std::string();
}
Result<ReceiptPtr> StoreRW::SubmitAtomic(const Context& ctx, AtomicPublication pub) {
  auto* p = publisher();
  if (!p) return errors::Fail(ErrAtomicPublicationUnsupported);
  return p->SubmitAtomic(ctx, std::move(pub));
}
Error StoreRW::PublishAtomic(const Context& ctx, AtomicPublication pub) {
  auto* p = publisher();
  if (!p) return ErrAtomicPublicationUnsupported;
  return p->PublishAtomic(ctx, std::move(pub));
}

// --- ReadOnlyStore ---

Result<ReadOperation> ReadOnlyStore::BeginReadOperation(const Context& ctx) {
  auto op = store_->BeginReadOperation(ctx);
  if (!op) return op;
  return ReadOperation{std::make_shared<ReadOnlyStore>(op->store), std::move(op->release)};
}
Result<std::optional<std::string>> ReadOnlyStore::GetBlock(const Context& ctx,
                                                           const BlockRef& ref) {
  return store_->GetBlock(ctx, ref);
}
Result<bool> ReadOnlyStore::GetBlockExists(const Context& ctx, const BlockRef& ref) {
  return store_->GetBlockExists(ctx, ref);
}
Result<std::vector<bool>> ReadOnlyStore::GetBlockExistsBatch(const Context& ctx,
                                                             std::span<const BlockRef> refs) {
  return store_->GetBlockExistsBatch(ctx, refs);
}
Result<std::optional<StoredBlock>> ReadOnlyStore::GetStoredBlock(const Context& ctx,
                                                                 const BlockRef& ref) {
  return store_->GetStoredBlock(ctx, ref);
}
Result<std::optional<BlockStat>> ReadOnlyStore::StatBlock(const Context& ctx, const BlockRef& ref) {
  return store_->StatBlock(ctx, ref);
}
Result<PutResult> ReadOnlyStore::PutBlock(const Context&, std::string_view, const PutOpts*) {
  return errors::Fail(kvtx::ErrReadOnly());
}
Result<std::vector<bool>> ReadOnlyStore::PutBlockBatch(const Context&,
                                                       std::span<const PutBatchEntry>) {
  return errors::Fail(kvtx::ErrReadOnly());
}
Error ReadOnlyStore::RmBlock(const Context&, const BlockRef&) { return kvtx::ErrReadOnly(); }

bool ReadOnlyStore::SupportsRootRetention() { return SupportedRetainer(store_.get()) != nullptr; }
bool ReadOnlyStore::KeepsHoldCounts() { return block::KeepsHoldCounts(store_.get()); }
Error ReadOnlyStore::SetRetainedRoots(const Context&, std::span<const PutBatchEntry>,
                                      std::span<const NamedRoot>) {
  return kvtx::ErrReadOnly();
}
Error ReadOnlyStore::ReleaseRoots(const Context&, std::span<const BlockRef>) {
  return kvtx::ErrReadOnly();
}
Error ReadOnlyStore::MarkRootsComplete(const Context&, std::span<const BlockRef>) {
  return kvtx::ErrReadOnly();
}
Result<ReleaseFunc> ReadOnlyStore::PinRoot(const Context& ctx, const BlockRef& ref) {
  return block::PinRoot(ctx, store_.get(), &ref);
}
Result<Stage> ReadOnlyStore::OpenStage(const Context& ctx) { return block::OpenStage(ctx, store_); }
Result<std::vector<bool>> ReadOnlyStore::RootsComplete(const Context& ctx,
                                                       std::span<const BlockRef> refs) {
  return block::RootsComplete(ctx, store_.get(), refs);
}
Result<std::vector<bool>> ReadOnlyStore::HoldCompleteRoots(const Context& ctx,
                                                           std::span<const BlockRef> refs) {
  return block::HoldCompleteRoots(ctx, store_.get(), refs);
}

// --- the read-operation store in a context ---

namespace {
const context::Key<ReadOperationContext> kReadOperationKey("block-read-operation");
}  // namespace

Context WithReadOperationStore(const Context& ctx, StorePtr store) {
  if (!store) return ctx;
  const ReadOperationContext* cur = ctx.Value(kReadOperationKey);
  FrontCachePtr front =
      cur && cur->decodedBlocks ? cur->decodedBlocks : NewDecodedBlockFrontCache();
  return context::WithValue(ctx, kReadOperationKey,
                            ReadOperationContext{std::move(store), std::move(front)});
}

const ReadOperationContext* ReadOperationFromContext(const Context& ctx) {
  return ctx.Value(kReadOperationKey);
}

StorePtr ReadOperationStore(const Context& ctx) {
  const ReadOperationContext* cur = ctx.Value(kReadOperationKey);
  return cur ? cur->store : nullptr;
}

Context WithoutReadOperationStore(const Context& ctx) {
  const ReadOperationContext* cur = ctx.Value(kReadOperationKey);
  if (!cur || (!cur->store && !cur->decodedBlocks)) return ctx;
  return context::WithValue(ctx, kReadOperationKey, ReadOperationContext{});
}

}  // namespace db::block
