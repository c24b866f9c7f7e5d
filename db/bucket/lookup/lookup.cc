#include "db/bucket/lookup/lookup.h"

#include <chrono>

#include "db/bucket/rw.h"

namespace db::bucket::lookup {

namespace errors = base::errors;
namespace directive = bus::directive;

const Error ErrLookupNotImplemented = errors::New("operation not implemented by lookup controller");
const Error ErrNotInVolume = errors::New("bucket does not exist in volume");

LookupBlockOption WithLocalOnly() {
  return [](LookupBlockOpts& o) { o.LocalOnly = true; };
}

LookupBlockOpts BuildLookupBlockOpts(LookupOptions opts) {
  LookupBlockOpts out;
  for (const auto& o : opts) {
    if (o) o(out);
  }
  return out;
}

namespace {

class BuildBucketLookupDirective final : public BuildBucketLookup {
 public:
  explicit BuildBucketLookupDirective(std::string id) : id_(std::move(id)) {}
  const std::string& BuildBucketLookupBucketID() const override { return id_; }
  std::string GetName() const override { return std::string(kBuildBucketLookupName); }
  directive::ValueOptions GetValueOptions() const override {
    directive::ValueOptions o;
    o.UnrefDisposeDur = std::chrono::milliseconds(500);
    o.UnrefDisposeEmptyImmediate = true;
    return o;
  }
  Error Validate() const override { return id_.empty() ? ErrBucketIDEmpty : nullptr; }
  bool IsEquivalent(const directive::Directive& other) const override {
    auto* o = dynamic_cast<const BuildBucketLookup*>(&other);
    return o && o->BuildBucketLookupBucketID() == id_;
  }
  bool Superceeds(const directive::Directive&) const override { return false; }
  directive::DebugValues GetDebugVals() const override { return {{"bucket-id", {id_}}}; }

 private:
  std::string id_;
};

// A handle presented as a bucket.
class LookupBucket final : public Bucket {
 public:
  LookupBucket(HandlePtr h, LookupPtr lookup, bool local_only)
      : h_(std::move(h)), lookup_(std::move(lookup)), local_only_(local_only) {}

  ConfigPtr GetBucketConfig() const override { return h_->GetBucketConfig(); }
  block::HashType GetHashType() const override { return net::hash::HashType_UNKNOWN; }
  block::StoreFeature GetSupportedFeatures() const override { return block::STORE_FEATURE_UNKNOWN; }

  Result<block::ReadOperation> BeginReadOperation(const Context& ctx) override {
    if (lookup_) return block::ReadOperation{shared_from_this(), [] {}};
    auto l = Current(ctx);
    if (!l) return errors::Fail(l.error());
    auto op = (*l)->BeginReadOperation(ctx);
    if (!op) return errors::Fail(op.error());
    return block::ReadOperation{std::make_shared<LookupBucket>(h_, op->lookup, local_only_),
                                op->release};
  }

  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override {
    auto l = Current(ctx);
    if (!l) return errors::Fail(l.error());
    return (*l)->LookupBlock(ctx, ref, ReadOptions());
  }

  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override {
    auto l = Current(ctx);
    if (!l) return errors::Fail(l.error());
    return (*l)->LookupStoredBlock(ctx, ref, ReadOptions());
  }

  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override {
    auto l = Current(ctx);
    if (!l) return errors::Fail(l.error());
    // Existence is always answered from local storage.
    static const LookupBlockOption kLocal[] = {WithLocalOnly()};
    return (*l)->LookupBlockExistsBatch(ctx, refs, kLocal);
  }

  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override {
    auto got = GetBlockExistsBatch(ctx, std::span<const BlockRef>(&ref, 1));
    if (!got) return errors::Fail(got.error());
    return !got->empty() && (*got)[0];
  }

  Result<std::optional<block::BlockStat>> StatBlock(const Context& ctx,
                                                    const BlockRef& ref) override {
    auto ok = GetBlockExists(ctx, ref);
    if (!ok) return errors::Fail(ok.error());
    if (!*ok) return std::optional<block::BlockStat>();
    return std::optional<block::BlockStat>(block::BlockStat{block::CloneRef(ref), -1});
  }

