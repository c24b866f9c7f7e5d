// Converts arbitrary bytes; must never crash, hang or exceed its limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bus/yaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto out = bus::yaml::YAMLToJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)out;
  return 0;
}
