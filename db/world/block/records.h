// The stored records of a world as blocks: the root (World), objects, change-log entries
// (ChangeLogLL, newest first) with their batches of changes (WorldChangeLL, newest first) and the
// single changes (WorldChange); and the two operations that append to the change log.
//
// In the block graph the root holds the object tree (sub-block 1), the graph tree (2) and the
// newest change-log entry (3) inline, and refers to the previous segment of the log (7). An
// entry holds its newest batch inline (3) and refers to the previous entry (2); a batch holds
// its changes inline as a sub-block set (4) and refers to the previous batch (2); a change
// refers to the Object blocks it wrote (5) and replaced (6).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "db/block/block.h"
#include "db/block/cursor.h"
#include "db/block/decoded_cache.h"
#include "db/kvtx/block/kvstore.h"
#include "db/world/block/block.pb.h"

namespace db::world::block {

namespace bk = ::db::block;
using base::context::Context;
using base::errors::Error;
using base::errors::Result;

const Error& ErrEmptyChangelogEntry();  // "changelog entry cannot be empty"
const Error& ErrUnexpectedChangeType();  // "change type was unexpected"

std::string_view WorldChangeTypeName(WorldChangeType t);

// The object record (the block base class is also named Object).
using ObjectRecord = ::db::world::block::Object;

class ChangeLogLLBlock;
class WorldChangeLLBlock;
class WorldChangeBlock;
using ChangeLogLLPtr = std::shared_ptr<ChangeLogLLBlock>;
using WorldChangeLLPtr = std::shared_ptr<WorldChangeLLBlock>;
using WorldChangePtr = std::shared_ptr<WorldChangeBlock>;

// The root block of a world. The trees and the newest entry live beside the record as parts.
class WorldBlock final : public bk::Block,
                         public bk::BlockWithSubBlocks,
                         public bk::BlockWithRefs,
                         public bk::BlockWithClone,
                         public bk::DecodedBlockCacheable {
 public:
  static constexpr std::string_view kTypeKey = "db/world/block.World";
  WorldBlock() = default;
  explicit WorldBlock(World r);

  World Record() const;
  Result<std::string> MarshalVT() const override { return Record().MarshalVT(); }
  Error UnmarshalVT(std::string_view data) override;
  Error ApplySubBlock(uint32_t id, bk::SubBlockPtr sub) override;
  bk::SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, bk::SubBlockPtr> GetSubBlocks() const override;
  Error ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) override;
  bk::Ctor GetBlockRefCtor(uint32_t id) override;
  Result<std::map<uint32_t, const bk::BlockRef*>> GetBlockRefs() const override;
  Result<bk::BlockPtr> CloneBlock() const override;
  std::string_view DecodedBlockCacheTypeKey() const override { return kTypeKey; }

  // last_change_disable, prev_changes, graph_settings and unknown fields.
  World rec;
  kvtx::block::KeyValueStorePtr object_key_value;
  kvtx::block::KeyValueStorePtr graph_key_value;
  ChangeLogLLPtr last_change;
};

class ObjectBlock final : public bk::Block,
                          public bk::BlockWithSubBlocks,
                          public bk::BlockWithClone,
                          public bk::DecodedBlockCacheable {
 public:
  static constexpr std::string_view kTypeKey = "db/world/block.Object";
  ObjectBlock() = default;
  explicit ObjectBlock(ObjectRecord r) : rec(std::move(r)) {}

  Result<std::string> MarshalVT() const override { return rec.MarshalVT(); }
  Error UnmarshalVT(std::string_view data) override { return rec.UnmarshalVT(data); }
  // Sub-block 2 is the root reference, an ObjectRef held in the record.
  Error ApplySubBlock(uint32_t id, bk::SubBlockPtr sub) override;
  bk::SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, bk::SubBlockPtr> GetSubBlocks() const override;
  Result<bk::BlockPtr> CloneBlock() const override { return std::make_shared<ObjectBlock>(rec); }
  std::string_view DecodedBlockCacheTypeKey() const override { return kTypeKey; }

  ObjectRecord rec;
};
using ObjectBlockPtr = std::shared_ptr<ObjectBlock>;

