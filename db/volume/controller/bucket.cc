#include "db/volume/controller/bucket.h"

#include "db/traceutil/traceutil.h"
#include "db/volume/capability.h"
#include "db/volume/controller/controller.h"

namespace db::volume::controller {

namespace errors = base::errors;

std::string BucketNode(std::string_view bucket_id) {
  std::string out = "bucket:";
  out.append(bucket_id);
  return out;
}

namespace {

BucketRootVolume* RootVolume(const VolumePtr& v) {
  return dynamic_cast<BucketRootVolume*>(v.get());
}

// A span of the put path; ends when it goes out of scope.
struct Span {
  Span(const Context& ctx, std::string_view name) : t(db::traceutil::NewTask(ctx, name)) {}
  const Context& ctx() const { return t.first; }
  std::pair<Context, db::traceutil::Task> t;
};

}  // namespace

bucket::BucketPtr BucketHandle::GetBucket() const {
  if (!GetExists()) return nullptr;
  auto self = std::const_pointer_cast<block::StoreOps>(shared_from_this());
  return std::dynamic_pointer_cast<bucket::Bucket>(self);
}

Error BucketHandle::Unusable() const {
  if (f_.err) return f_.err;
  if (!f_.conf) return bucket::ErrBucketNotFound;
  return nullptr;
}

block::StoreOps* BucketHandle::Reads() const {
  if (f_.read_ops) return f_.read_ops.get();
  return f_.v.get();
}

net::hash::HashType BucketHandle::GetHashType() const {
  const block::StoreOps* r = Reads();
  return r ? r->GetHashType() : net::hash::HashType_UNKNOWN;
}

block::StoreFeature BucketHandle::GetSupportedFeatures() const {
  const block::StoreOps* r = Reads();
  return r ? r->GetSupportedFeatures() : block::STORE_FEATURE_UNKNOWN;
}

Result<std::optional<std::string>> BucketHandle::GetBlock(const Context& ctx,
                                                          const block::BlockRef& ref) {
  if (Error e = Unusable()) return errors::Fail(e);
  return Reads()->GetBlock(ctx, ref);
}

Result<bool> BucketHandle::GetBlockExists(const Context& ctx, const block::BlockRef& ref) {
  if (Error e = Unusable()) return errors::Fail(e);
  return Reads()->GetBlockExists(ctx, ref);
}

Result<std::vector<bool>> BucketHandle::GetBlockExistsBatch(const Context& ctx,
                                                            std::span<const block::BlockRef> refs) {
  if (Error e = Unusable()) return errors::Fail(e);
  return Reads()->GetBlockExistsBatch(ctx, refs);
}

Result<std::optional<block::BlockStat>> BucketHandle::StatBlock(const Context& ctx,
                                                                const block::BlockRef& ref) {
  if (Error e = Unusable()) return errors::Fail(e);
  return Reads()->StatBlock(ctx, ref);
}

Result<std::optional<block::StoredBlock>> BucketHandle::GetStoredBlock(const Context& ctx,
                                                                       const block::BlockRef& ref) {
  if (Error e = Unusable()) return errors::Fail(e);
  if (f_.read_ops) return f_.read_ops->GetStoredBlock(ctx, ref);
  if (f_.gc_ops) return f_.gc_ops->GetStoredBlock(ctx, ref);
  return block::GetBlockWithoutRefs(ctx, *this, ref);
}

Error BucketHandle::RmBlock(const Context& ctx, const block::BlockRef& ref) {
  if (f_.err) return f_.err;
  if (!f_.conf) return nullptr;
  if (f_.read_ops) return f_.read_ops->RmBlock(ctx, ref);
  block::PutBatchEntry e;
  e.Ref = ref;
  e.Tombstone = true;
  auto put = PutBlockBatch(ctx, std::span<const block::PutBatchEntry>(&e, 1));
  return put ? nullptr : put.error();
}

Result<bool> BucketHandle::Sync(const Context& ctx) {
  if (f_.read_ops) return f_.read_ops->Sync(ctx);
  if (!f_.v) return true;
  if (f_.gc_ops) {
    if (Error e = f_.gc_ops->FlushPending(ctx)) return errors::Fail(e);
  }
  return f_.v->Sync(ctx);
}

void BucketHandle::BeginDeferFlush() {
  if (f_.gc_ops) f_.gc_ops->BeginDeferFlush();
}

Error BucketHandle::EndDeferFlush(const Context& ctx) {
  return f_.gc_ops ? f_.gc_ops->EndDeferFlush(ctx) : nullptr;
}

Result<block::PutResult> BucketHandle::PutBlock(const Context& ctx0, std::string_view data,
                                                const block::PutOpts* opts) {
  Span span(ctx0, "mirel/volume/bucket-handle/put-block");
  const Context& ctx = span.ctx();
  if (Error e = Unusable()) return errors::Fail(e);
  if (f_.read_ops) return f_.read_ops->PutBlock(ctx, data, opts);

  // New blocks get the handle's hash type unless the options name one.
  block::PutOpts typed;
  if (!opts || opts->hash_type == net::hash::HashType_UNKNOWN) {
    net::hash::HashType t = GetHashType();
    if (opts && opts->force_block_ref && opts->force_block_ref->hash) {
      t = opts->force_block_ref->hash->hash_type;
    }
    if (t != net::hash::HashType_UNKNOWN) {
      typed = opts ? opts->CloneVT() : block::PutOpts();
      typed.hash_type = t;
      opts = &typed;
    }
  }
  block::PutOpts scratch;
  auto [plain, sync] = block::PutOptsWithoutSync(opts, scratch);

  auto write = [&]() -> Result<block::PutResult> {
    if (!f_.stage.empty()) {
      if (auto* rv = RootVolume(f_.v)) return rv->PrepareStagedBlock(ctx, f_.stage, data, plain);
    }
    if (auto* prep = dynamic_cast<block::AtomicBlockPreparer*>(f_.v.get());
        prep && SupportsAtomicPublication()) {
      auto put =
          prep->PrepareOwnedBlock(ctx, f_.gc_ops ? f_.bucket_id : std::string(), data, plain);
      if (put || !errors::Is(put.error(), block::ErrAtomicPublicationUnsupported)) return put;
    }
    if (f_.gc_ops) {
      Result<block::PutResult> put;
      {
        Span s(ctx, "mirel/volume/bucket-handle/put-block/gc-put-block");
        put = f_.gc_ops->PutBlock(s.ctx(), data, plain);
      }
      if (!put) return put;
      Span s(ctx, "mirel/volume/bucket-handle/put-block/gc-flush-pending");
      if (Error e = f_.gc_ops->FlushPending(s.ctx())) return errors::Fail(e);
      return put;
    }
    Span s(ctx, "mirel/volume/bucket-handle/put-block/volume-put-block");
    return f_.v->PutBlock(s.ctx(), data, plain);
  };
  auto put = write();
  if (!put || !sync) return put;
  if (auto synced = Sync(ctx); !synced) return errors::Fail(synced.error());
  return put;
}

Result<std::vector<bool>> BucketHandle::PutBlockBatch(
    const Context& ctx0, std::span<const block::PutBatchEntry> entries) {
  Span span(ctx0, "mirel/volume/bucket-handle/put-block-batch");
  const Context& ctx = span.ctx();
  if (Error e = Unusable()) return errors::Fail(e);
  if (entries.empty()) return std::vector<bool>();
  if (f_.read_ops) return f_.read_ops->PutBlockBatch(ctx, entries);
  if (!f_.stage.empty()) {
    if (auto* rv = RootVolume(f_.v)) return rv->PrepareStagedBlockBatch(ctx, f_.stage, entries);
  }
  if (auto* prep = dynamic_cast<block::AtomicBlockPreparer*>(f_.v.get());
      prep && SupportsAtomicPublication()) {
    auto put = prep->PrepareOwnedBlockBatch(ctx, f_.gc_ops ? f_.bucket_id : std::string(), entries);
    if (put || !errors::Is(put.error(), block::ErrAtomicPublicationUnsupported)) return put;
  }
  if (f_.gc_ops) {
    auto put = f_.gc_ops->PutBlockBatch(ctx, entries);
    if (!put) return put;
    Span s(ctx, "mirel/volume/bucket-handle/put-block-batch/gc-flush-pending");
    if (Error e = f_.gc_ops->FlushPending(s.ctx())) return errors::Fail(e);
    return put;
  }
  return f_.v->PutBlockBatch(ctx, entries);
}

Result<block::ReadOperation> BucketHandle::BeginReadOperation(const Context& ctx) {
  auto self = std::const_pointer_cast<block::StoreOps>(shared_from_this());
  if (!f_.v) return block::ReadOperation{self, [] {}};
  block::StoreOps* current = f_.read_ops ? f_.read_ops.get()
                             : f_.gc_ops ? static_cast<block::StoreOps*>(f_.gc_ops.get())
                                         : static_cast<block::StoreOps*>(f_.v.get());
  auto op = current->BeginReadOperation(ctx);
  if (!op) return op;
  Fields f = f_;
  f.read_ops = op->store;
  if (auto view = std::dynamic_pointer_cast<Volume>(op->store)) f.v = std::move(view);
  if (auto gc = std::dynamic_pointer_cast<block::gc::GCStoreOps>(op->store)) f.gc_ops = gc;
  auto copy = std::const_pointer_cast<BucketHandle>(With(std::move(f)));
  return block::ReadOperation{std::move(copy), std::move(op->release)};
}

// --- atomic publication ---------------------------------------------------------------------

bool BucketHandle::SupportsAtomicPublication() {
  if (f_.err || f_.read_ops) return false;
  auto* pub = dynamic_cast<block::AtomicPublisher*>(f_.v.get());
  return pub && pub->SupportsAtomicPublication();
}

Result<block::ReceiptPtr> BucketHandle::SubmitAtomic(const Context& ctx,
                                                     block::AtomicPublication pub) {
  if (!SupportsAtomicPublication()) return errors::Fail(block::ErrAtomicPublicationUnsupported);
  pub.BucketID = f_.bucket_id;
  pub.TrackGC = f_.gc_ops != nullptr;
  return dynamic_cast<block::AtomicPublisher*>(f_.v.get())->SubmitAtomic(ctx, std::move(pub));
}

Error BucketHandle::PublishAtomic(const Context& ctx, block::AtomicPublication pub) {
  return block::PublishBySubmit(ctx, *this, std::move(pub));
}

// --- root retention and staging -------------------------------------------------------------

bool BucketHandle::SupportsRootRetention() {
  auto* rv = RootVolume(f_.v);
  return rv && !f_.read_ops && rv->SupportsAtomicPublication() && f_.gc_ops;
}

bool BucketHandle::KeepsHoldCounts() {
  return SupportsRootRetention() && RootVolume(f_.v)->KeepsHoldCounts();
}

Error BucketHandle::SetRetainedRoots(const Context& ctx,
                                     std::span<const block::PutBatchEntry> entries,
                                     std::span<const block::NamedRoot> roots) {
  if (!SupportsRootRetention()) return nullptr;
  return RootVolume(f_.v)->SetBucketRoots(ctx, f_.bucket_id, entries, roots);
}

Result<block::ReleaseFunc> BucketHandle::PinRoot(const Context& ctx, const block::BlockRef& ref) {
  if (!SupportsRootRetention()) return block::ReleaseFunc([] {});
  return RootVolume(f_.v)->PinBucketRoot(ctx, ref);
}

Result<block::Stage> BucketHandle::OpenStage(const Context& ctx) {
  auto self = std::const_pointer_cast<block::StoreOps>(shared_from_this());
  if (!SupportsRootRetention()) return block::Stage{self, [] {}};
  auto st = RootVolume(f_.v)->OpenStage(ctx);
  if (!st) return errors::Fail(st.error());
  Fields f = f_;
  f.stage = st->id;
  return block::Stage{std::const_pointer_cast<BucketHandle>(With(std::move(f))),
                      std::move(st->release)};
}

Error BucketHandle::ReleaseRoots(const Context& ctx, std::span<const block::BlockRef> refs) {
  if (!SupportsRootRetention()) return nullptr;
  if (!f_.stage.empty()) return RootVolume(f_.v)->ReleaseStageRoots(ctx, f_.stage, refs);
  return RootVolume(f_.v)->ReleaseBucketRoots(ctx, f_.bucket_id, refs);
}

Result<std::vector<bool>> BucketHandle::HoldCompleteRoots(const Context& ctx,
                                                          std::span<const block::BlockRef> refs) {
  if (!SupportsRootRetention() || f_.stage.empty()) return std::vector<bool>(refs.size(), false);
  return RootVolume(f_.v)->HoldStageCompleteRoots(ctx, f_.stage, refs);
}

Error BucketHandle::MarkRootsComplete(const Context& ctx, std::span<const block::BlockRef> refs) {
  if (!SupportsRootRetention()) return nullptr;
  return RootVolume(f_.v)->MarkRootsComplete(ctx, refs);
}

Result<std::vector<bool>> BucketHandle::RootsComplete(const Context& ctx,
                                                      std::span<const block::BlockRef> refs) {
  if (!SupportsRootRetention()) return std::vector<bool>(refs.size(), false);
  return RootVolume(f_.v)->RootsComplete(ctx, refs);
}

// --- the tracker ----------------------------------------------------------------------------

Error BucketHandleTracker::Run(const Context& ctx) {
  handle_.SetValue(nullptr);
  auto c = c_.lock();
  if (!c) return base::context::Canceled();
  auto fail = [&](Error err) -> Error {
    // A plain cancellation leaves the container empty; anything else is reported in a handle.
    if (err != base::context::Canceled()) {
      BucketHandle::Fields f;
      f.bucket_id = bucket_id_;
      f.err = err;
      handle_.SetValue(std::make_shared<const BucketHandle>(std::move(f)));
    }
    return err;
  };
  auto vol = c->GetVolume(ctx);
  if (!vol) return fail(vol.error());
  auto conf = (*vol)->GetBucketConfig(ctx, bucket_id_);
  if (!conf) return fail(conf.error());

  BucketHandle::Fields f;
  f.bucket_id = bucket_id_;
  f.v = *vol;
  if (*conf) f.conf = std::make_shared<const bucket::Config>(std::move(**conf));
  if (auto graph = (*vol)->GetRefGraph(); graph && !GCDisabled(&c->config())) {
    f.gc_ops = std::make_shared<block::gc::GCStoreOps>(*vol, graph, BucketNode(bucket_id_),
                                                       "mirel/block-gc/store/flush-pending/bucket");
    if (Error e = graph->AddRef(ctx, "gcroot", BucketNode(bucket_id_))) {
      c->logger()
          .WithField("bucket-id", bucket_id_)
          .WithError(e)
          .Warn("failed to add the bucket's gc root");
    }
  }
  handle_.SetValue(std::make_shared<const BucketHandle>(std::move(f)));
  return nullptr;
}

bool BucketHandleTracker::UpdateConfig(const bucket::Config& conf) {
  auto next = std::make_shared<const bucket::Config>(conf.CloneVT());
  bool had = false;
  handle_.SwapValue([&](const BucketHandlePtr& cur) -> BucketHandlePtr {
    if (!cur) return cur;
    had = true;
    if (cur->fields().conf && cur->fields().conf->EqualVT(*next)) return cur;
    BucketHandle::Fields f = cur->fields();
    f.conf = next;
    return std::make_shared<const BucketHandle>(std::move(f));
  });
  return had;
}

}  // namespace db::volume::controller
