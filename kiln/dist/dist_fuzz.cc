#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiln/dist/dist.h"

// Any text either fails to decode or gives a record whose text form reads back equal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = kiln::dist::UnmarshalDistMetaB58(text);
  if (!meta) return 0;
  (void)kiln::dist::Validate(*meta);
  auto again = kiln::dist::MarshalDistMetaB58(*meta);
  if (!again) std::abort();
  auto back = kiln::dist::UnmarshalDistMetaB58(*again);
  if (!back || !back->EqualVT(*meta)) std::abort();
  return 0;
}
