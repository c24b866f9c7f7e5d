// Feeds arbitrary text to the configuration parsers that read outside text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/util/confparse/confparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)net::util::confparse::ParseDuration(text);
  (void)net::util::confparse::ParsePeerID(text);
  (void)net::util::confparse::ParsePublicKey(text);
  (void)net::util::confparse::ParsePrivateKey(text);
  return 0;
}
