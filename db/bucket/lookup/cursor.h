// The bucket lookup cursor: the entry into a stored object graph. It binds the bucket that holds
// an object's blocks, the transformer that encodes them and the object reference that names the
// root, and opens block transactions over them.
//
//   auto cur = BuildCursor(ctx, bus, le, sfs, volume_id, &ref, nullptr);   // follows ref
//   auto [tx, root] = cur->BuildTransaction(nullptr);
//   auto child = cur->FollowRef(ctx, &other_ref);    // maybe another bucket and transform
//   ...
//   child->Release();                                // the bucket operation it started
//
// A cursor is used by one task at a time; tasks that need one each take a Clone. Clones share
// the bucket, transformer, decoded-block cache, transaction store and replacement log. A follow
// into another bucket holds directive references on the bus until Release of the cursor it
// returned (or its destruction); clones and followers never release their source's references.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "bus/directive/directive.h"
#include "db/block/cursor.h"
#include "db/block/decoded_cache.h"
#include "db/block/replacement.h"
#include "db/block/transform/transform.h"
#include "db/bucket/lookup/lookup.h"

namespace db::bucket::lookup {

namespace transform = block::transform;

extern const Error ErrRefNotEmpty;  // "reference not empty: bucket id must be specified"
extern const Error ErrNoBus;        // "bucket lookup cursor has no bus"

// Layers something over a block store (a staged-write store, say) and returns the result.
using StoreWrapper = std::function<Result<block::StorePtr>(const Context&, block::StorePtr)>;

using BusPtr = std::shared_ptr<bus::directive::DirectiveController>;
using TransformConfPtr = std::shared_ptr<const transform::Config>;

// Whether conf names any transform step (a configuration without steps stands for none).
inline bool HasTransformSteps(const transform::Config* conf) {
  return conf && !conf->steps.empty();
}

class Cursor;

// A cursor with bus, logger and step factories, standing in the volume's scope (volume_id may be
// empty). A reference with a bucket id is followed at once; an empty one without a bucket id
// gives a cursor without bucket; any other reference fails with ErrRefNotEmpty. A configuration
// without steps is dropped.
Result<Cursor> BuildCursor(const Context& ctx, BusPtr bus, std::optional<base::log::Logger> le,
                           transform::StepFactorySetPtr sfs, std::string volume_id,
                           const ObjectRef* ref, const transform::Config* conf);

class Cursor {
 public:
  // A cursor with nothing: no bus, no bucket, no reference.
  Cursor() = default;
  Cursor(Cursor&& o) noexcept;
  Cursor& operator=(Cursor&& o) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  // Releases the bucket operation this cursor started, unless Release already ran.
  ~Cursor();

  // --- copies and follows ---

  // Shares what clones share and copies the rest; the clone owns no release.
  Cursor Clone() const;
  // A clone whose lookup bucket never asks the network; over any other bucket a plain clone.
  Cursor CloneWithLocalOnlyReads() const;

  // Follows ref in read-write mode: the bucket is the override, else ref's, else the current one;
  // the volume stays. The parent is left as it is.
  Result<Cursor> FollowRef(const Context& ctx, const ObjectRef* ref) const;
  // args null: the current operation arguments.
  Result<Cursor> FollowRefWithOpArgs(const Context& ctx, const ObjectRef* ref,
                                     const BucketOpArgs* args) const;
  // The follows fetch a stored transform configuration that the reference names (unless the
  // parent's reference names the same). When its block is missing, a read-write follow fails
  // with "transform configuration: block not found: <ref>" (matching block::ErrNotFound); a
  // read-only follow gives a cursor whose every block encode and decode fails with that error.
  //
  // Reads through the bucket lookup only; with return_when_idle a bucket that nobody resolves
  // (or whose configuration is not known) fails with ErrBucketNotFound at once.
  Result<Cursor> FollowRefWithOpArgsReadOnly(const Context& ctx, const ObjectRef* ref,
                                             const BucketOpArgs* args, bool return_when_idle) const;

  // --- transactions ---
  //
  // Null put options take the bucket configuration's. The store is the given one, else the
  // transaction store, else the bucket; a cursor with none gives a transaction whose reads and
  // writes fail with block::ErrNoStore.

