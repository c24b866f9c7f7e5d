// The example block: a record with one text field, stored as a block of its own and cacheable
// among decoded blocks.
#pragma once

#include <memory>
#include <string_view>

#include "db/block/block.h"
#include "db/block/cursor.h"
#include "db/block/mock/mock.pb.h"

namespace db::block::mock {

class ExampleBlock final : public RecordBlock<Example> {
 public:
  using RecordBlock::RecordBlock;

  static constexpr std::string_view kTypeKey = "db/block/mock.Example";
  // The type key under which decoded example blocks are cached.
  std::string_view DecodedBlockCacheTypeKey() const { return kTypeKey; }

 protected:
  BlockPtr CloneSelf() const override { return std::make_shared<ExampleBlock>(rec); }
};

// The block at the cursor as an example block; none for an absent cursor.
Result<std::shared_ptr<ExampleBlock>> UnmarshalExample(const Context& ctx, const Cursor& cursor);

}  // namespace db::block::mock
