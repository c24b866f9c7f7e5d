// Reads arbitrary bytes as the two world operation records in their binary or JSON form, as a
// world transaction record hands them over; whatever reads must validate without failing and
// write a form that reads back to itself.
#include <cstddef>
#include <cstdint>

#include "kiln/manifest/world/ops.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    kiln::manifest::world::StoreManifestOperation op;
    if (!op.UnmarshalVT(in)) {
      (void)op.Validate();
      (void)op.GetPayloadRefs();
    }
    return proto::testing::FuzzEitherForm<kiln::manifest::world::StoreManifestOp>(data + 1,
                                                                                  size - 1);
  }
  kiln::manifest::world::ExtractManifestBundleOperation op;
  if (!op.UnmarshalVT(in)) (void)op.Validate();
  return proto::testing::FuzzEitherForm<kiln::manifest::world::ExtractManifestBundleOp>(data + 1,
                                                                                       size - 1);
}
