// Stored world records and world transaction records read from any bytes: decoding must not
// fail hard, and what decodes writes back to bytes that decode to an equal record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/world/block/records.h"
#include "db/world/block/tx/tx.pb.h"
#include "db/world/quadstore/quadstore.h"

namespace {

template <class R>
void RoundTrip(std::string_view data) {
  R rec;
  if (rec.UnmarshalVT(data)) return;
  R back;
  if (back.UnmarshalVT(rec.MarshalVT())) std::abort();
  if (!back.EqualVT(rec)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip<db::world::block::World>(in);
  RoundTrip<db::world::block::WorldChangeLL>(in);
  RoundTrip<db::world::block::tx::Tx>(in);
  db::world::block::WorldBlock blk;
  (void)blk.UnmarshalVT(in);
  if (size >= 10) {
    (void)db::world::quadstore::DecodeLogRecord(in.substr(0, 10), in.substr(10));
  }
  return 0;
}
