// Block objects, put options and the block-store contract.
//
// A block object is seen through capability interfaces, queried at run time with As (caps.h):
// Block (encode and decode), BlockWithRefs (references to stored blocks by field id),
// BlockWithSubBlocks and SubBlock (inline parts), BlockWithClone, BlockWithPreWriteHook and
// BlockWithAliasIdentity. Objects are held by shared_ptr<Object>; a sub-block constructor hands
// out the very object held inside its parent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "db/block/block.pb.h"
#include "db/block/blockref.h"
#include "db/block/caps.h"

namespace db::block {

using base::context::Context;

// --- errors ---------------------------------------------------------------------------------

extern const Error ErrNoStore;                       // "block store is unavailable"
extern const Error ErrUnexpectedType;                // "block: unexpected object type"
extern const Error ErrNilCursor;                     // "block cursor cannot be nil"
extern const Error ErrNilBlock;                      // "block cannot be nil"
extern const Error ErrNilBlockData;                  // "block data cannot be nil"
extern const Error ErrEmptyBlockRef;                 // "empty block reference"
extern const Error ErrNotBlock;                      // "object must be a block"
extern const Error ErrNotSubBlock;                   // "block must be a sub-block"
extern const Error ErrNotBlockWithSubBlocks;         // "block must implement block with sub-blocks"
extern const Error ErrNotFound;                      // "block not found"
extern const Error ErrUnavailable;                   // "block unavailable"
extern const Error ErrRefsUnknown;                   // "block refs unknown"
extern const Error ErrSkipRefs;                      // "skip block refs"
extern const Error ErrReferenceCycle;                // "block: reference cycle"
extern const Error ErrNotClonable;                   // "block: unable to clone"
extern const Error ErrBlockRefMismatch;              // "block: block ref hash mismatch"
extern const Error ErrBufferFull;                    // "block: buffered store is full"
extern const Error ErrAtomicPublicationUnsupported;  // "atomic publication unsupported"
extern const Error ErrPublicationWriterClosed;       // "publication writer closed"
extern const Error ErrPublicationOverBudget;   // "publication exceeds bounded admission budget"
extern const Error ErrPublicationPredecessor;  // "publication predecessor did not succeed"
extern const Error ErrStageReleased;           // "block: stage released"

// "block not found: <ref text>"; matches ErrNotFound.
Error NotFoundError(const BlockRef* ref);
// The error is or wraps ErrNotFound or ErrUnavailable.
bool IsNotAvailable(const Error& err);
// "publication predecessor did not succeed: <cause>"; matches both.
Error NewPublicationDependencyError(Error cause);

// --- block objects --------------------------------------------------------------------------

// The common base of every block object.
class Object {
 public:
  virtual ~Object() = default;
};
using ObjectPtr = std::shared_ptr<Object>;

class Block : public virtual Object {
 public:
  virtual Result<std::string> MarshalVT() const = 0;
  virtual Error UnmarshalVT(std::string_view data) = 0;
};
using BlockPtr = std::shared_ptr<Block>;

// Makes a new empty block of the type a field refers to.
using Ctor = std::function<BlockPtr()>;

class BlockWithRefs : public virtual Object {
 public:
  // Stores ref (null clears) into the field.
  virtual Error ApplyBlockRef(uint32_t id, const BlockRef* ref) = 0;
  virtual Ctor GetBlockRefCtor(uint32_t id) = 0;
  // The block's own reference objects by field id; absent fields may be left out or null.
  virtual Result<std::map<uint32_t, const BlockRef*>> GetBlockRefs() const = 0;
};

// The object's identity: equal identities are the same object in memory.
class BlockWithAliasIdentity : public virtual Object {
 public:
  virtual const void* BlockAliasIdentity() const { return this; }
};

class SubBlock : public virtual BlockWithAliasIdentity {
 public:
  // True for an absent part held in a typed field.
  virtual bool IsNil() const { return false; }
};
using SubBlockPtr = std::shared_ptr<SubBlock>;

// The part held in a field; with create an empty field first gets a new part.
using SubBlockCtor = std::function<SubBlockPtr(bool create)>;

class BlockWithSubBlocks : public virtual Object {
 public:
  virtual Error ApplySubBlock(uint32_t id, SubBlockPtr sub) = 0;
  virtual SubBlockCtor GetSubBlockCtor(uint32_t id) = 0;
  virtual std::map<uint32_t, SubBlockPtr> GetSubBlocks() const = 0;
};

class BlockWithClone : public virtual Object {
 public:
  virtual Result<BlockPtr> CloneBlock() const = 0;
};

class BlockWithPreWriteHook : public virtual Object {
 public:
  virtual Error BlockPreWriteHook() = 0;
};

// A block that knows its encoded size without encoding; caches use it as the decoded size.
class BlockWithSize : public virtual Object {
 public:
  virtual size_t SizeVT() const = 0;
};

// A generated record as a block. Blocks with references or inline parts derive from it.
template <class T>
class RecordBlock : public Block,
                    public BlockWithClone,
                    public BlockWithSize,
                    public virtual BlockWithAliasIdentity {
 public:
  RecordBlock() = default;
  explicit RecordBlock(T r) : rec(std::move(r)) {}
  Result<std::string> MarshalVT() const override { return rec.MarshalVT(); }
  size_t SizeVT() const override { return rec.SizeVT(); }
  Error UnmarshalVT(std::string_view data) override { return rec.UnmarshalVT(data); }
  Result<BlockPtr> CloneBlock() const override { return CloneSelf(); }

  T rec;

 protected:
  // Derived blocks override CloneBlock to copy themselves.
  virtual BlockPtr CloneSelf() const { return std::make_shared<RecordBlock<T>>(rec); }
};

// A block holding one reference, so a bare reference can sit in a block graph. It reports no
// outgoing references; field 1 sets its hash.
class RefBlock final : public RecordBlock<BlockRef>, public BlockWithRefs {
 public:
  using RecordBlock::RecordBlock;
  Error ApplyBlockRef(uint32_t id, const BlockRef* ref) override;
  Ctor GetBlockRefCtor(uint32_t) override { return nullptr; }
  Result<std::map<uint32_t, const BlockRef*>> GetBlockRefs() const override { return {}; }

