#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kiln/platform/platform.h"

// Any id either fails or parses to a platform whose getters answer. (A canonical id need not parse
// again: "web/js" renders as "web/js/amd64", whose architecture js does not allow.)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view id(reinterpret_cast<const char*>(data), size);
  auto p = kiln::platform::ParsePlatform(id);
  if (!p) return 0;
  (void)(*p)->GetPlatformID();
  (void)(*p)->GetInputPlatformID();
  (void)(*p)->GetBasePlatformID();
  (void)(*p)->GetExecutableExt();
  (void)kiln::platform::IsWebPlatform(p->get());
  return 0;
}
