#include "db/block/byteslice/byteslice.h"

namespace db::block::byteslice {

Error ByteSlice::UnmarshalVT(std::string_view data) {
  if (var_) {
    var_->assign(data);
  } else {
    var_ = std::make_shared<std::string>(data);
  }
  return nullptr;
}

Result<BlockPtr> ByteSlice::CloneBlock() const {
  if (!var_) return std::make_shared<ByteSlice>();
  return std::make_shared<ByteSlice>(std::make_shared<std::string>(*var_));
}

std::shared_ptr<ByteSlice> NewByteSlice(std::shared_ptr<std::string> var) {
  if (!var) return nullptr;
  return std::make_shared<ByteSlice>(std::move(var));
}

BlockPtr NewByteSliceBlock() { return std::make_shared<ByteSlice>(); }

}  // namespace db::block::byteslice