 protected:
  BlockPtr CloneSelf() const override { return std::make_shared<RefBlock>(rec); }
};

// Turns encoded blocks into stored bytes and back.
class Transformer {
 public:
  virtual ~Transformer() = default;
  virtual Result<std::string> DecodeBlock(std::string_view stored) = 0;
  virtual Result<std::string> EncodeBlock(std::string_view encoded) = 0;
};

// A transformer that names its configuration for the keys of the decoded-block cache; blocks
// read through a transformer without it are never cached.
class DecodedBlockCacheTransformer {
 public:
  virtual ~DecodedBlockCacheTransformer() = default;
  virtual std::string DecodedBlockCacheTransformKey() const = 0;
};

// Own clone first, then failure. Null gives null.
Result<BlockPtr> CloneBlock(const Object* obj);
// The identity of an object with the capability, else null.
const void* AliasIdentity(const Object* obj);

// --- put options ----------------------------------------------------------------------------

Error Validate(const PutOpts* opts);
// Forced reference's type, else hash_type, else the store's, else SHA-256.
HashType SelectHashType(const PutOpts* opts, HashType store_type);
std::string MarshalB58(const PutOpts* opts);
Error UnmarshalB58(PutOpts* opts, std::string_view text);
// Options without sync, and whether they had it. Options without sync come back as they are.
std::pair<const PutOpts*, bool> PutOptsWithoutSync(const PutOpts* opts, PutOpts& scratch);

// --- store records --------------------------------------------------------------------------

struct StoredBlock {
  std::string Data;
  std::vector<proto::runtime::Owned<BlockRef>> Refs;
  bool RefsKnown = false;

  // Options that write this block again under ref elsewhere.
  PutOpts ToPutOpts(const BlockRef* ref) const;
};

struct BlockStat {
  BlockRef Ref;
  int64_t Size = 0;
};

struct PutBatchEntry {
  BlockRef Ref;
  std::string Data;
  std::vector<proto::runtime::Owned<BlockRef>> Refs;
  bool RefsKnown = false;
  bool Tombstone = false;
  bool Counted = false;
  bool HoldsRoots = false;
  bool Netted = false;
  bool External = false;
};

// Every bit of flag is set in features.
inline bool Has(StoreFeature features, StoreFeature flag) {
  return (static_cast<uint32_t>(features) & static_cast<uint32_t>(flag)) ==
         static_cast<uint32_t>(flag);
}

struct PutResult {
  BlockRef ref;
  bool existed = false;
};

class StoreOps;
using StorePtr = std::shared_ptr<StoreOps>;

struct ReadOperation {
  StorePtr store;
  std::function<void()> release;
};

// The contract every block store implements. Every method may be called from many tasks at
// once. A missing block is never an error for GetBlock, GetStoredBlock and StatBlock.
class StoreOps : public std::enable_shared_from_this<StoreOps> {
 public:
  virtual ~StoreOps() = default;
  // A view for a run of reads. The default is the store itself and a release that does nothing.
  virtual Result<ReadOperation> BeginReadOperation(const Context& ctx);
  virtual Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) = 0;
  virtual Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) = 0;
  virtual Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                        std::span<const BlockRef> refs);
  virtual HashType GetHashType() const = 0;
  // Stores that keep no references answer with GetBlockWithoutRefs.
  virtual Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                            const BlockRef& ref);
  virtual StoreFeature GetSupportedFeatures() const { return STORE_FEATURE_UNKNOWN; }
  virtual Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                                     const PutOpts* opts) = 0;
  // The default writes the entries one by one.
  virtual Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                                  std::span<const PutBatchEntry> entries);
  virtual Error RmBlock(const Context& ctx, const BlockRef& ref) = 0;
  virtual Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) = 0;
  virtual Result<bool> Sync(const Context& ctx) = 0;
};

// Optional: work a store holds back between the calls and does at the last end. Calls nest.
class DeferFlusher {
 public:
  virtual ~DeferFlusher() = default;
  virtual void BeginDeferFlush() = 0;
  virtual Error EndDeferFlush(const Context& ctx) = 0;
};

// --- stored-block envelope ------------------------------------------------------------------

Result<std::string> EncodeBlockObject(std::string_view data,
                                      std::span<const proto::runtime::Owned<BlockRef>> refs,
                                      bool refs_known);
Result<StoredBlock> DecodeBlockObject(std::string_view bytes);

Result<std::optional<StoredBlock>> GetBlockWithoutRefs(const Context& ctx, StoreOps& store,
                                                       const BlockRef& ref);
Result<std::optional<StoredBlock>> ReadStoredBlock(const Context& ctx, StoreOps& store,
                                                   const BlockRef& ref, bool with_refs);

// The checks every store runs on a put: data not empty, the reference computed with the
// options' hash type (store_type as the store's default) and compared with a forced one.
Result<BlockRef> PrepareBlockPut(std::string_view data, const PutOpts* opts, HashType store_type);

}  // namespace db::block
