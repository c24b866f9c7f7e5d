// The object-store service's messages, fed arbitrary bytes as a remote caller would send them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/object/rpc/rpc.pb.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  proto::testing::FuzzBinary<::object::rpc::DeleteObjectStoreRequest>(in);
  proto::testing::FuzzBinary<::object::rpc::DeleteObjectStoreResponse>(in);
  return 0;
}
