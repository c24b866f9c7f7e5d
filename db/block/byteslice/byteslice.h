// A block whose stored form is its bytes, with no framing: the block type of data leaves.
//
// The bytes live in a variable that belongs to whoever made the block (a reader's buffer, say);
// the block reads and replaces its contents.
#pragma once

#include <memory>
#include <string>

#include "db/block/block.h"

namespace db::block::byteslice {

class ByteSlice final : public Block, public SubBlock, public BlockWithClone {
 public:
  ByteSlice() = default;
  explicit ByteSlice(std::shared_ptr<std::string> var) : var_(std::move(var)) {}

  // The variable's bytes; empty without one.
  std::string_view GetBytes() const { return var_ ? std::string_view(*var_) : std::string_view(); }
  const std::shared_ptr<std::string>& Variable() const { return var_; }

  Result<std::string> MarshalVT() const override { return std::string(GetBytes()); }
  // Stores the bytes into the variable, making one when there is none.
  Error UnmarshalVT(std::string_view data) override;
  // A new block over a new variable holding a copy (no variable when this has none).
  Result<BlockPtr> CloneBlock() const override;

 private:
  std::shared_ptr<std::string> var_;
};

// A block over var; none without a variable.
std::shared_ptr<ByteSlice> NewByteSlice(std::shared_ptr<std::string> var);
// A new empty block: the constructor parents hand out for a data leaf.
BlockPtr NewByteSliceBlock();

}  // namespace db::block::byteslice
