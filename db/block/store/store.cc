#include "db/block/store/store.h"

#include "base/errors/errors.h"
#include "db/block/store/forward.h"

namespace db::block::store {

const Error ErrBlockStoreIDEmpty = base::errors::New("block store id cannot be empty");
const Error ErrBlockStoreNotFound = base::errors::New("block store not found");
const Error ErrReadOnly = base::errors::New("block store is read-only");

namespace {

// The named wrapper: forwards every operation and names read operations after itself.
class NamedStore final : public ForwardStore<Store>,
                         public StoreWithParts,
                         public CapabilityForwarder {
 public:
  NamedStore(std::string id, StorePtr ops) : ops_(std::move(ops)), id_(std::move(id)) {}

  std::string GetID() const override { return id_; }

  Result<ReadOperation> BeginReadOperation(const Context& ctx) override {
    auto op = ops_->BeginReadOperation(ctx);
    if (!op) return op;
    return ReadOperation{NewStore(id_, std::move(op->store)), std::move(op->release)};
  }

  std::vector<StorePart> GetStoreParts() const override { return {{"inner", ops_}}; }

 protected:
  StoreOps& Fwd() const override { return *ops_; }
  const StorePtr& InnerPtr() const override { return ops_; }
  StorePtr WrapStage(StorePtr view) const override { return NewStore(id_, std::move(view)); }

 private:
  StorePtr ops_;
  std::string id_;
};

}  // namespace

Result<Stage> CapabilityForwarder::OpenStage(const Context& ctx) {
  auto st = block::OpenStage(ctx, InnerPtr());
  if (!st) return st;
  return Stage{WrapStage(std::move(st->view)), std::move(st->release)};
}

NamedStorePtr NewStore(std::string id, StorePtr ops) {
  return std::make_shared<NamedStore>(std::move(id), std::move(ops));
}

Error CacheFill(const Context& ctx, StoreOps& target, const BlockRef& ref, const StoredBlock& blk) {
  PutOpts opts = blk.ToPutOpts(&ref);
  opts.cache_fill = true;
  auto put = target.PutBlock(ctx, blk.Data, &opts);
  return put ? nullptr : put.error();
}

// --- StoreReadThrough -------------------------------------------------------------------------

std::shared_ptr<StoreReadThrough> NewStoreReadThrough(StoreSource primary, StoreSource lower,
                                                      Fill fill) {
  return std::make_shared<StoreReadThrough>(std::move(primary), std::move(lower), std::move(fill));
}

Error StoreReadThrough::LowerUnavailable(const Context& ctx, const BlockRef& ref) const {
  // Without a reader that asked not to wait for peers, a block no store has is simply absent.
  PeerWait* pw = lower_ ? PeerWaitFromContext(ctx) : nullptr;
  if (!pw) return nullptr;
  pw->Skip(ref);
  return base::errors::Wrap(ErrUnavailable,
                            "lower store unavailable for block " + MarshalString(&ref));
}

Result<std::optional<StoredBlock>> StoreReadThrough::ReadLower(const Context& ctx,
                                                               const StorePtr& primary,
                                                               StoreOps& lower,
                                                               const BlockRef& ref) {
  auto blk = lower.GetStoredBlock(ctx, ref);
  if (!blk || !*blk) return blk;
  if (fill_ && primary && (*blk)->RefsKnown) {
    // The copy is not cut short when the reader stops waiting; its failure only costs the cache.
    (void)fill_(base::context::WithoutCancel(ctx), *primary, ref, **blk);
  }
  return blk;
}

Result<std::optional<std::string>> StoreReadThrough::GetBlock(const Context& ctx,
                                                              const BlockRef& ref) {
  StorePtr primary = Primary();
  if (primary) {
    auto got = primary->GetBlock(ctx, ref);
    if (!got || *got) return got;
  }
  StorePtr lower = Lower();
  if (!lower) {
    if (Error e = LowerUnavailable(ctx, ref)) return base::errors::Fail(e);
    return std::optional<std::string>();
  }
  if (!fill_ || !primary) return lower->GetBlock(ctx, ref);
  auto blk = ReadLower(ctx, primary, *lower, ref);
  if (!blk) return base::errors::Fail(blk.error());
  if (!*blk) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*blk)->Data));
}

