// Fixed keys for the tests of net/.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "net/crypto/crypto.h"
#include "net/testing/hex.h"

namespace net::testing {

// The key pair of a 32-byte seed given in hexadecimal.
inline crypto::KeyPair KeyFromSeedHex(std::string_view seed_hex) {
  std::string seed = Unhex(seed_hex);
  return crypto::Ed25519KeyFromSeed(
      std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(seed.data()), 32));
}

// RFC 8032, section 7.1, test 1: public key d75a9801...f707511a.
inline crypto::KeyPair Rfc8032Key() {
  return KeyFromSeedHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
}

// A distinct fixed key for each n: the seed n, 0, 0, ...
inline crypto::KeyPair NumberedKey(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed[0] = n;
  return crypto::Ed25519KeyFromSeed(seed);
}

}  // namespace net::testing
