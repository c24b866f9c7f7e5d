// The bucket-store service's messages, fed arbitrary bytes as a peer would send them: they must
// decode or fail cleanly, never read outside their input or allocate past it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/bucket/store/rpc/rpc.pb.h"

namespace {

template <class M>
void Read(std::string_view in) {
  M m;
  if (!m.UnmarshalVT(in)) {
    (void)m.MarshalVT();
    (void)m.MarshalJSON();
    (void)m.String();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = ::bucket::store::rpc;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Read<wire::GetBucketConfigRequest>(in);
  Read<wire::GetBucketConfigResponse>(in);
  Read<wire::ApplyBucketConfigRequest>(in);
  Read<wire::ApplyBucketConfigResponse>(in);
  Read<wire::GetBucketInfoRequest>(in);
  Read<wire::GetBucketInfoResponse>(in);
  Read<wire::ListBucketInfoRequest>(in);
  Read<wire::ListBucketInfoResponse>(in);
  return 0;
}
