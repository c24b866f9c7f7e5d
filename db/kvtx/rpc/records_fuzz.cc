// The key-value RPC's messages, fed arbitrary bytes as a remote caller would send them: they must
// decode or fail cleanly, never read outside their input or allocate past it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/kvtx/rpc/rpc.pb.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = ::kvtx::rpc;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  proto::testing::FuzzBinary<wire::KvtxTransactionRequest>(in);
  proto::testing::FuzzBinary<wire::KvtxTransactionResponse>(in);
  proto::testing::FuzzBinary<wire::KeyCountRequest>(in);
  proto::testing::FuzzBinary<wire::KvtxKeyRequest>(in);
  proto::testing::FuzzBinary<wire::KvtxSetKeyRequest>(in);
  proto::testing::FuzzBinary<wire::KvtxDeleteKeyRequest>(in);
  proto::testing::FuzzBinary<wire::KvtxScanPrefixRequest>(in);
  proto::testing::FuzzBinary<wire::KvtxIterateRequest>(in);
  proto::testing::FuzzBinary<wire::KvtxIterateResponse>(in);
  proto::testing::FuzzBinary<wire::KvtxWatchRequest>(in);
  proto::testing::FuzzBinary<wire::KvtxWatchResponse>(in);
  return 0;
}
