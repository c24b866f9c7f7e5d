#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "proto/runtime/wire.h"
#include "util/s2/s2.h"
#include "util/s2/s2_format.h"

namespace util::s2 {

using namespace internal;

namespace {

// Inputs shorter than this are stored as one literal.
constexpr size_t kMinCompress = 16;
// Searching stops this many bytes before the end, so that every load of 8 bytes stays inside.
constexpr size_t kTail = 8;

// ---- element writers ----

size_t LiteralHeaderLen(size_t n) {
  if (n == 0) return 0;
  size_t v = n - 1;
  if (v < 60) return 1;
  if (v < (1u << 8)) return 2;
  if (v < (1u << 16)) return 3;
  if (v < (1u << 24)) return 4;
  return 5;
}

uint8_t* EmitLiteral(uint8_t* d, const uint8_t* src, size_t n) {
  if (n == 0) return d;
  size_t v = n - 1;
  if (v < 60) {
    *d++ = static_cast<uint8_t>(v << 2) | kLiteral;
  } else {
    int bytes = v < (1u << 8) ? 1 : v < (1u << 16) ? 2 : v < (1u << 24) ? 3 : 4;
    *d++ = static_cast<uint8_t>((59 + bytes) << 2) | kLiteral;
    for (int i = 0; i < bytes; i++) *d++ = static_cast<uint8_t>(v >> (8 * i));
  }
  std::memcpy(d, src, n);
  return d + n;
}

// The longest repeat one element holds.
constexpr size_t kMaxRepeat = 4 + (1u << 16) + (1u << 24) - 1;

// A copy of len (at least 4) bytes at the previous copy's offset.
uint8_t* EmitRepeat(uint8_t* d, size_t len) {
  while (len > kMaxRepeat) {
    // Leave at least 4 for the last element.
    size_t part = len - kMaxRepeat >= 4 ? kMaxRepeat : len - 4;
    d = EmitRepeat(d, part);
    len -= part;
  }
  size_t x = len - 4;
  d[1] = 0;
  if (x <= 4) {
    d[0] = static_cast<uint8_t>(x << 2) | kCopy1;
    return d + 2;
  }
  if (x < 4 + (1u << 8)) {
    d[0] = (5 << 2) | kCopy1;
    d[2] = static_cast<uint8_t>(x - 4);
    return d + 3;
  }
  if (x < (1u << 8) + (1u << 16)) {
    x -= 1u << 8;
    d[0] = (6 << 2) | kCopy1;
    d[2] = static_cast<uint8_t>(x);
    d[3] = static_cast<uint8_t>(x >> 8);
    return d + 4;
  }
  x -= 1u << 16;
  d[0] = (7 << 2) | kCopy1;
  d[2] = static_cast<uint8_t>(x);
  d[3] = static_cast<uint8_t>(x >> 8);
  d[4] = static_cast<uint8_t>(x >> 16);
  return d + 5;
}

size_t RepeatCost(size_t len) {
  size_t x = len - 4;
  if (len > kMaxRepeat) return 5 * (len / kMaxRepeat) + 5;
  return x <= 4 ? 2 : x < 4 + (1u << 8) ? 3 : x < (1u << 8) + (1u << 16) ? 4 : 5;
}

uint8_t* EmitCopy1(uint8_t* d, size_t off, size_t len) {
  d[0] = static_cast<uint8_t>(((off >> 8) << 5) | ((len - 4) << 2)) | kCopy1;
  d[1] = static_cast<uint8_t>(off);
  return d + 2;
}

uint8_t* EmitCopyWide(uint8_t* d, size_t off, size_t len, bool four) {
  d[0] = static_cast<uint8_t>((len - 1) << 2) | (four ? kCopy4 : kCopy2);
  d[1] = static_cast<uint8_t>(off);
  d[2] = static_cast<uint8_t>(off >> 8);
  if (!four) return d + 3;
  d[3] = static_cast<uint8_t>(off >> 16);
  d[4] = static_cast<uint8_t>(off >> 24);
  return d + 5;
}

// A copy of len (at least 4) bytes from off bytes back; a long one continues as a repeat.
[[gnu::always_inline]] inline uint8_t* EmitCopy(uint8_t* d, size_t off, size_t len) {
  if (off < 2048 && len <= 11) return EmitCopy1(d, off, len);
  if (off < 2048 && len > 64) return EmitRepeat(EmitCopy1(d, off, 8), len - 8);
  bool four = off >= (1u << 16);
  if (len <= 64) return EmitCopyWide(d, off, len, four);
  size_t first = len - 64 >= 4 ? 64 : len - 4;
  return EmitRepeat(EmitCopyWide(d, off, first, four), len - first);
}

// A copy of 4 to 64 bytes from fewer than 65536 bytes back, as EmitCopy writes it, without a
// branch on its kind: which of the two kinds a copy takes hardly follows a pattern. Stores four
// bytes, of which the element takes two or three.
inline uint8_t* EmitShortCopy(uint8_t* d, size_t off, size_t len) {
  static_assert(std::endian::native == std::endian::little);
  const int32_t o = static_cast<int32_t>(off), l = static_cast<int32_t>(len);
  // All ones when the copy takes the short kind (offset below 2048, length at most 11), else 0:
  // the sign of two differences, which costs no branch.
  const int32_t one = ((o - 2048) & (l - 12)) >> 31;
  // The kinds share the offset's low byte in the second byte and differ in the tag alone:
  // ((l - 4) << 2) + 1 + the offset's high bits for the short kind, ((l - 4) << 2) + 14, that is
  // ((l - 1) << 2) | kCopy2, for the other. The short kind's third byte is the next element's.
  const int32_t two_tag = 12 + kCopy2;
  const int32_t one_tag = kCopy1 + ((o >> 3) & 0xe0);
  const int32_t tag = ((l - 4) << 2) + two_tag + ((one_tag - two_tag) & one);
  const uint32_t v = static_cast<uint32_t>((o << 8) + tag);
  std::memcpy(d, &v, 4);
  return d + 3 + one;
}

size_t CopyCost(size_t off, size_t len) {
  if (off < 2048 && len <= 11) return 2;
  if (off < 2048 && len > 64) return 2 + RepeatCost(len - 8);
  size_t head = off >= (1u << 16) ? 5 : 3;
  if (len <= 64) return head;
  return head + RepeatCost(len - (len - 64 >= 4 ? 64 : len - 4));
}

// The most bytes a match of len bytes can take.
size_t MatchBound(size_t len) { return 10 + 5 * (len / kMaxRepeat); }

// ---- matching ----

inline uint32_t Hash4(uint32_t v, int bits) { return (v * 0x1e35a7bdu) >> (32 - bits); }
// Of the low seven bytes.
inline uint32_t Hash7(uint64_t v, int bits) {
  return static_cast<uint32_t>(((v << 8) * 0xcf1bbcdcb7a56463ull) >> (64 - bits));
}

// How many bytes from a and b agree, b's run ending at end (a < b).
inline size_t MatchLen(const uint8_t* a, const uint8_t* b, const uint8_t* end) {
  const size_t m = static_cast<size_t>(end - b);
  size_t i = 0;
  for (; m - i >= 8; i += 8) {
    const uint64_t x = Load64(a + i) ^ Load64(b + i);
    if (x != 0) return i + (std::countr_zero(x) >> 3);
  }
  while (i < m && a[i] == b[i]) i++;
  return i;
}

int TableBits(size_t n, int shift, int lo, int hi) {
  return std::clamp(static_cast<int>(std::bit_width(n)) + shift, lo, hi);
}

// Writes elements into dst; gives up (false) once they would pass limit.
class Out {
 public:
  Out(uint8_t* dst, size_t limit, const uint8_t* src_end)
      : begin_(dst), d_(dst), end_(dst + limit), short_lit_end_(src_end - 16) {}

