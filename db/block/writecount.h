// Counting block writes: a context may carry a WriteCounter, to which every block write of a
// commit adds one and its stored size.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/context/context.h"

namespace db::block {

struct WriteCounter {
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> bytes{0};
};

// A child context whose commits count their writes into counter.
base::context::Context WithWriteCounter(const base::context::Context& ctx,
                                        std::shared_ptr<WriteCounter> counter);
// Adds one write of size bytes (0 when negative) to the context's counter, if it carries one.
void RecordWrite(const base::context::Context& ctx, int64_t size);

}  // namespace db::block
