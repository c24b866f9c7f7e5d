#include "db/block/readahead.h"

namespace db::block {

namespace {
const base::context::Key<int64_t> kReadAheadKey("block-read-ahead");
}  // namespace

base::context::Context WithReadAhead(const base::context::Context& ctx, int64_t bytes) {
  if (bytes <= 0) return ctx;
  return base::context::WithValue(ctx, kReadAheadKey, bytes);
}

int64_t ReadAheadOf(const base::context::Context& ctx) {
  const int64_t* v = ctx.Value(kReadAheadKey);
  return v ? *v : 0;
}

}  // namespace db::block