  // The literal before a match and the match itself; false when the limit does not allow them.
  [[gnu::always_inline]] bool Match(const uint8_t* lit, size_t lit_len, size_t off, size_t len) {
    const size_t room = static_cast<size_t>(end_ - d_);
    if (lit_len + (len >> 20) + 20 <= room) [[likely]] {
      // Room for the longest literal header, a 16-byte literal move and any copy of this length
      // (a copy takes at most 10 + 5 * (len >> 24) bytes): the exact bound below holds without
      // working it out.
      if ((lit_len <= 16) & (lit <= short_lit_end_)) {
        // A short literal: one header byte and a 16-byte copy, the bytes past it overwritten
        // later. An empty one writes a header byte that the copy then overwrites.
        *d_ = static_cast<uint8_t>((lit_len - 1) << 2) | kLiteral;
        std::memcpy(d_ + 1, lit, 16);
        d_ += lit_len + (lit_len != 0);
      } else {
        d_ = EmitLiteral(d_, lit, lit_len);
      }
    } else {
      if (LiteralHeaderLen(lit_len) + lit_len + MatchBound(len) > room) return false;
      d_ = EmitLiteral(d_, lit, lit_len);
    }
    // The bound leaves at least ten bytes past the literal.
    if (off == repeat_) {
      d_ = EmitRepeat(d_, len);
    } else if (off < (1u << 16) && len <= 64) [[likely]] {
      d_ = EmitShortCopy(d_, off, len);
    } else {
      d_ = EmitCopy(d_, off, len);
    }
    repeat_ = off;
    return true;
  }
  bool Rest(const uint8_t* lit, size_t lit_len) {
    if (LiteralHeaderLen(lit_len) + lit_len > static_cast<size_t>(end_ - d_)) return false;
    d_ = EmitLiteral(d_, lit, lit_len);
    return true;
  }
  size_t repeat() const { return repeat_; }
  size_t Len() const { return static_cast<size_t>(d_ - begin_); }

