// Reads arbitrary bytes as a stored file-system node. Whatever reads must write a form that reads
// back to itself, and the node as a block (its parts held beside it) must encode to the same
// bytes and validate without a fault.
#include <cstddef>
#include <cstdint>

#include "db/unixfs/block/node.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace db::unixfs::block;
  proto::testing::FuzzEitherForm<FSNode>(data, size);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  FSNode rec;
  if (rec.UnmarshalVT(in)) return 0;
  FSNodeBlock blk;
  PROTO_FUZZ_CHECK(!blk.UnmarshalVT(in));
  auto enc = blk.MarshalVT();
  PROTO_FUZZ_CHECK(enc.has_value() && *enc == rec.MarshalVT());
  (void)Validate(&blk, false);
  (void)Validate(&rec, true);
  auto entries = blk.Entries(db::block::Cursor());
  (void)entries->SearchDirents("a");
  return 0;
}
