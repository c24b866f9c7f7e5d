// The decoders of the reference graph's stored records and of the service's messages, fed
// arbitrary bytes: they must fail cleanly or decode, never read outside their input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/block/gc/children.h"
#include "db/block/gc/legacy.h"
#include "db/block/gc/refgraph.h"
#include "db/block/gc/rpc/rpc.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace gc = db::block::gc;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)gc::ReadNode(in);
  (void)gc::DecodeChildren(in);
  (void)gc::DecodeYoungRecord(in);
  (void)gc::LegacyRecordKey(in);
  (void)gc::ConvertFormat3Record(in);
  if (!in.empty()) (void)gc::LastNode(in.substr(0, 1), in);
  block::gc::rpc::ApplyRefBatchRequest req;
  (void)req.UnmarshalVT(in);
  block::gc::rpc::ApplyRefBatchResponse resp;
  (void)resp.UnmarshalVT(in);
  return 0;
}