 private:
  uint8_t* begin_;
  uint8_t* d_;
  uint8_t* end_;                  // dst + limit
  const uint8_t* short_lit_end_;  // the last literal start that a 16-byte copy may read from
  size_t repeat_ = 0;             // the decoder's current offset; 0 before the first copy
};

// The default mode: one table of four-byte hashes, greedy, probing less often the longer nothing
// matches. Returns the length of the elements, or 0 when they would not fit in limit.
template <typename Pos>
size_t EncodeDefaultWith(const uint8_t* src, size_t n, uint8_t* dst, size_t limit) {
  const int bits = TableBits(n, -1, 8, 16);
  std::vector<Pos> storage(size_t{1} << bits);
  // Element stores go through byte pointers, which may alias anything: a pointer of its own
  // keeps the table's address in a register.
  Pos* const table = storage.data();
  const size_t last = n - kTail;
  Out out(dst, limit, src + n);
  size_t next_emit = 0;
  size_t s = 1;
  uint32_t cv = Load32(src + s);
  while (s <= last) {
    size_t cand = 0;
    size_t skip = 32;
    bool found = false;
    // Each position is tried at the previous copy's offset first, then at the table's
    // candidate. The first position needs no repeat test: it is the start, before any copy, or
    // the end of the previous copy, which stopped where the bytes at that offset differ. The
    // offset is at most the position the copy was found at, so never past s.
    const size_t rep = out.repeat();
    while (true) {
      uint32_t h = Hash4(cv, bits);
      // Every position in the table is behind s; an empty slot stands for position 0.
      cand = table[h];
      table[h] = static_cast<Pos>(s);
      if (Load32(src + cand) == cv) {
        found = true;
        break;
      }
      s += skip >> 5;
      skip++;
      if (s > last) break;
      cv = Load32(src + s);
      if (rep != 0 && Load32(src + s - rep) == cv) {
        cand = s - rep;
        found = true;
        break;
      }
    }
    if (!found) break;
    while (cand > 0 && s > next_emit && src[cand - 1] == src[s - 1]) {
      cand--;
      s--;
    }
    size_t len = 4 + MatchLen(src + cand + 4, src + s + 4, src + n);
    if (!out.Match(src + next_emit, s - next_emit, s - cand, len)) return 0;
    s += len;
    next_emit = s;
    if (s > last) break;
    // One load gives the two positions before s to index and the next probe's bytes.
    const uint64_t v = Load64(src + s - 2);
    table[Hash4(static_cast<uint32_t>(v), bits)] = static_cast<Pos>(s - 2);
    table[Hash4(static_cast<uint32_t>(v >> 8), bits)] = static_cast<Pos>(s - 1);
    cv = static_cast<uint32_t>(v >> 16);
  }
  if (!out.Rest(src + next_emit, n - next_emit)) return 0;
  return out.Len();
}

// Inputs of up to 64 KiB keep their table in half the memory, which the probes' cache misses
// follow.
size_t EncodeDefault(const uint8_t* src, size_t n, uint8_t* dst, size_t limit) {
  if (n <= size_t{1} << 16) return EncodeDefaultWith<uint16_t>(src, n, dst, limit);
  return EncodeDefaultWith<uint32_t>(src, n, dst, limit);
}

// The better mode: a table of seven-byte hashes for long matches beside one of four-byte hashes,
// the longer match of the two taken, and more positions indexed.
size_t EncodeBetter(const uint8_t* src, size_t n, uint8_t* dst, size_t limit) {
  const int long_bits = TableBits(n, 0, 8, 17);
  const int short_bits = TableBits(n, -1, 8, 14);
  std::vector<uint32_t> long_table(size_t{1} << long_bits);
  std::vector<uint32_t> short_table(size_t{1} << short_bits);
  auto index = [&](size_t p) {
    uint64_t v = Load64(src + p);
    long_table[Hash7(v, long_bits)] = static_cast<uint32_t>(p);
    short_table[Hash4(static_cast<uint32_t>(v), short_bits)] = static_cast<uint32_t>(p);
  };
  const size_t last = n - kTail;
  Out out(dst, limit, src + n);
  size_t next_emit = 0;
  size_t s = 1;
  while (s <= last) {
    size_t cand = 0, len = 0;
    size_t skip = 64;
    while (s <= last) {
      uint64_t cv = Load64(src + s);
      size_t rep = out.repeat();
      if (rep != 0 && rep <= s && Load32(src + s - rep) == static_cast<uint32_t>(cv)) {
        cand = s - rep;
        len = 4 + MatchLen(src + cand + 4, src + s + 4, src + n);
      }
      uint32_t hl = Hash7(cv, long_bits), hs = Hash4(static_cast<uint32_t>(cv), short_bits);
      size_t cl = long_table[hl], cs = short_table[hs];
      long_table[hl] = short_table[hs] = static_cast<uint32_t>(s);
      for (size_t c : {cl, cs}) {
        if (c < s && Load32(src + c) == static_cast<uint32_t>(cv)) {
          size_t l = 4 + MatchLen(src + c + 4, src + s + 4, src + n);
          // A repeat costs less: another offset must win by more than a byte.
          if (l > len + (len != 0 && s - cand == rep ? 1 : 0)) {
            cand = c;
            len = l;
          }
        }
      }
      if (len != 0) break;
      s += skip >> 6;
      skip++;
    }
    if (len == 0) break;
    while (cand > 0 && s > next_emit && src[cand - 1] == src[s - 1]) {
      cand--;
      s--;
      len++;
    }
    if (!out.Match(src + next_emit, s - next_emit, s - cand, len)) return 0;
    size_t end = s + len;
    // Index the match's second position, its middle and the two before its end.
    for (size_t p : {s + 1, s + len / 2, end - 2, end - 1}) {
      if (p > s && p < end && p <= last) index(p);
    }
    s = end;
    next_emit = s;
  }
  if (!out.Rest(src + next_emit, n - next_emit)) return 0;
  return out.Len();
}

// The best mode: every position indexed in hash chains (within a window) and in a table of
// seven-byte hashes (any distance); at each position every candidate is weighed by the bytes it
// saves after its own cost, and a match is put off by a byte when the next position saves more.
class BestMatcher {
 public:
  BestMatcher(const uint8_t* src, size_t n)
      : src_(src),
        n_(n),
        head_bits_(TableBits(n, 0, 8, 17)),
        long_bits_(TableBits(n, 0, 8, 18)),
        window_(std::min<size_t>(std::bit_ceil(std::max<size_t>(n, 1)), size_t{1} << 20)),
        head_(size_t{1} << head_bits_),
        long_(size_t{1} << long_bits_),
        prev_(window_) {}

