// BLAKE3: hashing, keyed hashing, key derivation and extendable output, incremental or at once.
//
// The compression function runs on the widest vector unit the processor has (AVX-512, AVX2 or
// SSE4.1, chosen at run time, else plain C++), many chunks side by side; UpdateParallel also
// spreads a large input over tasks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace util::blake3 {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kOutLen = 32;
inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;

using Key = std::array<uint8_t, kKeyLen>;
using Digest = std::array<uint8_t, kOutLen>;

namespace internal {
// What the root of the tree needs to produce output at any position.
struct Output {
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;
};

struct ChunkState {
  uint32_t cv[8];
  uint64_t counter;
  uint8_t buf[kBlockLen];
  uint32_t buf_len;
  uint32_t blocks_done;
  uint32_t flags;

  size_t Len() const { return kBlockLen * blocks_done + buf_len; }
};
}  // namespace internal

// Reads the extendable output of a finished hash from any position.
class OutputReader {
 public:
  explicit OutputReader(const internal::Output& root) : root_(root) {}
  // Fills out with the next bytes of output.
  void Read(std::span<uint8_t> out);
  void Seek(uint64_t position) { position_ = position; }
  uint64_t Position() const { return position_; }

 private:
  internal::Output root_;
  uint64_t position_ = 0;
};

class Hasher {
 public:
  // Plain hashing.
  Hasher();
  // Keyed hashing (a MAC or PRF) under a 32-byte key.
  static Hasher Keyed(std::span<const uint8_t, kKeyLen> key);
  // Key derivation: the context string fixes the purpose; key material follows through Update.
  static Hasher DeriveKey(std::string_view context);

  Hasher& Update(const void* data, size_t n);
  Hasher& Update(std::span<const uint8_t> data) { return Update(data.data(), data.size()); }
  Hasher& Update(std::string_view data) { return Update(data.data(), data.size()); }
  // Update, with large inputs hashed over up to `threads` tasks side by side (0: one per
  // processor). Gives the same result as Update.
  Hasher& UpdateParallel(std::span<const uint8_t> data, int threads = 0);

  // The 32-byte digest: the first 32 bytes of the output. The hasher stays usable.
  Digest Sum() const;
  // The first out.size() bytes of the output.
  void Finalize(std::span<uint8_t> out) const;
  // The whole output, readable from any position.
  OutputReader Output() const { return OutputReader(RootOutput()); }
  // Back to the state after construction, keeping the mode and key.
  void Reset();

 private:
  Hasher(const uint32_t key[8], uint32_t flags);
  internal::Output RootOutput() const;
  void PushSubtree(const uint32_t cv[8], uint64_t chunks_after, int level);
  Hasher& UpdateWith(const uint8_t* p, size_t n, int threads);

  uint32_t key_[8];
  uint32_t flags_;
  internal::ChunkState chunk_;
  // Chaining values of finished subtrees, largest first; 54 levels cover 2^64 bytes.
  uint32_t stack_[54][8];
  uint8_t stack_len_ = 0;
};

Digest Hash(std::span<const uint8_t> data);
Digest Hash(std::string_view data);
Digest KeyedHash(std::span<const uint8_t, kKeyLen> key, std::span<const uint8_t> data);
// Derives out.size() bytes of key from a context string and key material.
void DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

namespace internal {
// The compression back ends, for tests and benchmarks.
enum class Backend { kPortable, kSse41, kAvx2, kAvx512 };
// The widest back end the processor runs.
Backend Best();
// Chooses the back end for this process (tests and benchmarks only; not thread-safe). Returns
// false, changing nothing, when the processor lacks it.
bool Use(Backend b);
}  // namespace internal

}  // namespace util::blake3
