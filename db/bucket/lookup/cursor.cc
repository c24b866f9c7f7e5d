#include "db/bucket/lookup/cursor.h"

namespace db::bucket::lookup {

namespace errors = base::errors;

const Error ErrRefNotEmpty = errors::New("reference not empty: bucket id must be specified");
const Error ErrNoBus = errors::New("bucket lookup cursor has no bus");

namespace {

// Two absent configurations are equal; an absent and a present one are not.
bool SameConf(const transform::Config* a, const transform::Config* b) {
  if (!a || !b) return !a && !b;
  return a == b || a->EqualVT(*b);
}

// Stands in for a stored configuration that is gone: every block it would encode or decode
// fails with the missing block, so nothing is written untransformed under a reference that
// names the configuration, and nothing stored transformed is read as it is.
class MissingConfStep final : public transform::Step {
 public:
  explicit MissingConfStep(Error err) : err_(std::move(err)) {}
  Result<std::string> DecodeBlock(std::string_view) const override { return errors::Fail(err_); }
  Result<std::string> EncodeBlock(std::string_view) const override { return errors::Fail(err_); }

 private:
  const Error err_;
};

// "transform configuration: block not found: <ref>"; matches block::ErrNotFound.
Error MissingConfError(const block::BlockRef& ref) {
  return errors::Wrap(block::NotFoundError(&ref), "transform configuration");
}

const std::string& BucketIDOf(const std::optional<BucketOpArgs>& args) {
  static const std::string kEmpty;
  return args ? args->bucket_id : kEmpty;
}

}  // namespace

Result<Cursor> BuildCursor(const Context& ctx, BusPtr bus, std::optional<base::log::Logger> le,
                           transform::StepFactorySetPtr sfs, std::string volume_id,
                           const ObjectRef* ref, const transform::Config* conf) {
  Cursor c;
  if (HasTransformSteps(conf)) {
    auto x = transform::NewTransformer(le, sfs.get(), conf);
    if (!x) return errors::Fail(x.error());
    c.f_.xfrm = std::move(*x);
    c.f_.conf = std::make_shared<const transform::Config>(*conf);
  }
  c.f_.bus = std::move(bus);
  c.f_.le = std::move(le);
  c.f_.sfs = std::move(sfs);
  c.f_.op_args.emplace();
  c.f_.op_args->volume_id = std::move(volume_id);
  if (ref && !ref->bucket_id.empty()) return c.FollowRef(ctx, ref);
  if (GetEmpty(ref)) return c;
  return errors::Fail(ErrRefNotEmpty);
}

// --- lifetime ----------------------------------------------------------------------------------

Cursor::Cursor(Cursor&& o) noexcept { *this = std::move(o); }

Cursor& Cursor::operator=(Cursor&& o) noexcept {
  if (this == &o) return *this;
  if (rel_ && !released_) rel_();
  f_ = std::move(o.f_);
  rel_ = std::exchange(o.rel_, nullptr);
  released_ = std::exchange(o.released_, false);
  return *this;
}

Cursor::~Cursor() {
  if (rel_ && !released_) rel_();
}

void Cursor::Release() {
  f_.decoded = nullptr;
  released_ = true;
  if (rel_) rel_();
}

Cursor Cursor::Clone() const {
  Cursor c;
  c.f_ = f_;
  return c;
}

Cursor Cursor::CloneWithLocalOnlyReads() const {
  Cursor c = Clone();
  if (HandlePtr h = GetLookupBucketHandle(f_.bkt.get())) {
    c.f_.bkt = NewLookupBucket(h, nullptr, true);
  }
  return c;
}

// --- follows -----------------------------------------------------------------------------------

Result<Cursor> Cursor::FollowRef(const Context& ctx, const ObjectRef* ref) const {
  BucketOpArgs args;
  if (!f_.bucket_id_override.empty()) {
    args.bucket_id = f_.bucket_id_override;
  } else if (ref && !ref->bucket_id.empty()) {
    args.bucket_id = ref->bucket_id;
  } else {
    args.bucket_id = BucketIDOf(f_.op_args);
  }
  if (f_.op_args) args.volume_id = f_.op_args->volume_id;
  return follow(ctx, ref, &args, false, false);
}

Result<Cursor> Cursor::FollowRefWithOpArgs(const Context& ctx, const ObjectRef* ref,
                                           const BucketOpArgs* args) const {
  return follow(ctx, ref, args, false, false);
}

Result<Cursor> Cursor::FollowRefWithOpArgsReadOnly(const Context& ctx, const ObjectRef* ref,
                                                   const BucketOpArgs* args,
                                                   bool return_when_idle) const {
  return follow(ctx, ref, args, true, return_when_idle);
}

Result<Cursor> Cursor::follow(const Context& ctx, const ObjectRef* ref, const BucketOpArgs* args,
                              bool read_only, bool return_when_idle) const {
  std::optional<BucketOpArgs> next = args ? std::optional<BucketOpArgs>(*args) : f_.op_args;
  const std::string& parent_bucket = BucketIDOf(f_.op_args);
  const std::string& next_bucket = BucketIDOf(next);
  bool changed = !next_bucket.empty() && next_bucket != parent_bucket;

  BucketPtr bkt = f_.bkt;
  std::function<void()> rel;
  if (changed) {
    if (!f_.bus) return errors::Fail(ErrNoBus);
    if (read_only) {
      auto got = StartBucketLookupOperation(ctx, *f_.bus, return_when_idle, &*next);
      if (!got) return errors::Fail(got.error());
      if (got->reference) rel = [r = got->reference] { r->Release(); };
      if (!got->handle || (return_when_idle && !got->handle->GetBucketConfig())) {
        if (rel) rel();
        return errors::Fail(ErrBucketNotFound);
      }
      bkt = NewLookupBucket(got->handle, nullptr, false);
    } else {
      auto op = StartBucketRWOperation(ctx, *f_.bus, &*next);
      if (!op) return errors::Fail(op.error());
      bkt = std::move(op->bucket);
      rel = std::move(op->release);
    }
  }
  auto fail = [&rel](Error err) {
    if (rel) rel();
    return errors::Fail(std::move(err));
  };

  // The transform: the parent's, unless the reference brings its own or the bucket changed.
  transform::TransformerPtr xfrm = f_.xfrm;
  TransformConfPtr conf = f_.conf;
  const transform::Config* inline_conf = ref ? ref->transform_conf.get() : nullptr;
  const block::BlockRef* conf_ref = ref ? ref->transform_conf_ref.get() : nullptr;
  bool has_conf_ref = !block::GetEmpty(conf_ref);
  if (!parent_bucket.empty() && parent_bucket != next_bucket && !HasTransformSteps(inline_conf) &&
      !has_conf_ref) {
    xfrm = nullptr;
    conf = nullptr;
  }
  if (HasTransformSteps(inline_conf)) {
    if (!SameConf(conf.get(), inline_conf)) {
      auto x = transform::NewTransformer(f_.le, f_.sfs.get(), inline_conf);
      if (!x) return fail(x.error());
      xfrm = std::move(*x);
      conf = std::make_shared<const transform::Config>(*inline_conf);
    }
  } else if (has_conf_ref) {
    const block::BlockRef* parent_conf_ref = f_.ref ? f_.ref->transform_conf_ref.get() : nullptr;
    if (block::GetEmpty(parent_conf_ref) || !block::EqualsRef(parent_conf_ref, conf_ref)) {
      if (!bkt) return fail(block::ErrNoStore);
      auto fetched = transform::FetchTransformConf(ctx, *bkt, *conf_ref, xfrm.get());
      if (!fetched) return fail(fetched.error());
      if (!*fetched) {
        // The stored configuration is gone. A cursor that writes would store blocks untransformed
        // under a reference that names the configuration: the follow fails. A reading cursor is
        // kept, and each block it encodes or decodes fails with the missing block.
        Error missing = MissingConfError(*conf_ref);
        if (!read_only) return fail(missing);
        xfrm = std::make_shared<transform::Transformer>(
            std::vector<transform::StepPtr>{std::make_shared<MissingConfStep>(missing)},
            "transform:missing:" + block::MarshalString(conf_ref));
        conf = nullptr;
      } else if (!SameConf(conf.get(), &**fetched)) {
        auto x = transform::NewTransformer(f_.le, f_.sfs.get(), &**fetched);
        if (!x) return fail(x.error());
        xfrm = std::move(*x);
        conf = std::make_shared<const transform::Config>(std::move(**fetched));
      }
    }
  }

  Cursor c = Clone();
  c.f_.bkt = bkt;
  if (changed) {
    c.f_.replacements = nullptr;
    c.f_.tx_store = nullptr;
    if (!f_.wrappers.empty()) {
      block::StorePtr store = bkt;
      for (const StoreWrapper& w : f_.wrappers) {
        auto wrapped = w(ctx, std::move(store));
        if (!wrapped) return fail(wrapped.error());
        store = std::move(*wrapped);
      }
      c.f_.tx_store = std::move(store);
    }
  }
  c.f_.xfrm = std::move(xfrm);
  c.f_.conf = std::move(conf);
  c.f_.ref = ref ? std::make_shared<const ObjectRef>(*ref) : nullptr;
  c.f_.op_args = std::move(next);
  c.rel_ = std::move(rel);
  return c;
}

// --- transactions ------------------------------------------------------------------------------

Cursor::TxAndCursor Cursor::BuildTransaction(const block::PutOpts* opts) const {
  return BuildTransactionWithStore(opts, nullptr);
}

Cursor::TxAndCursor Cursor::BuildTransactionWithStore(const block::PutOpts* opts,
                                                      block::StorePtr store) const {
  block::RefPtr root;
  if (f_.ref && f_.ref->root_ref) root = block::Clone(f_.ref->root_ref.get());
  return BuildTransactionAtRefWithStore(opts, std::move(root), std::move(store));
}

Cursor::TxAndCursor Cursor::BuildTransactionAtRef(const block::PutOpts* opts,
                                                  block::RefPtr root) const {
  return BuildTransactionAtRefWithStore(opts, std::move(root), nullptr);
}

Cursor::TxAndCursor Cursor::BuildTransactionAtRefWithStore(const block::PutOpts* opts,
                                                           block::RefPtr root,
                                                           block::StorePtr store) const {
  if (!store) store = GetBlockStore();
  // Keeps the bucket configuration alive while the transaction copies its options.
  ConfigPtr bucket_conf;
  if (!opts && f_.bkt) {
    bucket_conf = f_.bkt->GetBucketConfig();
    if (bucket_conf) opts = bucket_conf->put_opts.get();
  }
  auto [tx, cur] = block::NewTransaction(std::move(store), f_.xfrm, std::move(root), opts);
  tx->SetDecodedBlockCache(f_.decoded);
  if (f_.replacements) tx->RecordReplacements(f_.replacements);
  return {std::move(tx), std::move(cur)};
}

Result<block::BlockPtr> Cursor::Unmarshal(const Context& ctx, const block::Ctor& ctor) const {
  if (!f_.ref || block::GetEmpty(f_.ref->root_ref.get())) return block::BlockPtr();
  Context rctx = f_.decoded ? block::WithDecodedBlockCache(ctx, f_.decoded) : ctx;
  auto [tx, cur] =
      BuildTransactionAtRefWithStore(nullptr, block::Clone(f_.ref->root_ref.get()), nullptr);
  return cur.Unmarshal(rctx, ctor);
}

// --- settings ----------------------------------------------------------------------------------

void Cursor::SetTransactionStore(block::StorePtr store) {
  f_.tx_store = std::move(store);
  f_.wrappers.clear();
}

Error Cursor::WrapTransactionStore(const Context& ctx, StoreWrapper wrapper) {
  if (!wrapper) return nullptr;
  auto wrapped = wrapper(ctx, GetBlockStore());
  if (!wrapped) return wrapped.error();
  f_.tx_store = std::move(*wrapped);
  f_.wrappers.push_back(std::move(wrapper));
  return nullptr;
}

ObjectRef& Cursor::mutableRef() {
  auto next = f_.ref ? std::make_shared<ObjectRef>(*f_.ref) : std::make_shared<ObjectRef>();
  ObjectRef& out = *next;
  f_.ref = std::move(next);
  return out;
}

void Cursor::SetRootRef(const block::BlockRef* ref) {
  ObjectRef& r = mutableRef();
  if (ref) {
    r.root_ref = *ref;
  } else {
    r.root_ref = nullptr;
  }
}

void Cursor::SetRootRefBucket(std::string bucket_id) {
  mutableRef().bucket_id = std::move(bucket_id);
}

// --- accessors ---------------------------------------------------------------------------------

block::StorePtr Cursor::GetBlockStore() const {
  if (f_.tx_store) return f_.tx_store;
  return f_.bkt;
}

ObjectRef Cursor::GetRef() const { return f_.ref ? *f_.ref : ObjectRef(); }

BucketOpArgs Cursor::GetOpArgs() const { return f_.op_args ? *f_.op_args : BucketOpArgs(); }

ObjectRef Cursor::GetRefWithOpArgs() const {
  ObjectRef r = GetRef();
  if (r.bucket_id.empty()) r.bucket_id = BucketIDOf(f_.op_args);
  if (block::GetEmpty(r.transform_conf_ref.get())) {
    if (f_.conf) {
      r.transform_conf = *f_.conf;
    } else {
      r.transform_conf = nullptr;
    }
  }
  return r;
}

// --- block operations --------------------------------------------------------------------------

Result<block::PutResult> Cursor::PutBlock(const Context& ctx, std::string_view data,
                                          const block::PutOpts* opts) const {
  block::StorePtr store = GetBlockStore();
  if (!store) return errors::Fail(block::ErrNoStore);
  if (!f_.xfrm) return store->PutBlock(ctx, data, opts);
  auto enc = f_.xfrm->Encode(data);
  if (!enc) return errors::Fail(enc.error());
  return store->PutBlock(ctx, *enc, opts);
}

Result<std::vector<bool>> Cursor::PutBlockBatch(
    const Context& ctx, std::span<const block::PutBatchEntry> entries) const {
  block::StorePtr store = GetBlockStore();
  if (!store) return errors::Fail(block::ErrNoStore);
  if (!f_.xfrm) return store->PutBlockBatch(ctx, entries);
  std::vector<block::PutBatchEntry> encoded;
  encoded.reserve(entries.size());
  for (const block::PutBatchEntry& e : entries) {
    if (e.Tombstone) {
      encoded.push_back(e);
      continue;
    }
    auto enc = f_.xfrm->Encode(e.Data);
    if (!enc) return errors::Fail(enc.error());
    block::PutBatchEntry& n = encoded.emplace_back();
    n.Ref = e.Ref;
    n.Data = std::move(*enc);
    n.Refs = e.Refs;
    n.RefsKnown = e.RefsKnown;
    n.Tombstone = e.Tombstone;
    n.Counted = e.Counted;
    n.HoldsRoots = e.HoldsRoots;
    n.Netted = e.Netted;
    n.External = e.External;
  }
  return store->PutBlockBatch(ctx, encoded);
}

Result<std::optional<std::string>> Cursor::GetBlock(const Context& ctx,
                                                    const block::BlockRef& ref) const {
  block::StorePtr store = GetBlockStore();
  if (!store) return errors::Fail(block::ErrNoStore);
  auto got = store->GetBlock(ctx, ref);
  if (!got || !*got || !f_.xfrm) return got;
  auto dec = f_.xfrm->DecodeOwned(std::move(**got));
  if (!dec) return errors::Fail(dec.error());
  return std::optional<std::string>(std::move(*dec));
}

Result<std::vector<bool>> Cursor::GetBlockExistsBatch(const Context& ctx,
                                                      std::span<const block::BlockRef> refs) const {
  block::StorePtr store = GetBlockStore();
  if (!store) return errors::Fail(block::ErrNoStore);
  return store->GetBlockExistsBatch(ctx, refs);
}

}  // namespace db::bucket::lookup
