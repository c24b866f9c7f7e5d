#include "db/dex/dex.h"

namespace db::dex {

const Error ErrEmptyRef = base::errors::New("ref cannot be empty");

namespace {

bool HasDigest(const BlockRef* ref) {
  return ref && ref->hash && !ref->hash->hash.empty() &&
         ref->hash->hash_type != net::hash::HashType_UNKNOWN;
}

class Directive final : public LookupBlockFromNetwork {
 public:
  explicit Directive(LookupBlockFromNetworkRequest req) : req_(std::move(req)) {}

  std::string GetName() const override { return std::string(kLookupBlockFromNetworkName); }
  bus::directive::ValueOptions GetValueOptions() const override { return {}; }
  Error Validate() const override { return HasDigest(req_.ref.get()) ? Error() : ErrEmptyRef; }
  const std::string& LookupBlockFromNetworkBucketId() const override { return req_.bucket_id; }
  const BlockRef* LookupBlockFromNetworkRef() const override { return req_.ref.get(); }

  bool IsEquivalent(const bus::directive::Directive& other) const override {
    const auto* o = dynamic_cast<const LookupBlockFromNetwork*>(&other);
    if (!o || o->LookupBlockFromNetworkBucketId() != req_.bucket_id) return false;
    const BlockRef* a = req_.ref.get();
    const BlockRef* b = o->LookupBlockFromNetworkRef();
    if (!a || !b) return a == b;
    return a->EqualVT(*b);
  }
  bool Superceeds(const bus::directive::Directive&) const override { return false; }

  bus::directive::DebugValues GetDebugVals() const override {
    bus::directive::DebugValues vals;
    if (!req_.bucket_id.empty()) vals["bucket-id"] = {req_.bucket_id};
    if (HasDigest(req_.ref.get())) vals["ref"] = {db::block::MarshalString(req_.ref.get())};
    return vals;
  }

 private:
  LookupBlockFromNetworkRequest req_;
};

}  // namespace

LookupBlockFromNetworkPtr NewLookupBlockFromNetwork(LookupBlockFromNetworkRequest req) {
  return std::make_shared<Directive>(std::move(req));
}

LookupBlockFromNetworkPtr NewLookupBlockFromNetwork(std::string bucket_id, const BlockRef& ref) {
  LookupBlockFromNetworkRequest req;
  req.bucket_id = std::move(bucket_id);
  req.ref = ref;
  return NewLookupBlockFromNetwork(std::move(req));
}

Result<LookupBlockFromNetworkValuePtr> ReadLookupBlockFromNetworkValue(const Context& ctx,
                                                                       db::block::StoreOps& store,
                                                                       const BlockRef& ref) {
  auto blk = store.GetStoredBlock(ctx, ref);
  if (!blk) return base::errors::Fail(blk.error());
  if (!*blk) return std::make_shared<const LookupBlockFromNetworkValue>();
  auto& b = **blk;
  if (!b.RefsKnown) {
    return std::make_shared<const LookupBlockFromNetworkValue>(
        std::move(b.Data), std::vector<proto::runtime::Owned<BlockRef>>{}, false);
  }
  return std::make_shared<const LookupBlockFromNetworkValue>(std::move(b.Data), std::move(b.Refs),
                                                             true);
}

}  // namespace db::dex