Result<std::optional<StoredBlock>> StoreReadThrough::GetStoredBlock(const Context& ctx,
                                                                    const BlockRef& ref) {
  StorePtr primary = Primary();
  if (primary) {
    auto got = primary->GetStoredBlock(ctx, ref);
    if (!got || *got) return got;
  }
  StorePtr lower = Lower();
  if (lower) return ReadLower(ctx, primary, *lower, ref);
  if (Error e = LowerUnavailable(ctx, ref)) return base::errors::Fail(e);
  return std::optional<StoredBlock>();
}

Result<bool> StoreReadThrough::GetBlockExists(const Context& ctx, const BlockRef& ref) {
  if (StorePtr primary = Primary()) {
    auto got = primary->GetBlockExists(ctx, ref);
    if (!got || *got) return got;
  }
  if (StorePtr lower = Lower()) return lower->GetBlockExists(ctx, ref);
  return false;
}

Result<std::vector<bool>> StoreReadThrough::GetBlockExistsBatch(const Context& ctx,
                                                                std::span<const BlockRef> refs) {
  std::vector<bool> found(refs.size(), false);
  if (StorePtr primary = Primary()) {
    auto got = primary->GetBlockExistsBatch(ctx, refs);
    if (!got) return got;
    for (size_t i = 0; i < found.size() && i < got->size(); ++i) found[i] = (*got)[i];
  }
  StorePtr lower = Lower();
  if (!lower) return found;
  std::vector<BlockRef> missing;
  std::vector<size_t> where;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (found[i]) continue;
    missing.push_back(refs[i]);
    where.push_back(i);
  }
  if (missing.empty()) return found;
  auto got = lower->GetBlockExistsBatch(ctx, missing);
  if (!got) return got;
  for (size_t k = 0; k < where.size() && k < got->size(); ++k) found[where[k]] = (*got)[k];
  return found;
}

Result<std::optional<BlockStat>> StoreReadThrough::StatBlock(const Context& ctx,
                                                             const BlockRef& ref) {
  auto got = GetBlock(ctx, ref);
  if (!got) return base::errors::Fail(got.error());
  if (!*got) return std::optional<BlockStat>();
  BlockStat st;
  st.Ref = ref;
  st.Size = static_cast<int64_t>((*got)->size());
  return std::optional<BlockStat>(std::move(st));
}

HashType StoreReadThrough::GetHashType() const {
  if (StorePtr p = Primary(); p && p->GetHashType() != net::hash::HashType_UNKNOWN) {
    return p->GetHashType();
  }
  if (StorePtr l = Lower()) return l->GetHashType();
  return net::hash::HashType_UNKNOWN;
}

StoreFeature StoreReadThrough::GetSupportedFeatures() const {
  StorePtr p = Primary();
  return p ? p->GetSupportedFeatures() : STORE_FEATURE_UNKNOWN;
}

Result<PutResult> StoreReadThrough::PutBlock(const Context&, std::string_view, const PutOpts*) {
  return base::errors::Fail(ErrReadOnly);
}

Result<std::vector<bool>> StoreReadThrough::PutBlockBatch(const Context&,
                                                          std::span<const PutBatchEntry>) {
  return base::errors::Fail(ErrReadOnly);
}

Error StoreReadThrough::RmBlock(const Context&, const BlockRef&) { return ErrReadOnly; }

