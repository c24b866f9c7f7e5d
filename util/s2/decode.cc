#include <array>
#include <cstring>

#include "proto/runtime/wire.h"
#include "util/s2/s2.h"
#include "util/s2/s2_format.h"

namespace util::s2 {

using base::errors::Fail;
using namespace internal;

const base::errors::Error& ErrCorrupt() {
  static const base::errors::Error* err =
      new base::errors::Error(base::errors::New("s2: corrupt input"));
  return *err;
}

const base::errors::Error& ErrTooLarge() {
  static const base::errors::Error* err =
      new base::errors::Error(base::errors::New("s2: decoded block is too large"));
  return *err;
}

namespace {

struct Header {
  uint64_t len;
  size_t size;  // bytes of the varint
};

bool ReadHeader(std::span<const uint8_t> block, Header& h) {
  const uint8_t* p = block.data();
  const uint8_t* end = p + block.size();
  if (proto::runtime::ReadVarint(p, end, h.len) != proto::runtime::Status::kOk) return false;
  h.size = static_cast<size_t>(p - block.data());
  return h.len <= kMaxBlockLen;
}

// Reads n (1 to 4) little-endian bytes.
inline uint32_t LoadN(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// Extra length of a repeat by the number of its length bytes.
constexpr size_t kRepeatBias[4] = {0, 4, 1u << 8, 1u << 16};

// Per copy tag: the length (bits 0-7) and the offset's bits that the tag holds (from bit 16).
constexpr std::array<uint32_t, 256> kCopyTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t tag = 0; tag < 256; tag++) {
    switch (tag & 3) {
      case kCopy1:
        t[tag] = (((tag >> 2) & 7) + 4) | (((tag & 0xe0) << 3) << 16);
        break;
      case kCopy2:
        t[tag] = (tag >> 2) + 1;
        break;
      case kCopy4:
        t[tag] = (tag >> 2) + 1;
        break;
      default:
        break;
    }
  }
  return t;
}();

// Copies len bytes from op - off to op, front to back, so that a copy overlapping its own output
// repeats the pattern. [op, op + len) lies inside the output and off <= op - output start.
inline void CopyMatch(uint8_t* op, uint8_t* op_end, size_t off, size_t len) {
  const uint8_t* src = op - off;
  // Whole 16- or 8-byte pieces may write up to 15 bytes past the copy; only where there is room.
  if (static_cast<size_t>(op_end - op) >= len + 16) {
    if (off >= 16) {
      for (size_t i = 0; i < len; i += 16) std::memcpy(op + i, src + i, 16);
      return;
    }
    if (off >= 8) {
      for (size_t i = 0; i < len; i += 8) std::memcpy(op + i, src + i, 8);
      return;
    }
    // A short period: write one span of whole periods of at least 8 bytes, then copy from that
    // distance, which repeats the same pattern.
    size_t period = off;
    while (period < 8) period += off;
    size_t first = len < period ? len : period;
    for (size_t i = 0; i < first; i++) op[i] = src[i];
    for (size_t i = first; i < len; i += 8) std::memcpy(op + i, op + i - period, 8);
    return;
  }
  for (size_t i = 0; i < len; i++) op[i] = src[i];
}

// Copies a literal run. A long run goes in pieces of 64 KiB: the C library copies a single large
// block with stores that bypass the cache, which costs more than it saves when the output is read
// again soon after, as decoded blocks are.
inline void CopyLiteral(uint8_t* op, const uint8_t* ip, size_t len) {
  constexpr size_t kPiece = 64 << 10;
  while (len > kPiece) {
    std::memcpy(op, ip, kPiece);
    op += kPiece;
    ip += kPiece;
    len -= kPiece;
  }
  std::memcpy(op, ip, len);
}

// Decodes the elements in [ip, ip_end) into exactly [out, out_end).
bool DecodeElements(const uint8_t* ip, const uint8_t* ip_end, uint8_t* out, uint8_t* out_end) {
  uint8_t* op = out;
  size_t offset = 0;  // the previous copy's, for repeats
  while (ip < ip_end) {
    const uint8_t tag = *ip++;
    size_t len;
    if ((tag & 3) == kLiteral) {
      len = tag >> 2;
      if (len < 60) {
        len += 1;
        // Short literals with room on both sides: one fixed-size copy.
        if (len <= 16 && ip_end - ip >= 16 && out_end - op >= 16) {
          std::memcpy(op, ip, 16);
          ip += len;
          op += len;
          continue;
        }
      } else {
        int n = static_cast<int>(len) - 59;
        if (ip_end - ip < n) return false;
        len = static_cast<size_t>(LoadN(ip, n)) + 1;
        ip += n;
      }
      if (len > static_cast<size_t>(ip_end - ip) || len > static_cast<size_t>(out_end - op))
        return false;
      CopyLiteral(op, ip, len);
      ip += len;
      op += len;
      continue;
    }
    if (ip_end - ip >= 4) [[likely]] {
      // One load serves every kind of copy, and the kind costs no branch: a table gives the
      // length and the offset's bits in the tag.
      // The offset's bytes (1, 2 or 4) come from the tag by arithmetic, not from the table, so
      // that finding the next element waits on no load but the tag's.
      const int n = 1 << ((tag & 3) - 1);
      const uint32_t e = kCopyTable[tag];
      const size_t off = (Load32(ip) & ((uint64_t{1} << (8 * n)) - 1)) | (e >> 16);
      ip += n;
      len = e & 0xff;
      if (off != 0) [[likely]] {
        offset = off;
      } else {
        if ((tag & 3) != kCopy1) return false;
        // A repeat: the previous offset, with a length of 4 to 8 or one from extra bytes.
        const size_t code = (tag >> 2) & 7;
        if (code >= 5) {
          const int m = static_cast<int>(code) - 4;
          if (ip_end - ip < m) return false;
          len = LoadN(ip, m) + kRepeatBias[m] + 4;
          ip += m;
        }
      }
    } else {
      switch (tag & 3) {
        case kCopy1: {
          if (ip_end - ip < 1) return false;
          size_t off = (static_cast<size_t>(tag & 0xe0) << 3) | *ip++;
          len = (tag >> 2) & 7;
          if (off == 0) {
            // A repeat: the previous offset, with a length of 4 to 8 or one from extra bytes.
            if (len >= 5) {
              int n = static_cast<int>(len) - 4;
              if (ip_end - ip < n) return false;
              len = LoadN(ip, n) + kRepeatBias[n];
              ip += n;
            }
          } else {
            offset = off;
          }
          len += 4;
          break;
        }
        case kCopy2:
          if (ip_end - ip < 2) return false;
          len = (tag >> 2) + 1;
          offset = LoadN(ip, 2);
          ip += 2;
          break;
        default:
          if (ip_end - ip < 4) return false;
          len = (tag >> 2) + 1;
          offset = LoadN(ip, 4);
          ip += 4;
          break;
      }
    }
    if (offset == 0 || offset > static_cast<size_t>(op - out) ||
        len > static_cast<size_t>(out_end - op))
      return false;
    // Most copies are short and far enough back for one 16-byte move.
    if (len <= 16 && offset >= 16 && out_end - op >= 16) {
      std::memcpy(op, op - offset, 16);
    } else {
      CopyMatch(op, out_end, offset, len);
    }
    op += len;
  }
  return op == out_end;
}

}  // namespace

