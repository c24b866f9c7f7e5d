// Fuzz target for the overlay frame readers (OverlayEnvelope), binary and JSON.
#include <cstddef>
#include <cstdint>

#include "mods/native/src/overlay/overlay.pb.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return proto::testing::FuzzEitherForm<mods::native::src::overlay::OverlayEnvelope>(data, size);
}
