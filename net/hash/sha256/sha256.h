// SHA-256 (FIPS 180-4), the digest that names every stored block.
//
//   auto h = net::hash::sha256::New();
//   h->Write(part1); h->Write(part2);
//   std::string digest; h->Sum(digest);      // appends 32 bytes
//   auto d = net::hash::sha256::Sum256(data);  // one shot
//
// Which block function serves is decided once, at start-up, from the processor's features: on a
// processor with AVX and SSSE3 that lacks the AVX2 and BMI2 pair, the package's own AVX block
// function; everywhere else OpenSSL's SHA-256, which has its own fast paths for AVX2 with BMI2
// and for the SHA extensions. The digest is the same either way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace net::hash::sha256 {

inline constexpr size_t kSize = 32;
inline constexpr size_t kBlockSize = 64;

// A running hash. Owned by one task at a time.
class Hasher {
 public:
  virtual ~Hasher() = default;
  // Adds bytes to the hash; never fails.
  virtual void Write(std::span<const uint8_t> data) = 0;
  void Write(std::string_view data) {
    Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Appends the digest of everything written so far to out; the hasher can go on being written.
  virtual void Sum(std::string& out) const = 0;
  // Starts again from nothing.
  virtual void Reset() = 0;
  virtual size_t Size() const = 0;
  virtual size_t BlockSize() const = 0;
};

// A SHA-256 hasher of the implementation chosen at start-up.
std::unique_ptr<Hasher> New();

// The SHA-256 digest of data, by the same choice; allocates nothing.
std::array<uint8_t, kSize> Sum256(std::span<const uint8_t> data);
std::array<uint8_t, kSize> Sum256(std::string_view data);

// Whether New and Sum256 use the package's own AVX block function on this processor.
bool UsesOwnBlockFunction();

// Whether this processor can run the package's own block function (it has AVX and SSSE3).
bool OwnBlockFunctionSupported();

// The package's own hasher, reset. Only for a processor where OwnBlockFunctionSupported().
std::unique_ptr<Hasher> NewOwnDigest();

}  // namespace net::hash::sha256
