// The root record of a sorted key-value map kept in blocks, the block-backed store that keeps
// one such map at an object reference, and the walk that finds the keys two versions differ in.
//
//   auto tx = BuildKvTransaction(ctx, cursor, /*write=*/true);   // IAVL or Merkle search tree
//   (*tx)->Set(ctx, "k", "v");   // the changes stay in cursor's block transaction
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "db/block/cursor.h"
#include "db/bucket/lookup/cursor.h"
#include "db/kvtx/block/block.pb.h"
#include "db/kvtx/kvtx.h"
#include "util/csync/rwmutex.h"
#include "util/semaphore/semaphore.h"

namespace db::kvtx::block {

namespace bk = ::db::block;
using base::context::Context;
using base::errors::Error;
using base::errors::Result;

namespace iavl {
class NodeBlock;
}  // namespace iavl
namespace okra {
class RootBlock;
}  // namespace okra

extern const Error ErrUnknownImpl;  // "unknown block k/v implementation"
// "<name or number>: unknown block k/v implementation"; matches ErrUnknownImpl.
Error NewErrUnknownImpl(KVImplType t);
Error Validate(KVImplType t);
Error Validate(const KeyValueStore* kvs);

inline constexpr std::string_view kTypeID = "kv/store";

// A KeyValueStore as a block. The tree roots live beside the record as its parts.
class KeyValueStoreBlock final : public bk::Block,
                                 public bk::SubBlock,
                                 public bk::BlockWithSubBlocks,
                                 public bk::BlockWithClone,
                                 public bk::DecodedBlockCacheable {
 public:
  KeyValueStoreBlock();
  explicit KeyValueStoreBlock(KeyValueStore r);
  ~KeyValueStoreBlock() override;

  static constexpr std::string_view kTypeKey = "db/kvtx/block.KeyValueStore";

  KeyValueStore Record() const;
  Result<std::string> MarshalVT() const override;
  Error UnmarshalVT(std::string_view data) override;
  Error ApplySubBlock(uint32_t id, bk::SubBlockPtr sub) override;
  bk::SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, bk::SubBlockPtr> GetSubBlocks() const override;
  Result<bk::BlockPtr> CloneBlock() const override;
  std::string_view DecodedBlockCacheTypeKey() const override { return kTypeKey; }

  // A key-value transaction on the tree the record names, below cursor (this record's cursor).
  // It owns no block transaction: its changes live in cursor's, which its owner writes.
  Result<std::unique_ptr<kvtx::BlockTx>> BuildKvTransaction(const Context& ctx,
                                                            const bk::Cursor& cursor, bool write);

  KVImplType impl_type() const { return rec.impl_type; }
  void set_impl_type(KVImplType t) { rec.impl_type = t; }

  // impl_type and unknown fields; the roots are the parts below.
  KeyValueStore rec;
  std::shared_ptr<iavl::NodeBlock> iavl_root;
  std::shared_ptr<okra::RootBlock> okra_root;
};
using KeyValueStorePtr = std::shared_ptr<KeyValueStoreBlock>;

bk::Ctor NewKeyValueStoreBlock();
// The part constructor of a parent record's KeyValueStore field.
bk::SubBlockCtor NewKeyValueStoreSubBlockCtor(KeyValueStorePtr* field);

// The object types of this package, for registries that collect them.
struct ObjectType {
  std::string_view type_id;
  bk::Ctor ctor;
};
std::span<const ObjectType> ObjectTypes();

// The record at the cursor (a never-written one is empty); an unknown type reads as IAVL.
Result<KeyValueStorePtr> LoadKeyValueStore(const Context& ctx, const bk::Cursor& cursor);
Result<std::unique_ptr<kvtx::BlockTx>> BuildKvTransaction(const Context& ctx,
                                                          const bk::Cursor& cursor, bool write);

// --- the block-backed store --------------------------------------------------------------------

// Called with a copy of the new object reference on each commit.
using CommitFn = std::function<Error(bucket::ObjectRef ref)>;

class StoreTx;

// One tree at an object reference: one shared read transaction at the current root and at most
// one write transaction at a time; each commit moves the reference forward.
//
// A commit runs commitFn with the new reference before it moves the store there. When commitFn
// succeeds but the move fails (the new root cannot be opened), Commit returns that error and the
// store stays at its old reference although commitFn has seen the new one: callers that record
// the reference in commitFn must be ready to see a reference the store did not take.
class Store final : public kvtx::Store {
 public:
  ~Store() override;
  bucket::ObjectRef GetRootRef();
  Error SetRootRef(const Context& ctx, const bucket::ObjectRef& ref);
  Result<std::unique_ptr<kvtx::BlockTx>> NewKvtxBlockTransaction(const Context& ctx, bool write);
  Result<kvtx::TxPtr> NewTransaction(const Context& ctx, bool write) override;

 private:
  friend class StoreTx;
  friend Result<std::shared_ptr<Store>> NewStore(const Context&, base::log::Logger,
                                                 bucket::lookup::Cursor, CommitFn);
  Store() = default;
  struct Built {
    std::shared_ptr<kvtx::BlockTx> tx;
    bk::TxPtr btx;
  };
  Result<Built> buildBlockTx(const Context& ctx, bool write);
  // Under rmtx_ held exclusively.
  Error updateReadWriteTxns(const Context& ctx);
  Error setRootRefLocked(const Context& ctx, const bucket::ObjectRef& ref);

  std::optional<base::log::Logger> le_;
  util::semaphore::Semaphore wmtx_{1};
  std::shared_mutex rmtx_;
  bucket::lookup::Cursor base_root_;
  bucket::lookup::Cursor root_;
  std::shared_ptr<kvtx::BlockTx> read_tx_;
  // The root block reference read_tx_ was opened at.
  bk::RefPtr read_ref_;
  StoreTx* write_tx_ = nullptr;
  CommitFn commit_fn_;
};

Result<std::shared_ptr<Store>> NewStore(const Context& ctx, base::log::Logger le,
                                        bucket::lookup::Cursor cursor, CommitFn commit_fn);

// --- changed keys ------------------------------------------------------------------------------

struct KeyRange {
  std::optional<std::string> Start;  // inclusive; none: from the smallest key
  std::optional<std::string> End;    // exclusive; none: to the end of the key space
};

// The keys (ascending, each once) whose presence or value differs between the trees of two
// KeyValueStore blocks, within the ranges. Subtrees with the same reference on both sides are
// never read.
Result<std::vector<std::string>> ChangedKeysIn(const Context& ctx, const bk::Cursor& a,
                                               const bk::Cursor& b, std::vector<KeyRange> ranges);
// Without ranges (none): all changed keys, or complete = false after 100,000 steps or at limit.
struct ChangedKeys {
  std::vector<std::string> keys;
  bool complete = false;
};
Result<ChangedKeys> ChangedKeysLimited(const Context& ctx, const bk::Cursor& a, const bk::Cursor& b,
                                       const std::optional<std::vector<KeyRange>>& ranges,
                                       size_t limit);
// Sorted by Start and merged; touching ranges merge. A range whose Start lies after its End is
// dropped.
std::vector<KeyRange> NormalizeKeyRanges(std::vector<KeyRange> ranges);

}  // namespace db::kvtx::block