  Result<block::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                    const block::PutOpts* opts) override {
    auto l = Current(ctx);
    if (!l) return errors::Fail(l.error());
    LookupPut put = (*l)->PutBlock(ctx, data, opts);
    if (put.err) return errors::Fail(put.err);
    block::PutResult out;
    out.existed = put.existed;
    for (const ObjectRef& r : put.refs) {
      if (!block::GetEmpty(r.root_ref.get())) {
        out.ref = block::CloneRef(*r.root_ref);
        break;
      }
    }
    return out;
  }

  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const block::PutBatchEntry> entries) override {
    std::vector<bool> out;
    out.reserve(entries.size());
    for (const block::PutBatchEntry& e : entries) {
      if (e.Tombstone) return errors::Fail(ErrLookupNotImplemented);
      block::PutOpts opts;
      opts.force_block_ref = block::CloneRef(e.Ref);
      opts.refs = e.Refs;
      opts.refs_known = e.RefsKnown;
      auto put = PutBlock(ctx, e.Data, &opts);
      if (!put) return errors::Fail(put.error());
      out.push_back(put->existed);
    }
    return out;
  }

  Error RmBlock(const Context&, const BlockRef&) override { return ErrLookupNotImplemented; }
  Result<bool> Sync(const Context&) override { return true; }

  const HandlePtr& handle() const { return h_; }

 private:
  Result<LookupPtr> Current(const Context& ctx) const {
    if (lookup_) return lookup_;
    auto l = h_->GetLookup(ctx);
    if (!l) return l;
    if (!*l) return errors::Fail(ErrBucketNotFound);
    return l;
  }

  LookupOptions ReadOptions() const {
    static const LookupBlockOption kLocal[] = {WithLocalOnly()};
    if (local_only_) return kLocal;
    return {};
  }

  HandlePtr h_;
  LookupPtr lookup_;
  bool local_only_;
};

}  // namespace

BuildBucketLookupPtr NewBuildBucketLookup(std::string bucket_id) {
  return std::make_shared<BuildBucketLookupDirective>(std::move(bucket_id));
}

Result<BuiltBucketLookup> ExBuildBucketLookup(const Context& ctx,
                                              directive::DirectiveController& bus,
                                              bool return_when_idle, std::string bucket_id,
                                              std::function<void()> disposed) {
  auto got = bus::bus::ExecWaitValue<Handle>(
      ctx, bus, NewBuildBucketLookup(std::move(bucket_id)),
      return_when_idle ? bus::bus::ReturnWhenIdle() : bus::bus::WaitWhenIdle(false),
      std::move(disposed), nullptr);
  if (!got) return errors::Fail(got.error());
  if (!got->value) return BuiltBucketLookup{};
  return BuiltBucketLookup{std::move(got->value), std::move(got->instance),
                           std::move(got->reference)};
}

BucketPtr NewLookupBucket(HandlePtr handle, LookupPtr lookup, bool local_only) {
  return std::make_shared<LookupBucket>(std::move(handle), std::move(lookup), local_only);
}

HandlePtr GetLookupBucketHandle(const BucketOps* bkt) {
  auto* lb = dynamic_cast<const LookupBucket*>(bkt);
  return lb ? lb->handle() : nullptr;
}

Result<BuiltBucketLookup> StartBucketLookupOperation(const Context& ctx,
                                                     directive::DirectiveController& bus,
                                                     bool return_when_idle,
                                                     const BucketOpArgs* args) {
  if (!args || args->bucket_id.empty()) return errors::Fail(ErrBucketIDEmpty);
  return ExBuildBucketLookup(ctx, bus, return_when_idle, args->bucket_id, nullptr);
}

Result<BucketRWOperation> StartBucketRWOperation(const Context& ctx,
                                                 directive::DirectiveController& bus,
                                                 const BucketOpArgs* args) {
  if (!args || args->bucket_id.empty()) return errors::Fail(ErrBucketIDEmpty);
  auto lookup = ExBuildBucketLookup(ctx, bus, false, args->bucket_id, nullptr);
  if (!lookup) return errors::Fail(lookup.error());
  BucketPtr read = NewLookupBucket(lookup->handle, nullptr, false);
  std::vector<directive::ReferencePtr> refs{lookup->reference};
  auto release = [](const std::vector<directive::ReferencePtr>& rs) {
    for (const auto& r : rs) {
      if (r) r->Release();
    }
  };
  BucketPtr write;
  if (!args->volume_id.empty()) {
    auto api = ExBuildBucketAPI(ctx, bus, false, args->bucket_id, args->volume_id, nullptr);
    if (!api) {
      release(refs);
      return errors::Fail(api.error());
    }
    refs.push_back(api->reference);
    if (!api->handle || !api->handle->GetExists()) {
      release(refs);
      return errors::Fail(ErrNotInVolume);
    }
    write = api->handle->GetBucket();
  }
  BucketPtr rw = NewBucketRW(std::move(read), std::move(write));
  return BucketRWOperation{std::move(rw), [refs = std::move(refs), release] { release(refs); }};
}

}  // namespace db::bucket::lookup
