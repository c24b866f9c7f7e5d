// Block types of the graph tests: a tree node whose fields 2 to 4 refer to stored children and
// whose field 5 holds an inline part.
#pragma once

#include <gtest/gtest.h>

#include "db/block/block.h"
#include "db/block/cursor.h"
#include "db/block/graph_test.pb.h"
#include "db/block/memstore.h"
#include "db/block/store_test_util.h"

namespace db::block::graphtest {

// The child reference field of a tree node at field id 2, 3 or 4, else null.
inline proto::runtime::Owned<BlockRef>* TreeField(TreeNode& rec, uint32_t id) {
  switch (id) {
    case 2:
      return &rec.a;
    case 3:
      return &rec.b;
    case 4:
      return &rec.c;
    default:
      return nullptr;
  }
}

using storetest::MemForwardingStore;

class PartBlock final : public RecordBlock<Part>, public SubBlock, public BlockWithRefs {
 public:
  using RecordBlock::RecordBlock;
  Error ApplyBlockRef(uint32_t id, const BlockRef* ref) override {
    if (id == 2) rec.ref = ref ? proto::runtime::Owned<BlockRef>(CloneRef(*ref)) : nullptr;
    return nullptr;
  }
  Ctor GetBlockRefCtor(uint32_t) override { return nullptr; }
  Result<std::map<uint32_t, const BlockRef*>> GetBlockRefs() const override {
    return std::map<uint32_t, const BlockRef*>{{2, rec.ref.get()}};
  }

 protected:
  BlockPtr CloneSelf() const override { return std::make_shared<PartBlock>(rec); }
};

class TreeBlock final : public RecordBlock<TreeNode>,
                        public BlockWithRefs,
                        public BlockWithSubBlocks {
 public:
  TreeBlock() = default;
  explicit TreeBlock(std::string text) { rec.text = std::move(text); }

  // The part lives in its own object, so a cursor on it edits this block's part.
  std::shared_ptr<PartBlock> part;

  Result<std::string> MarshalVT() const override {
    TreeNode copy = rec;
    if (part) copy.part = part->rec;
    return copy.MarshalVT();
  }
  Error UnmarshalVT(std::string_view data) override {
    if (Error err = rec.UnmarshalVT(data)) return err;
    if (rec.part) part = std::make_shared<PartBlock>(std::move(*rec.part));
    rec.part = nullptr;
    return nullptr;
  }
  Error ApplyBlockRef(uint32_t id, const BlockRef* ref) override {
    if (auto* f = Field(id)) *f = ref ? proto::runtime::Owned<BlockRef>(CloneRef(*ref)) : nullptr;
    return nullptr;
  }
  Ctor GetBlockRefCtor(uint32_t id) override {
    if (!Field(id)) return nullptr;
    return [] { return std::make_shared<TreeBlock>(); };
  }
  Result<std::map<uint32_t, const BlockRef*>> GetBlockRefs() const override {
    return std::map<uint32_t, const BlockRef*>{
        {2, rec.a.get()}, {3, rec.b.get()}, {4, rec.c.get()}};
  }
  Error ApplySubBlock(uint32_t id, SubBlockPtr sub) override {
    if (id != 5) return nullptr;
    auto p = std::dynamic_pointer_cast<PartBlock>(sub);
    if (!p) return ErrUnexpectedType;
    part = std::move(p);
    return nullptr;
  }
  SubBlockCtor GetSubBlockCtor(uint32_t id) override {
    if (id != 5) return nullptr;
    return [this](bool create) -> SubBlockPtr {
      if (!part && create) part = std::make_shared<PartBlock>();
      return part;
    };
  }
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override {
    if (!part) return {};
    return {{5, part}};
  }

 protected:
  BlockPtr CloneSelf() const override {
    auto c = std::make_shared<TreeBlock>();
    c->rec = rec;
    if (part) c->part = std::make_shared<PartBlock>(part->rec);
    return c;
  }

 private:
  proto::runtime::Owned<BlockRef>* Field(uint32_t id) { return TreeField(rec, id); }
};

inline Ctor TreeCtor() {
  return [] { return std::make_shared<TreeBlock>(); };
}

// The tree node at the cursor, decoded; null (and a test failure) when it does not decode.
inline std::shared_ptr<TreeBlock> TreeAt(const Context& ctx, const Cursor& c) {
  auto b = c.Unmarshal(ctx, TreeCtor());
  EXPECT_TRUE(b) << b.error().Message();
  return b ? std::dynamic_pointer_cast<TreeBlock>(*b) : nullptr;
}

}  // namespace db::block::graphtest
