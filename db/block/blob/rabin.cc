// The Rabin-fingerprint chunker: a rolling fingerprint over a 64-byte window, modulo an
// irreducible polynomial of degree 53; a chunk ends where the fingerprint's low 18 bits are zero,
// or at the largest size.
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "db/block/blob/blob.h"
#include "db/block/blob/internal.h"

namespace db::block::blob {

using base::errors::Fail;

namespace {

constexpr size_t kWindow = 64;
constexpr uint64_t kSplitMask = (uint64_t{1} << 18) - 1;

int Deg(unsigned __int128 p) {
  for (int i = 127; i >= 0; i--) {
    if ((p >> i) & 1) return i;
  }
  return -1;
}

uint64_t Mod(unsigned __int128 x, uint64_t p) {
  int dp = Deg(p);
  for (int d = Deg(x); d >= dp; d = Deg(x)) x ^= static_cast<unsigned __int128>(p) << (d - dp);
  return static_cast<uint64_t>(x);
}

uint64_t MulMod(uint64_t a, uint64_t b, uint64_t p) {
  unsigned __int128 r = 0;
  for (int i = 0; i < 64; i++) {
    if ((b >> i) & 1) r ^= static_cast<unsigned __int128>(a) << i;
  }
  return Mod(r, p);
}

uint64_t Gcd(uint64_t a, uint64_t b) {
  while (b != 0) {
    uint64_t r = Mod(a, b);
    a = b;
    b = r;
  }
  return a;
}

// Ben-Or's test: p has no factor of degree i for i up to half its degree.
bool Irreducible(uint64_t p) {
  int d = Deg(p);
  uint64_t x = 2;  // the polynomial x
  uint64_t xp = x;
  for (int i = 1; i <= d / 2; i++) {
    xp = MulMod(xp, xp, p);  // x^(2^i) mod p
    if (Gcd(p, xp ^ x) != 1) return false;
  }
  return true;
}

Result<uint64_t> RandomPolynomial() {
  for (int tries = 0; tries < 1000000; tries++) {
    uint64_t p = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&p), sizeof(p)) != 1) {
      return Fail(base::errors::New("rabin: no random source for the polynomial"));
    }
    p &= (uint64_t{1} << 53) - 1;
    p |= uint64_t{1} << 53 | 1;
    if (Irreducible(p)) return p;
  }
  return Fail(base::errors::New("rabin: no irreducible polynomial found"));
}

struct Tables {
  std::array<uint64_t, 256> out{};
  std::array<uint64_t, 256> mod{};
  int shift = 0;
};

uint64_t AppendByte(uint64_t h, uint8_t b, uint64_t pol) {
  return Mod((static_cast<unsigned __int128>(h) << 8) | b, pol);
}

Tables MakeTables(uint64_t pol) {
  Tables t;
  int k = Deg(pol);
  t.shift = k - 8;
  for (int b = 0; b < 256; b++) {
    uint64_t h = AppendByte(0, static_cast<uint8_t>(b), pol);
    for (size_t i = 0; i + 1 < kWindow; i++) h = AppendByte(h, 0, pol);
    t.out[b] = h;
    t.mod[b] =
        Mod(static_cast<unsigned __int128>(b) << k, pol) | (uint64_t{static_cast<uint8_t>(b)} << k);
  }
  return t;
}

}  // namespace

namespace internal {

Result<uint64_t> BuildRabin(const Context& ctx, const ReadFn& reader, ChunkerArgs& args,
                            const ChunkIndexPtr& idx, ChunkAppender& app, uint64_t offset) {
  RabinArgs& ra = args.rabin_args.get_or_create();
  uint64_t pol = ra.pol;
  if (pol == 0) {
    if (ra.random_pol) {
      auto p = RandomPolynomial();
      if (!p) return Fail(p.error());
      pol = *p;
    } else {
      pol = kDefaultRabinPol;
    }
  }
  uint64_t min = ra.chunking_min_size ? ra.chunking_min_size : kDefaultRabinMinSize;
  uint64_t max = ra.chunking_max_size ? ra.chunking_max_size : kDefaultRabinMaxSize;
  if (max <= min) max = min + 1;
  const Tables t = MakeTables(pol);
  (void)ctx;

  size_t i = idx->chunks.size();
  std::vector<uint8_t> in(65536);
  size_t in_len = 0, in_pos = 0;
  bool eof = false;
  for (;;) {
    std::string chunk;
    std::array<uint8_t, kWindow> window{};
    size_t wpos = 0;
    uint64_t digest = 0;
    // The window starts filled with zeros and a one byte, as every chunk's does.
    auto slide = [&](uint8_t b) {
      uint8_t out = window[wpos];
      window[wpos] = b;
      digest ^= t.out[out];
      wpos = (wpos + 1) % kWindow;
      uint64_t index = digest >> t.shift;
      digest = (digest << 8) | b;
      digest ^= t.mod[index & 0xFF];
    };
    slide(1);
    bool cut = false;
    while (!cut) {
      if (in_pos == in_len) {
        if (eof) break;
        auto [n, err] = reader(in);
        in_len = n;
        in_pos = 0;
        if (err) {
          if (err != ErrEOF) return Fail(err);
          eof = true;
        }
        if (n == 0) continue;
      }
      uint8_t b = in[in_pos++];
      chunk.push_back(static_cast<char>(b));
      slide(b);
      if ((chunk.size() >= min && (digest & kSplitMask) == 0) || chunk.size() >= max) cut = true;
    }
    if (chunk.empty()) break;
    if (Error err = app.Append(i, chunk.size(), offset,
                               std::span<const uint8_t>(
                                   reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()))) {
      return Fail(err);
    }
    offset += chunk.size();
    i++;
  }
  if (Error err = app.Flush()) return Fail(err);
  if (idx->chunks.size() <= 1 && ra.pol == kDefaultRabinPol) ra.pol = 0;
  return offset;
}

}  // namespace internal
}  // namespace db::block::blob
