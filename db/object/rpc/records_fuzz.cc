// The object-store service's messages, fed arbitrary bytes as a remote caller would send them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/object/rpc/rpc.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ::object::rpc::DeleteObjectStoreRequest req;
  if (!req.UnmarshalVT(in)) (void)req.MarshalVT();
  ::object::rpc::DeleteObjectStoreResponse resp;
  if (!resp.UnmarshalVT(in)) (void)resp.MarshalVT();
  return 0;
}
