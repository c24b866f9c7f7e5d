// Reads arbitrary bytes as a manifest bundle in its binary or JSON form (metas, references and
// their object references inside); whatever reads must write a form that reads back to itself.
#include <cstddef>
#include <cstdint>

#include "kiln/manifest/manifest.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0) {
    kiln::manifest::ManifestBundle b;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0 && !b.UnmarshalVT(in)) (void)kiln::manifest::Validate(&b);
  }
  return proto::testing::FuzzEitherForm<kiln::manifest::ManifestBundle>(data, size);
}
