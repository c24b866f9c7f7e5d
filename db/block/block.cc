#include "db/block/block.h"

#include "net/hash/hash.h"
#include "util/base58/base58.h"

namespace db::block {

namespace errors = base::errors;
namespace hash = net::hash;

const Error ErrNoStore = errors::New("block store is unavailable");
const Error ErrUnexpectedType = errors::New("block: unexpected object type");
const Error ErrNilCursor = errors::New("block cursor cannot be nil");
const Error ErrNilBlock = errors::New("block cannot be nil");
const Error ErrNilBlockData = errors::New("block data cannot be nil");
const Error ErrEmptyBlockRef = errors::New("empty block reference");
const Error ErrNotBlock = errors::New("object must be a block");
const Error ErrNotSubBlock = errors::New("block must be a sub-block");
const Error ErrNotBlockWithSubBlocks = errors::New("block must implement block with sub-blocks");
const Error ErrNotFound = errors::New("block not found");
const Error ErrUnavailable = errors::New("block unavailable");
const Error ErrRefsUnknown = errors::New("block refs unknown");
const Error ErrSkipRefs = errors::New("skip block refs");
const Error ErrReferenceCycle = errors::New("block: reference cycle");
const Error ErrNotClonable = errors::New("block: unable to clone");
const Error ErrBlockRefMismatch = errors::New("block: block ref hash mismatch");
const Error ErrBufferFull = errors::New("block: buffered store is full");
const Error ErrAtomicPublicationUnsupported = errors::New("atomic publication unsupported");
const Error ErrPublicationWriterClosed = errors::New("publication writer closed");
const Error ErrPublicationOverBudget = errors::New("publication exceeds bounded admission budget");
const Error ErrPublicationPredecessor = errors::New("publication predecessor did not succeed");
const Error ErrStageReleased = errors::New("block: stage released");

Error NotFoundError(const BlockRef* ref) {
  return errors::WithCause("block not found: " + MarshalString(ref), ErrNotFound);
}

bool IsNotAvailable(const Error& err) {
  return errors::Is(err, ErrNotFound) || errors::Is(err, ErrUnavailable);
}

namespace {

// Matches both the predecessor sentinel and the cause.
class PublicationDependencyError final : public errors::ErrorValue {
 public:
  explicit PublicationDependencyError(Error cause) : causes_{ErrPublicationPredecessor, cause} {}
  std::string Message() const override {
    return ErrPublicationPredecessor.Message() + ": " + causes_[1].Message();
  }
  std::span<const Error> Unwrap() const override { return causes_; }

