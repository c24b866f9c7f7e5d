// Feeds arbitrary text to the PEM key reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/keypem/keypem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto keys = net::keypem::ParseKeyPem(text);
  if (keys && keys->priv) {
    auto again = net::keypem::MarshalPrivKeyPem(*keys->priv);
    if (!again || !net::keypem::ParsePrivKeyPem(*again)) __builtin_trap();
  }
  (void)net::keypem::ParsePrivKeyPem(text);
  return 0;
}
