// Reads arbitrary bytes as an object reference in its binary or JSON form (the JSON reader also
// takes the base58 text); whatever reads must write a form that reads back to itself.
#include <cstddef>
#include <cstdint>

#include "db/bucket/objectref.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return proto::testing::FuzzEitherForm<db::bucket::ObjectRef>(data, size);
}