base::errors::Result<uint64_t> DecodedLen(std::span<const uint8_t> block) {
  Header h;
  if (!ReadHeader(block, h)) return Fail(ErrCorrupt());
  return h.len;
}

base::errors::Result<size_t> DecodeInto(std::span<const uint8_t> block, std::span<uint8_t> dst) {
  Header h;
  if (!ReadHeader(block, h)) return Fail(ErrCorrupt());
  if (h.len > dst.size()) return Fail(ErrTooLarge());
  if (!DecodeElements(block.data() + h.size, block.data() + block.size(), dst.data(),
                      dst.data() + h.len))
    return Fail(ErrCorrupt());
  return static_cast<size_t>(h.len);
}

base::errors::Result<std::string> Decode(std::span<const uint8_t> block, size_t max_len) {
  Header h;
  if (!ReadHeader(block, h)) return Fail(ErrCorrupt());
  if (h.len > max_len) return Fail(ErrTooLarge());
  std::string out;
  bool ok = true;
  const size_t n = h.len;
  // The callback is given the buffer's capacity, which may exceed n: decode exactly n.
  out.resize_and_overwrite(n, [&](char* buf, size_t) {
    uint8_t* p = reinterpret_cast<uint8_t*>(buf);
    ok = DecodeElements(block.data() + h.size, block.data() + block.size(), p, p + n);
    return n;
  });
  if (!ok) return Fail(ErrCorrupt());
  return out;
}

base::errors::Result<std::string> Decode(std::string_view block, size_t max_len) {
  return Decode(std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size()), max_len);
}

}  // namespace util::s2
