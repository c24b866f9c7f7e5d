// The block-store service's messages, fed arbitrary bytes as a peer would send them: they must
// decode or fail cleanly, never read outside their input or allocate past it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/block/rpc/rpc.pb.h"

namespace {

template <class M>
void Read(std::string_view in) {
  M m;
  if (!m.UnmarshalVT(in)) (void)m.MarshalVT();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = ::block::rpc;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Read<wire::PutBlockRequest>(in);
  Read<wire::PutBlockBatchRequest>(in);
  Read<wire::PutBlockBatchResponse>(in);
  Read<wire::GetBlockRequest>(in);
  Read<wire::GetBlockResponse>(in);
  Read<wire::GetBlockExistsBatchRequest>(in);
  Read<wire::GetBlockExistsBatchResponse>(in);
  Read<wire::StatBlockResponse>(in);
  Read<wire::RmBlockRequest>(in);
  Read<wire::SyncResponse>(in);
  return 0;
}