 private:
  Error causes_[2];
};

}  // namespace

Error NewPublicationDependencyError(Error cause) {
  return errors::Make<PublicationDependencyError>(std::move(cause));
}

Error RefBlock::ApplyBlockRef(uint32_t id, const BlockRef* ref) {
  if (id == 1) ApplyRef(&rec, ref);
  return nullptr;
}

Result<BlockPtr> CloneBlock(const Object* obj) {
  if (!obj) return BlockPtr();
  auto* c = As<const BlockWithClone>(obj);
  if (!c) return errors::Fail(ErrNotClonable);
  auto out = c->CloneBlock();
  if (out && !*out) return errors::Fail(ErrUnexpectedType);
  return out;
}

const void* AliasIdentity(const Object* obj) {
  auto* a = As<const BlockWithAliasIdentity>(obj);
  return a ? a->BlockAliasIdentity() : nullptr;
}

Error Validate(const PutOpts* opts) {
  if (!opts || opts->hash_type == hash::HashType_UNKNOWN) return nullptr;
  return hash::Validate(opts->hash_type);
}

HashType SelectHashType(const PutOpts* opts, HashType store_type) {
  if (opts) {
    HashType forced = opts->GetForceBlockRef().GetHash().GetHashType();
    if (forced != hash::HashType_UNKNOWN) return forced;
    if (opts->hash_type != hash::HashType_UNKNOWN) return opts->hash_type;
  }
  if (store_type != hash::HashType_UNKNOWN) return store_type;
  return hash::HashType_SHA256;
}

std::string MarshalB58(const PutOpts* opts) {
  if (!opts) return {};
  std::string bin = opts->MarshalVT();
  return bin.empty() ? std::string() : util::base58::Encode(bin);
}

Error UnmarshalB58(PutOpts* opts, std::string_view text) {
  opts->Reset();
  if (text.empty()) return nullptr;
  auto bin = util::base58::Decode(text);
  if (!bin) return bin.error();
  return opts->UnmarshalVT(*bin);
}

std::pair<const PutOpts*, bool> PutOptsWithoutSync(const PutOpts* opts, PutOpts& scratch) {
  if (!opts || !opts->sync) return {opts, false};
  scratch = opts->CloneVT();
  scratch.sync = false;
  return {&scratch, true};
}

PutOpts StoredBlock::ToPutOpts(const BlockRef* ref) const {
  PutOpts o;
  if (ref) o.force_block_ref = CloneRef(*ref);
  o.refs = Refs;
  o.refs_known = RefsKnown;
  return o;
}

Result<ReadOperation> StoreOps::BeginReadOperation(const Context&) {
  return ReadOperation{shared_from_this(), [] {}};
}

Result<std::vector<bool>> StoreOps::GetBlockExistsBatch(const Context& ctx,
                                                        std::span<const BlockRef> refs) {
  std::vector<bool> out;
  out.reserve(refs.size());
  for (const BlockRef& ref : refs) {
    auto ok = GetBlockExists(ctx, ref);
    if (!ok) return errors::Fail(ok.error());
    out.push_back(*ok);
  }
  return out;
}

Result<std::optional<StoredBlock>> StoreOps::GetStoredBlock(const Context& ctx,
                                                            const BlockRef& ref) {
  return GetBlockWithoutRefs(ctx, *this, ref);
}

Result<std::vector<bool>> StoreOps::PutBlockBatch(const Context& ctx,
                                                  std::span<const PutBatchEntry> entries) {
  std::vector<bool> out;
  out.reserve(entries.size());
  for (const PutBatchEntry& e : entries) {
    if (e.Tombstone) {
      if (Error err = RmBlock(ctx, e.Ref)) return errors::Fail(err);
      out.push_back(false);
      continue;
    }
    PutOpts opts;
    opts.force_block_ref = e.Ref;
    opts.refs = e.Refs;
    opts.refs_known = e.RefsKnown;
    auto put = PutBlock(ctx, e.Data, &opts);
    if (!put) return errors::Fail(put.error());
    out.push_back(put->existed);
  }
  return out;
}

Result<std::string> EncodeBlockObject(std::string_view data,
                                      std::span<const proto::runtime::Owned<BlockRef>> refs,
                                      bool refs_known) {
  BlockObject obj;
  obj.data = std::string(data);
  if (refs_known) {
    obj.refs.assign(refs.begin(), refs.end());
  } else {
    obj.refs_unknown = true;
  }
  return obj.MarshalVT();
}

Result<StoredBlock> DecodeBlockObject(std::string_view bytes) {
  BlockObject obj;
  if (Error err = obj.UnmarshalVT(bytes))
    return errors::Fail(errors::Wrap(err, "decode block object"));
  StoredBlock out;
  out.Data = std::move(obj.data);
  out.Refs = std::move(obj.refs);
  out.RefsKnown = !obj.refs_unknown;
  return out;
}

Result<std::optional<StoredBlock>> GetBlockWithoutRefs(const Context& ctx, StoreOps& store,
                                                       const BlockRef& ref) {
  auto got = store.GetBlock(ctx, ref);
  if (!got) return errors::Fail(got.error());
  if (!*got) return std::optional<StoredBlock>();
  StoredBlock out;
  out.Data = std::move(**got);
  return std::optional<StoredBlock>(std::move(out));
}

Result<std::optional<StoredBlock>> ReadStoredBlock(const Context& ctx, StoreOps& store,
                                                   const BlockRef& ref, bool with_refs) {
  return with_refs ? store.GetStoredBlock(ctx, ref) : GetBlockWithoutRefs(ctx, store, ref);
}

Result<BlockRef> PrepareBlockPut(std::string_view data, const PutOpts* opts, HashType store_type) {
  if (data.empty()) return errors::Fail(ErrNilBlockData);
  PutOpts scratch;
  if (opts) scratch.force_block_ref = opts->force_block_ref;
  scratch.hash_type = SelectHashType(opts, store_type);
  auto ref = BuildBlockRef(data, &scratch);
  if (!ref) return ref;
  const BlockRef* forced = opts ? opts->force_block_ref.get() : nullptr;
  if (!GetEmpty(forced) && !EqualsRef(forced, &*ref)) {
    // Unknown bytes of the forced reference do not count: compare type and digest.
    if (forced->hash->hash_type != ref->hash->hash_type || forced->hash->hash != ref->hash->hash)
      return errors::Fail(ErrBlockRefMismatch);
  }
  return ref;
}

}  // namespace db::block