class ChangeLogLLBlock final : public bk::Block,
                               public bk::SubBlock,
                               public bk::BlockWithSubBlocks,
                               public bk::BlockWithRefs,
                               public bk::BlockWithClone {
 public:
  ChangeLogLLBlock() = default;
  explicit ChangeLogLLBlock(ChangeLogLL r);

  ChangeLogLL Record() const;
  Result<std::string> MarshalVT() const override { return Record().MarshalVT(); }
  Error UnmarshalVT(std::string_view data) override;
  Error ApplySubBlock(uint32_t id, bk::SubBlockPtr sub) override;
  bk::SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, bk::SubBlockPtr> GetSubBlocks() const override;
  Error ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) override;
  bk::Ctor GetBlockRefCtor(uint32_t id) override;
  Result<std::map<uint32_t, const bk::BlockRef*>> GetBlockRefs() const override;
  Result<bk::BlockPtr> CloneBlock() const override;
  // seqno 0.
  bool IsEmpty() const { return rec.seqno == 0; }

  // seqno, prev_ref, change_type and unknown fields.
  ChangeLogLL rec;
  WorldChangeLLPtr change_batch;
};

class WorldChangeLLBlock final : public bk::Block,
                                 public bk::SubBlock,
                                 public bk::BlockWithSubBlocks,
                                 public bk::BlockWithRefs,
                                 public bk::BlockWithClone {
 public:
  WorldChangeLLBlock() = default;
  explicit WorldChangeLLBlock(WorldChangeLL r);

  WorldChangeLL Record() const;
  Result<std::string> MarshalVT() const override { return Record().MarshalVT(); }
  Error UnmarshalVT(std::string_view data) override;
  Error ApplySubBlock(uint32_t, bk::SubBlockPtr) override { return nullptr; }
  // Id 4 is a fresh sub-block set over the changes.
  bk::SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, bk::SubBlockPtr> GetSubBlocks() const override;
  Error ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) override;
  bk::Ctor GetBlockRefCtor(uint32_t id) override;
  Result<std::map<uint32_t, const bk::BlockRef*>> GetBlockRefs() const override;
  Result<bk::BlockPtr> CloneBlock() const override;
  // total_size 0 or no changes.
  bool IsEmpty() const { return rec.total_size == 0 || changes.empty(); }

  // The order of checks: changes present, total_size covers them, every change set and of the
  // first change's type.
  Error Validate() const;
  // Appends the change; with a batch cursor, gives the cursor of its position in the set.
  bk::Cursor AppendWorldChange(WorldChangePtr change, const bk::Cursor* batch);

  // height, prev_ref, total_size and unknown fields.
  WorldChangeLL rec;
  std::vector<WorldChangePtr> changes;
};

class WorldChangeBlock final : public bk::RecordBlock<WorldChange>,
                               public bk::SubBlock,
                               public bk::BlockWithRefs {
 public:
  using RecordBlock::RecordBlock;
  Error ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) override;
  bk::Ctor GetBlockRefCtor(uint32_t id) override;
  Result<std::map<uint32_t, const bk::BlockRef*>> GetBlockRefs() const override;
  // Of type WorldChange_INVALID.
  bool IsEmpty() const { return rec.change_type == WorldChange_INVALID; }

 protected:
  bk::BlockPtr CloneSelf() const override { return std::make_shared<WorldChangeBlock>(rec); }
};

bk::Ctor NewWorldBlock();
bk::Ctor NewObjectBlock();
bk::Ctor NewChangeLogLLBlock();
bk::Ctor NewWorldChangeLLBlock();
bk::Ctor NewWorldChangeBlock();
// The part constructor of a ChangeLogLL field; with create an unset field gets a new entry.
bk::SubBlockCtor NewChangeLogLLSubBlockCtor(ChangeLogLLPtr* field);

// Writes a new change-log entry with seqno at entry, linked to prev (when given), holding the
// changes (one type, in order) in batches: with r left, 2048 while r > 2048, r - 5 while
// 6 <= r <= 2048, then the last r <= 5, which stay inline in the entry.
Result<ChangeLogLLPtr> AppendChangeLogLL(const Context& ctx, uint64_t seqno,
                                         const bk::Cursor& entry, const bk::Cursor* prev,
                                         const std::vector<bk::Cursor>& changes);
// Writes a batch of the changes at batch, linked to the batch at prev when that is not empty.
Result<WorldChangeLLPtr> AppendWorldChangeLL(const Context& ctx, const bk::Cursor& batch,
                                             const bk::Cursor* prev,
                                             const std::vector<bk::Cursor>& changes);

// The process-wide switches, read once: off only for the exact value "off".
bool ModSeqnoEnabled();
bool HeldObjectWritesEnabled();
// The reading rule, for tests.
bool SwitchOn(const char* value);

}  // namespace db::world::block