  using TxAndCursor = std::pair<block::TxPtr, block::Cursor>;
  TxAndCursor BuildTransaction(const block::PutOpts* opts) const;
  TxAndCursor BuildTransactionWithStore(const block::PutOpts* opts, block::StorePtr store) const;
  TxAndCursor BuildTransactionAtRef(const block::PutOpts* opts, block::RefPtr root) const;
  TxAndCursor BuildTransactionAtRefWithStore(const block::PutOpts* opts, block::RefPtr root,
                                             block::StorePtr store) const;
  // The decoded root through the decoded-block cache; none (no error) for an empty root.
  Result<block::BlockPtr> Unmarshal(const Context& ctx, const block::Ctor& ctor) const;

  // --- settings ---

  // Replaces the transaction store and drops the wrappers applied so far.
  void SetTransactionStore(block::StorePtr store);
  // Layers wrapper over the cursor's block store; kept and applied again over every bucket the
  // cursor follows into. On error nothing changes.
  Error WrapTransactionStore(const Context& ctx, StoreWrapper wrapper);
  void SetReplacementLog(block::ReplacementLogPtr log) { f_.replacements = std::move(log); }
  void SetDecodedBlockCache(block::DecodedBlockCachePtr cache) { f_.decoded = std::move(cache); }
  void SetStepFactorySet(transform::StepFactorySetPtr sfs) { f_.sfs = std::move(sfs); }
  void SetBucketIDOverride(std::string id) { f_.bucket_id_override = std::move(id); }
  // Sets the root of the reference (created empty when there is none).
  void SetRootRef(const block::BlockRef* ref);
  void SetRootRefBucket(std::string bucket_id);

  // --- accessors ---

  const BucketPtr& GetBucket() const { return f_.bkt; }
  // The transaction store, else the bucket, else none.
  block::StorePtr GetBlockStore() const;
  const transform::TransformerPtr& GetTransformer() const { return f_.xfrm; }
  // None without a configuration.
  const transform::Config* GetTransformConf() const { return f_.conf.get(); }
  const TransformConfPtr& GetTransformConfPtr() const { return f_.conf; }
  const transform::StepFactorySetPtr& GetStepFactorySet() const { return f_.sfs; }
  const std::string& GetBucketIDOverride() const { return f_.bucket_id_override; }
  const BusPtr& GetBus() const { return f_.bus; }
  // Copies; empty records when there are none.
  ObjectRef GetRef() const;
  BucketOpArgs GetOpArgs() const;
  // The reference made self-describing: the operation's bucket id when it names none, and the
  // cursor's configuration inline unless it names a stored one.
  ObjectRef GetRefWithOpArgs() const;

  // --- block operations on the cursor's block store ---

  // Encodes a copy of data (the caller's buffer is left alone) and puts it.
  Result<block::PutResult> PutBlock(const Context& ctx, std::string_view data,
                                    const block::PutOpts* opts) const;
  // Encodes every entry's data (tombstones pass as they are); nothing is put on an encoding error.
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const block::PutBatchEntry> entries) const;
  // The decoded data; none when the store does not hold the block.
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const block::BlockRef& ref) const;
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const block::BlockRef> refs) const;

  // Drops the decoded-block cache and releases the bucket operation this cursor started. A
  // second call releases again, which the references ignore.
  void Release();

 private:
  friend Result<Cursor> BuildCursor(const Context&, BusPtr, std::optional<base::log::Logger>,
                                    transform::StepFactorySetPtr, std::string, const ObjectRef*,
                                    const transform::Config*);

  Result<Cursor> follow(const Context& ctx, const ObjectRef* ref, const BucketOpArgs* args,
                        bool read_only, bool return_when_idle) const;
  ObjectRef& mutableRef();

  // Everything but the release: what a clone copies (the pointers share their objects).
  struct Fields {
    BusPtr bus;
    transform::StepFactorySetPtr sfs;
    std::optional<base::log::Logger> le;
    // Never changed in place: a setter replaces it, so clones may share it.
    std::shared_ptr<const ObjectRef> ref;
    BucketPtr bkt;
    std::optional<BucketOpArgs> op_args;
    std::string bucket_id_override;
    transform::TransformerPtr xfrm;
    TransformConfPtr conf;
    block::DecodedBlockCachePtr decoded;
    block::StorePtr tx_store;
    std::vector<StoreWrapper> wrappers;
    block::ReplacementLogPtr replacements;
  };
  Fields f_;
  std::function<void()> rel_;
  bool released_ = false;
};

}  // namespace db::bucket::lookup