Result<ReadOperation> StoreReadThrough::BeginReadOperation(const Context& ctx) {
  StorePtr primary = Primary();
  StorePtr lower = Lower();
  ReadOperation upper_op;
  bool upper_opened = false;
  if (primary && !fill_) {
    auto op = primary->BeginReadOperation(ctx);
    if (!op) return op;
    upper_op = std::move(*op);
    upper_opened = true;
  }
  ReadOperation lower_op;
  bool lower_opened = false;
  if (lower) {
    auto op = lower->BeginReadOperation(ctx);
    if (!op) {
      if (upper_opened && upper_op.release) upper_op.release();
      return op;
    }
    lower_op = std::move(*op);
    lower_opened = true;
  }
  // With a fill the primary stays the live store, so fills land where later readers look.
  StoreSource psrc = primary_;
  if (primary) {
    StorePtr p = upper_opened ? upper_op.store : primary;
    psrc = [p] { return p; };
  }
  StoreSource lsrc = lower_;
  if (lower_opened) {
    StorePtr l = lower_op.store;
    lsrc = [l] { return l; };
  }
  auto view = NewStoreReadThrough(std::move(psrc), std::move(lsrc), fill_);
  auto release = [lower_rel = std::move(lower_op.release),
                  upper_rel = std::move(upper_op.release)] {
    if (lower_rel) lower_rel();
    if (upper_rel) upper_rel();
  };
  return ReadOperation{std::move(view), std::move(release)};
}

// --- LookupBlockStore -------------------------------------------------------------------------

namespace {

class LookupBlockStoreDirective final : public LookupBlockStore {
 public:
  explicit LookupBlockStoreDirective(std::string id) : id_(std::move(id)) {}

  std::string GetName() const override { return std::string(kLookupBlockStoreName); }
  bus::directive::ValueOptions GetValueOptions() const override {
    bus::directive::ValueOptions opts;
    opts.UnrefDisposeDur = std::chrono::milliseconds(250);
    opts.UnrefDisposeEmptyImmediate = true;
    return opts;
  }
  Error Validate() const override { return nullptr; }
  const std::string& LookupBlockStoreId() const override { return id_; }

  bool IsEquivalent(const bus::directive::Directive& other) const override {
    const auto* o = dynamic_cast<const LookupBlockStore*>(&other);
    return o != nullptr && o->LookupBlockStoreId() == id_;
  }
  bool Superceeds(const bus::directive::Directive&) const override { return false; }

  bus::directive::DebugValues GetDebugVals() const override {
    bus::directive::DebugValues vals;
    if (!id_.empty()) vals["block-store-id"] = {id_};
    return vals;
  }

 private:
  std::string id_;
};

}  // namespace

LookupBlockStorePtr NewLookupBlockStore(std::string block_store_id) {
  return std::make_shared<LookupBlockStoreDirective>(std::move(block_store_id));
}

Result<LookupBlockStoreValue> ExLookupFirstBlockStore(const Context& ctx,
                                                      bus::directive::DirectiveController& bus,
                                                      std::string block_store_id,
                                                      bool return_if_idle,
                                                      std::function<void()> value_disposed) {
  auto got = bus::bus::ExecWaitValue<NamedStorePtr>(
      ctx, bus, NewLookupBlockStore(std::move(block_store_id)),
      bus::bus::ReturnIfIdle(return_if_idle), std::move(value_disposed), nullptr);
  if (!got) return base::errors::Fail(got.error());
  if (!got->value) return LookupBlockStoreValue{};
  return LookupBlockStoreValue{*got->value, std::move(got->instance), std::move(got->reference)};
}

AccessStoreFunc NewAccessBlockStoreViaBusFunc(bus::directive::DirectiveController& bus,
                                              std::string block_store_id, bool return_if_idle) {
  return [bus = &bus, id = std::move(block_store_id), return_if_idle](
             const Context& ctx, std::function<void()> released) -> Result<AccessedStore> {
    auto got = ExLookupFirstBlockStore(ctx, *bus, id, return_if_idle, std::move(released));
    if (!got) return base::errors::Fail(got.error());
    if (!got->store) return base::errors::Fail(ErrBlockStoreNotFound);
    auto ref = std::move(got->reference);
    return AccessedStore{std::move(got->store), [ref] {
                           if (ref) ref->Release();
                         }};
  };
}

}  // namespace db::block::store