  struct Match {
    size_t off = 0;
    size_t len = 0;
    long score = 0;  // bytes saved against literals
  };

  // Indexes every position before p (up to the last that can be loaded whole).
  void IndexUpTo(size_t p) {
    for (; indexed_ < p && indexed_ + kTail <= n_; indexed_++) {
      uint64_t v = Load64(src_ + indexed_);
      uint32_t h = Hash4(static_cast<uint32_t>(v), head_bits_);
      prev_[indexed_ & (window_ - 1)] = head_[h];
      head_[h] = static_cast<uint32_t>(indexed_ + 1);
      long_[Hash7(v, long_bits_)] = static_cast<uint32_t>(indexed_ + 1);
    }
  }

  Match Find(size_t p, size_t repeat) {
    IndexUpTo(p);
    Match best;
    const uint8_t* cur = src_ + p;
    const uint8_t* end = src_ + n_;
    uint32_t cv = Load32(cur);
    auto consider = [&](size_t cand) {
      if (cand >= p) return;
      const uint8_t* c = src_ + cand;
      // Only a candidate that beats the best so far can agree at its last byte.
      if (best.len != 0 &&
          (best.len >= static_cast<size_t>(end - cur) || c[best.len] != cur[best.len]))
        return;
      if (Load32(c) != cv) return;
      size_t len = 4 + MatchLen(c + 4, cur + 4, end);
      size_t off = p - cand;
      long score = static_cast<long>(len) -
                   static_cast<long>(off == repeat ? RepeatCost(len) : CopyCost(off, len));
      if (score > best.score) best = {off, len, score};
    };
    if (repeat != 0 && repeat <= p) consider(p - repeat);
    uint64_t v = Load64(cur);
    if (uint32_t c = long_[Hash7(v, long_bits_)]; c != 0) consider(c - 1);
    uint32_t c = head_[Hash4(cv, head_bits_)];
    for (int depth = 0; c != 0 && depth < kDepth && best.len < kNiceLen; depth++) {
      size_t cand = c - 1;
      if (p - cand >= window_) break;
      consider(cand);
      c = prev_[cand & (window_ - 1)];
    }
    return best;
  }

