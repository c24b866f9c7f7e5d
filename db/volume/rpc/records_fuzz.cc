// The volume services' requests, fed arbitrary bytes as a remote caller would send them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/volume/rpc/rpc.pb.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = ::volume::rpc;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  proto::testing::FuzzBinary<wire::WatchVolumeInfoRequest>(in);
  proto::testing::FuzzBinary<wire::GetCoordinatorCapabilityRequest>(in);
  proto::testing::FuzzBinary<wire::WatchCoordinatorEventsRequest>(in);
  proto::testing::FuzzBinary<wire::GetCoordinatorSnapshotRequest>(in);
  proto::testing::FuzzBinary<wire::TryAcquireCoordinatorWriteLeaseRequest>(in);
  proto::testing::FuzzBinary<wire::CoordinatorWriteLeaseRequest>(in);
  proto::testing::FuzzBinary<wire::PublishCoordinatorWriteLeaseRequest>(in);
  proto::testing::FuzzBinary<wire::WatchVolumeInfoResponse>(in);
  proto::testing::FuzzBinary<wire::GetPeerPrivResponse>(in);
  proto::testing::FuzzBinary<wire::CoordinatorWriteLeaseSnapshotResponse>(in);
  return 0;
}
