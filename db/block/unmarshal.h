// Typed decoding: the block at a cursor as one block type.
//
//   auto ex = db::block::UnmarshalBlock<ExampleBlock>(ctx, cursor);
#pragma once

#include <memory>
#include <typeinfo>

#include "db/block/cursor.h"

namespace db::block {

// The block at the cursor, read and decoded into a new R when it is not loaded yet. None
// without a cursor or without a block; ErrUnexpectedType when the cursor already holds a block
// of another type (which it keeps).
template <class R>
Result<std::shared_ptr<R>> UnmarshalBlock(const Context& ctx, const Cursor& cursor) {
  if (!cursor) return std::shared_ptr<R>();
  auto obj = cursor.Unmarshal(ctx, [] { return std::make_shared<R>(); });
  if (!obj) return base::errors::Fail(obj.error());
  if (!*obj) return std::shared_ptr<R>();
  Block& b = **obj;
  if (typeid(b) != typeid(R)) return base::errors::Fail(ErrUnexpectedType);
  return std::static_pointer_cast<R>(std::move(*obj));
}

}  // namespace db::block
