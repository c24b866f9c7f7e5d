// Reads arbitrary bytes the way the calling side meets the other side's: as lookup responses and
// requests (binary or JSON) and as component ids. Nothing may crash, and what reads must write a
// form that reads back the same.
#include <cstddef>
#include <cstdint>

#include "proto/testing/fuzz.h"
#include "rpc/access/access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      proto::testing::FuzzBinary<rpc::access::Response>(in);
      proto::testing::FuzzJson<rpc::access::Response>(in);
      break;
    case 1:
      proto::testing::FuzzBinary<rpc::access::Request>(in);
      proto::testing::FuzzJson<rpc::access::Request>(in);
      break;
    default: {
      // Component ids are short: the base58 decoder's time grows with the square of the length.
      if (in.size() > 512) break;
      rpc::access::Request req;
      if (!rpc::access::UnmarshalComponentID(req, in)) {
        rpc::access::Request back;
        PROTO_FUZZ_CHECK(!rpc::access::UnmarshalComponentID(
            back, rpc::access::MarshalComponentID(req).value()));
        PROTO_FUZZ_CHECK(back.EqualVT(req));
      }
    }
  }
  return 0;
}
