// The volume services' requests, fed arbitrary bytes as a remote caller would send them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/volume/rpc/rpc.pb.h"

namespace {

template <class M>
void ReadVolumeRecord(std::string_view in) {
  M m;
  if (!m.UnmarshalVT(in)) {
    M back;
    (void)back.UnmarshalVT(m.MarshalVT());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = ::volume::rpc;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ReadVolumeRecord<wire::WatchVolumeInfoRequest>(in);
  ReadVolumeRecord<wire::GetCoordinatorCapabilityRequest>(in);
  ReadVolumeRecord<wire::WatchCoordinatorEventsRequest>(in);
  ReadVolumeRecord<wire::GetCoordinatorSnapshotRequest>(in);
  ReadVolumeRecord<wire::TryAcquireCoordinatorWriteLeaseRequest>(in);
  ReadVolumeRecord<wire::CoordinatorWriteLeaseRequest>(in);
  ReadVolumeRecord<wire::PublishCoordinatorWriteLeaseRequest>(in);
  ReadVolumeRecord<wire::WatchVolumeInfoResponse>(in);
  ReadVolumeRecord<wire::GetPeerPrivResponse>(in);
  ReadVolumeRecord<wire::CoordinatorWriteLeaseSnapshotResponse>(in);
  return 0;
}