 private:
  // How many chain links one search follows, and the match length that ends it early.
  static constexpr int kDepth = 16;
  static constexpr size_t kNiceLen = 64;
  const uint8_t* src_;
  size_t n_;
  int head_bits_;
  int long_bits_;
  size_t window_;
  std::vector<uint32_t> head_;  // position + 1 of the latest with each hash; 0 for none
  std::vector<uint32_t> long_;
  std::vector<uint32_t> prev_;  // the previous position + 1 with the same hash, per position
  size_t indexed_ = 0;
};

size_t EncodeBest(const uint8_t* src, size_t n, uint8_t* dst, size_t limit) {
  BestMatcher m(src, n);
  const size_t last = n - kTail;
  Out out(dst, limit, src + n);
  size_t next_emit = 0;
  size_t s = 1;
  size_t misses = 0;
  while (s <= last) {
    BestMatcher::Match best = m.Find(s, out.repeat());
    if (best.score <= 0) {
      // Through input that does not match, look less and less often.
      s += 1 + (misses++ >> 7);
      continue;
    }
    misses = 0;
    // One more literal byte is worth it when the next position saves more than a byte more.
    while (s + 1 <= last) {
      BestMatcher::Match next = m.Find(s + 1, out.repeat());
      if (next.score <= best.score + 1) break;
      best = next;
      s++;
    }
    if (!out.Match(src + next_emit, s - next_emit, best.off, best.len)) return 0;
    s += best.len;
    next_emit = s;
  }
  if (!out.Rest(src + next_emit, n - next_emit)) return 0;
  return out.Len();
}

}  // namespace

std::optional<size_t> MaxEncodedLen(uint64_t n) {
  if (n >= kMaxBlockLen) return std::nullopt;
  return proto::runtime::VarintSize(n) + LiteralHeaderLen(n) + n;
}

size_t EncodeInto(std::span<const uint8_t> src, std::span<uint8_t> dst, Mode mode) {
  const size_t n = src.size();
  size_t header = proto::runtime::VarintSize(n);
  proto::runtime::PutVarint(dst.data() + header, n);
  uint8_t* body = dst.data() + header;
  // Elements are kept only when they are smaller than the input stored as one literal.
  size_t limit = n + LiteralHeaderLen(n) - 1;
  size_t len = 0;
  if (n >= kMinCompress) {
    switch (mode) {
      case Mode::kDefault:
        len = EncodeDefault(src.data(), n, body, limit);
        break;
      case Mode::kBetter:
        len = EncodeBetter(src.data(), n, body, limit);
        break;
      case Mode::kBest:
        len = EncodeBest(src.data(), n, body, limit);
        break;
    }
  }
  if (len == 0) len = static_cast<size_t>(EmitLiteral(body, src.data(), n) - body);
  return header + len;
}

base::errors::Result<std::string> Encode(std::span<const uint8_t> src, Mode mode) {
  std::optional<size_t> max = MaxEncodedLen(src.size());
  if (!max) return base::errors::Fail(ErrTooLarge());
  std::string out;
  out.resize_and_overwrite(*max, [&](char* buf, size_t cap) {
    return EncodeInto(src, std::span(reinterpret_cast<uint8_t*>(buf), cap), mode);
  });
  return out;
}

base::errors::Result<std::string> Encode(std::string_view src, Mode mode) {
  return Encode(std::span(reinterpret_cast<const uint8_t*>(src.data()), src.size()), mode);
}

}  // namespace util::s2
