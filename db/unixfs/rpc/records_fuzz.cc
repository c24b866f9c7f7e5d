// The file-system cursor service's requests, fed arbitrary bytes and JSON as a plugin would send
// them: they must decode or fail cleanly, never read outside their input or allocate past it, and
// what decodes must write back and read again to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/unixfs/rpc/rpc.pb.h"

namespace {

template <class M>
void ReadFsRequest(std::string_view in) {
  M m;
  if (!m.UnmarshalVT(in)) {
    M back;
    if (back.UnmarshalVT(m.MarshalVT()) || !back.EqualVT(m)) std::abort();
    (void)m.String();
  }
  M j;
  if (!j.UnmarshalJSON(in)) (void)j.MarshalJSON();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = ::unixfs::rpc;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ReadFsRequest<wire::FSCursorClientRequest>(in);
  ReadFsRequest<wire::GetProxyCursorRequest>(in);
  ReadFsRequest<wire::GetCursorOpsRequest>(in);
  ReadFsRequest<wire::ReleaseFSCursorRequest>(in);
  ReadFsRequest<wire::OpsGetPermissionsRequest>(in);
  ReadFsRequest<wire::OpsSetPermissionsRequest>(in);
  ReadFsRequest<wire::OpsGetSizeRequest>(in);
  ReadFsRequest<wire::OpsGetModTimestampRequest>(in);
  ReadFsRequest<wire::OpsSetModTimestampRequest>(in);
  ReadFsRequest<wire::OpsReadAtRequest>(in);
  ReadFsRequest<wire::OpsGetOptimalWriteSizeRequest>(in);
  ReadFsRequest<wire::OpsWriteAtRequest>(in);
  ReadFsRequest<wire::OpsTruncateRequest>(in);
  ReadFsRequest<wire::OpsLookupRequest>(in);
  ReadFsRequest<wire::OpsReaddirAllRequest>(in);
  ReadFsRequest<wire::OpsMknodRequest>(in);
  ReadFsRequest<wire::OpsSymlinkRequest>(in);
  ReadFsRequest<wire::OpsReadlinkRequest>(in);
  ReadFsRequest<wire::OpsCopyToRequest>(in);
  ReadFsRequest<wire::OpsCopyFromRequest>(in);
  ReadFsRequest<wire::OpsMoveToRequest>(in);
  ReadFsRequest<wire::OpsMoveFromRequest>(in);
  ReadFsRequest<wire::OpsRemoveRequest>(in);
  // The calling side reads these two from the serving side.
  ReadFsRequest<wire::FSCursorClientResponse>(in);
  ReadFsRequest<wire::OpsReaddirAllResponse>(in);
  return 0;
}
