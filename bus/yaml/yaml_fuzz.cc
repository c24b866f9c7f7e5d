// Converts arbitrary bytes; must never crash, hang or exceed its limits, and the JSON text must be
// exactly as long as was counted for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bus/yaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto out = bus::yaml::YAMLToJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (out && out->size() > bus::yaml::kMaxBytes) std::abort();
  if (!out && out.error().Message().starts_with("yaml: JSON text of ")) std::abort();
  return 0;
}
