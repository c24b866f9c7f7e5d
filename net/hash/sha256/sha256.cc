#include "net/hash/sha256/sha256.h"

// The low-level SHA-256 calls are the allocation-free ones: a context is a plain struct that can
// be copied to read a digest mid-stream, and no algorithm is fetched per call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <immintrin.h>
#include <openssl/sha.h>

#include <cstring>

namespace net::hash::sha256 {
namespace {

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t Ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#define OST_AVX __attribute__((target("avx,ssse3")))

OST_AVX inline __m128i RorLanes(__m128i x, int n) {
  return _mm_or_si128(_mm_srli_epi32(x, n), _mm_slli_epi32(x, 32 - n));
}

OST_AVX inline __m128i SmallSigma0(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(RorLanes(x, 7), RorLanes(x, 18)), _mm_srli_epi32(x, 3));
}

OST_AVX inline __m128i SmallSigma1(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(RorLanes(x, 17), RorLanes(x, 19)), _mm_srli_epi32(x, 10));
}

// The next four schedule words W[t..t+3] from W[t-16..t-1] held in x0..x3. W[t+2] and W[t+3]
// depend on W[t] and W[t+1], so the small-sigma-1 term is added in two halves.
OST_AVX inline __m128i NextWords(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
  __m128i w15 = _mm_alignr_epi8(x1, x0, 4);  // W[t-15..t-12]
  __m128i w7 = _mm_alignr_epi8(x3, x2, 4);   // W[t-7..t-4]
  __m128i w = _mm_add_epi32(_mm_add_epi32(x0, w7), SmallSigma0(w15));
  __m128i lo = SmallSigma1(_mm_shuffle_epi32(x3, _MM_SHUFFLE(3, 3, 3, 2)));
  w = _mm_add_epi32(w, _mm_move_epi64(lo));
  __m128i hi = SmallSigma1(_mm_shuffle_epi32(w, _MM_SHUFFLE(1, 0, 0, 0)));
  return _mm_add_epi32(w, _mm_unpackhi_epi64(_mm_setzero_si128(), hi));
}

// The compression function over n whole blocks: the message words are byte-swapped with a vector
// shuffle and the schedule is computed four words at a time, interleaved with the rounds.
OST_AVX void BlockAvx(uint32_t state[8], const uint8_t* p, size_t n) {
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  for (; n > 0; --n, p += kBlockSize) {
    __m128i x[4];
    for (int i = 0; i < 4; ++i) {
      x[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    alignas(16) uint32_t wk[4];
    for (int group = 0; group < 16; ++group) {
      _mm_store_si128(
          reinterpret_cast<__m128i*>(wk),
          _mm_add_epi32(x[0],
                        _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * group]))));
      __m128i next = group < 12 ? NextWords(x[0], x[1], x[2], x[3]) : _mm_setzero_si128();
      for (int r = 0; r < 4; ++r) {
        uint32_t t1 = h + (Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25)) + ((e & f) ^ (~e & g)) + wk[r];
        uint32_t t2 = (Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
      }
      x[0] = x[1];
      x[1] = x[2];
      x[2] = x[3];
      x[3] = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// The package's own hasher state.
struct State {
  uint32_t h[8];
  uint8_t x[kBlockSize];
  int nx;
  uint64_t len;

  void Reset() {
    std::memcpy(h, kInit, sizeof h);
    nx = 0;
    len = 0;
  }

  void Write(const uint8_t* p, size_t n) {
    len += n;
    if (nx > 0) {
      size_t take = std::min(n, kBlockSize - static_cast<size_t>(nx));
      std::memcpy(x + nx, p, take);
      nx += static_cast<int>(take);
      p += take;
      n -= take;
      if (nx == static_cast<int>(kBlockSize)) {
        BlockAvx(h, x, 1);
        nx = 0;
      }
    }
    if (n >= kBlockSize) {
      size_t whole = n / kBlockSize;
      BlockAvx(h, p, whole);
      p += whole * kBlockSize;
      n -= whole * kBlockSize;
    }
    if (n > 0) {
      std::memcpy(x, p, n);
      nx = static_cast<int>(n);
    }
  }

  // Pads a copy of the state and writes the digest.
  void Digest(uint8_t out[kSize]) const {
    State s = *this;
    uint64_t bits = len * 8;
    uint8_t pad[kBlockSize + 8] = {0x80};
    size_t padlen = (len % 64 < 56) ? 56 - len % 64 : 64 + 56 - len % 64;
    for (int i = 0; i < 8; ++i) pad[padlen + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    s.Write(pad, padlen + 8);
    for (int i = 0; i < 8; ++i) {
      out[4 * i] = static_cast<uint8_t>(s.h[i] >> 24);
      out[4 * i + 1] = static_cast<uint8_t>(s.h[i] >> 16);
      out[4 * i + 2] = static_cast<uint8_t>(s.h[i] >> 8);
      out[4 * i + 3] = static_cast<uint8_t>(s.h[i]);
    }
  }
};

class OwnDigest final : public Hasher {
 public:
  OwnDigest() { s_.Reset(); }
  void Write(std::span<const uint8_t> data) override { s_.Write(data.data(), data.size()); }
  using Hasher::Write;
  void Sum(std::string& out) const override {
    uint8_t d[kSize];
    s_.Digest(d);
    out.append(reinterpret_cast<const char*>(d), kSize);
  }
  void Reset() override { s_.Reset(); }
  size_t Size() const override { return kSize; }
  size_t BlockSize() const override { return kBlockSize; }

 private:
  State s_;
};

class StdDigest final : public Hasher {
 public:
  StdDigest() { SHA256_Init(&ctx_); }
  void Write(std::span<const uint8_t> data) override {
    SHA256_Update(&ctx_, data.data(), data.size());
  }
  using Hasher::Write;
  void Sum(std::string& out) const override {
    SHA256_CTX copy = ctx_;
    uint8_t d[kSize];
    SHA256_Final(d, &copy);
    out.append(reinterpret_cast<const char*>(d), kSize);
  }
  void Reset() override { SHA256_Init(&ctx_); }
  size_t Size() const override { return kSize; }
  size_t BlockSize() const override { return kBlockSize; }

 private:
  SHA256_CTX ctx_;
};

bool DetectSupported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") && __builtin_cpu_supports("ssse3");
}

bool DetectUseOwn() {
  __builtin_cpu_init();
  bool avx2_bmi2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  return DetectSupported() && !avx2_bmi2;
}

}  // namespace

// Both are read once, on first use.
bool OwnBlockFunctionSupported() {
  static const bool supported = DetectSupported();
  return supported;
}

bool UsesOwnBlockFunction() {
  static const bool use_own = DetectUseOwn();
  return use_own;
}

// Read at start-up, before any task runs.
[[maybe_unused]] static const bool kChosenAtStart = UsesOwnBlockFunction();

std::unique_ptr<Hasher> NewOwnDigest() { return std::make_unique<OwnDigest>(); }

std::unique_ptr<Hasher> New() {
  if (UsesOwnBlockFunction()) return std::make_unique<OwnDigest>();
  return std::make_unique<StdDigest>();
}

std::array<uint8_t, kSize> Sum256(std::span<const uint8_t> data) {
  std::array<uint8_t, kSize> out;
  if (UsesOwnBlockFunction()) {
    State s;
    s.Reset();
    s.Write(data.data(), data.size());
    s.Digest(out.data());
  } else {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data.data(), data.size());
    SHA256_Final(out.data(), &ctx);
  }
  return out;
}

std::array<uint8_t, kSize> Sum256(std::string_view data) {
  return Sum256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace net::hash::sha256
