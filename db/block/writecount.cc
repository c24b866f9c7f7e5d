#include "db/block/writecount.h"

namespace db::block {

namespace {
const base::context::Key<std::shared_ptr<WriteCounter>> kWriteCounterKey("block-write-counter");
}  // namespace

base::context::Context WithWriteCounter(const base::context::Context& ctx,
                                        std::shared_ptr<WriteCounter> counter) {
  return base::context::WithValue(ctx, kWriteCounterKey, std::move(counter));
}

void RecordWrite(const base::context::Context& ctx, int64_t size) {
  const auto* c = ctx.Value(kWriteCounterKey);
  if (!c || !*c) return;
  (*c)->count.fetch_add(1, std::memory_order_relaxed);
  (*c)->bytes.fetch_add(size > 0 ? static_cast<uint64_t>(size) : 0, std::memory_order_relaxed);
}

}  // namespace db::block
