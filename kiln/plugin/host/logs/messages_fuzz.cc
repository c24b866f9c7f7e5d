// Reads arbitrary bytes as the log records in their binary or JSON form: whatever reads must write
// a form that reads back to itself.
#include <cstddef>
#include <cstdint>

#include "kiln/plugin/host/logs/logs.pb.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace l = kiln::plugin::host::logs;
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      return proto::testing::FuzzEitherForm<l::StructuredLogState>(data + 1, size - 1);
    case 1:
      return proto::testing::FuzzEitherForm<l::StructuredLogEvent>(data + 1, size - 1);
    default:
      return proto::testing::FuzzEitherForm<l::EmitStructuredLogResponse>(data + 1, size - 1);
  }
}
