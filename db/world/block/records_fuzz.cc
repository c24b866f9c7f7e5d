// Stored world records, world transaction records and quad-store log records read from any
// bytes: reading must not crash, overrun or leak, and what reads writes back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/world/block/records.h"
#include "db/world/block/tx/tx.pb.h"
#include "db/world/quadstore/quadstore.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      proto::testing::FuzzBinary<db::world::block::World>(in);
      break;
    case 1:
      proto::testing::FuzzBinary<db::world::block::WorldChangeLL>(in);
      break;
    case 2:
      proto::testing::FuzzBinary<db::world::block::tx::Tx>(in);
      break;
    default: {
      db::world::block::WorldBlock blk;
      (void)blk.UnmarshalVT(in);
      if (in.size() >= 10) (void)db::world::quadstore::DecodeLogRecord(in.substr(0, 10), in.substr(10));
      break;
    }
  }
  return 0;
}
