// Fuzz target for the binary and JSON readers of generated records.
//
// The first input byte picks a record type and a form; the rest is the input (checks in
// proto/testing/fuzz.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/testdata/family.pb.h"
#include "proto/testdata/test.pb.h"
#include "proto/testing/fuzz.h"

using proto::testing::FuzzBinary;
using proto::testing::FuzzJson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      FuzzBinary<ost::test::Node>(in);
      break;
    case 1:
      FuzzBinary<ost::test::Packet>(in);
      break;
    case 2:
      FuzzBinary<ost::test::Scalars>(in);
      break;
    case 3:
      FuzzBinary<ost::test::Doc>(in);
      break;
    case 4:
      FuzzBinary<ost::family::Envelope>(in);
      break;
    case 5:
      FuzzJson<ost::test::Node>(in);
      break;
    case 6:
      FuzzJson<ost::test::Packet>(in);
      break;
    case 7:
      FuzzJson<ost::test::Scalars>(in);
      break;
    case 8:
      FuzzJson<ost::test::Doc>(in);
      break;
    default:
      FuzzJson<ost::family::Envelope>(in);
      break;
  }
  return 0;
}
