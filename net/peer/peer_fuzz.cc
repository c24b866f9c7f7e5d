// Feeds arbitrary bytes to what a peer reads from others: peer ids, signed messages and sealed
// messages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/peer/seal.h"
#include "net/peer/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const net::crypto::KeyPair key = [] {
    std::array<uint8_t, 32> seed{};
    seed[0] = 1;
    return net::crypto::Ed25519KeyFromSeed(seed);
  }();
  if (auto id = net::peer::IDFromBytes(in)) (void)id->ExtractPublicKey();
  net::peer::SignedMsg msg;
  if (!msg.UnmarshalVT(in)) {
    (void)net::peer::ExtractAndVerify(&msg, "fuzz");
    (void)net::peer::ComputeMessageID(&msg);
  }
  (void)net::peer::DecryptWithPrivKey(key.priv.get(), "fuzz", in);
  return 0;
}
