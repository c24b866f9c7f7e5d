// Feeds arbitrary bytes to the envelope reader and to unlocking, with a fixed recipient key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/envelope/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const net::crypto::KeyPair key = [] {
    std::array<uint8_t, 32> seed{};
    seed[0] = 1;
    return net::crypto::Ed25519KeyFromSeed(seed);
  }();
  net::envelope::Envelope env;
  if (env.UnmarshalVT(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  // The context the seeds were built for, so that inputs get past the context check.
  (void)net::envelope::UnlockEnvelope("fuzz/envelope", env, {key.priv});
  return 0;
}
