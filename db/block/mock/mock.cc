#include "db/block/mock/mock.h"

#include "db/block/unmarshal.h"

namespace db::block::mock {

Result<std::shared_ptr<ExampleBlock>> UnmarshalExample(const Context& ctx, const Cursor& cursor) {
  return UnmarshalBlock<ExampleBlock>(ctx, cursor);
}

}  // namespace db::block::mock
