// Fuzz target for the mod user-interface screen readers (Screen), binary and JSON.
#include <cstddef>
#include <cstdint>

#include "pinward/src/wasm/ui/ui.pb.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return proto::testing::FuzzEitherForm<pinward::src::wasm::ui::Screen>(data, size);
}
