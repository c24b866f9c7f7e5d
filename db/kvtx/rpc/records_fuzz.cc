// The key-value RPC's messages, fed arbitrary bytes as a remote caller would send them: they must
// decode or fail cleanly, never read outside their input or allocate past it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/kvtx/rpc/rpc.pb.h"

namespace {

template <class M>
void ReadKvtxRecord(std::string_view in) {
  M m;
  if (!m.UnmarshalVT(in)) {
    M back;
    (void)back.UnmarshalVT(m.MarshalVT());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = ::kvtx::rpc;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ReadKvtxRecord<wire::KvtxTransactionRequest>(in);
  ReadKvtxRecord<wire::KvtxTransactionResponse>(in);
  ReadKvtxRecord<wire::KeyCountRequest>(in);
  ReadKvtxRecord<wire::KvtxKeyRequest>(in);
  ReadKvtxRecord<wire::KvtxSetKeyRequest>(in);
  ReadKvtxRecord<wire::KvtxDeleteKeyRequest>(in);
  ReadKvtxRecord<wire::KvtxScanPrefixRequest>(in);
  ReadKvtxRecord<wire::KvtxIterateRequest>(in);
  ReadKvtxRecord<wire::KvtxIterateResponse>(in);
  ReadKvtxRecord<wire::KvtxWatchRequest>(in);
  ReadKvtxRecord<wire::KvtxWatchResponse>(in);
  return 0;
}
