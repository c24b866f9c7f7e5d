// Binary wire helpers used by generated record code: varint sizes, back-to-front writers, bounded
// readers, field skipping and the reader's error values.
//
// Readers work on a [p, end) byte range and report a Status; only on failure is the Status turned
// into an Error (ReadError), so the hot path never allocates.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace proto::runtime {

using base::errors::Error;

enum WireType : uint32_t {
  kWireVarint = 0,
  kWireFixed64 = 1,
  kWireLen = 2,
  kWireStartGroup = 3,
  kWireEndGroup = 4,
  kWireFixed32 = 5,
};

// Records nested deeper than this fail to read (binary and JSON), so that hostile input cannot
// exhaust the stack.
inline constexpr int kMaxDepth = 100;
// JSON values (objects and arrays) nested deeper than this fail to read, skipped ones included.
inline constexpr int kMaxJsonDepth = 10000;

// Sentinels of the binary reader. Compare with base::errors::Is.
extern const Error ErrUnexpectedEOF;         // "unexpected EOF"
extern const Error ErrIntOverflow;           // "proto: integer overflow"
extern const Error ErrInvalidLength;         // "proto: negative length found during unmarshaling"
extern const Error ErrInvalidLengthShort;    // "proto: negative length found"
extern const Error ErrUnexpectedEndOfGroup;  // "proto: unexpected end of group"
extern const Error ErrMaxDepth;              // "proto: exceeded maximum recursion depth"

enum class Status : uint8_t {
  kOk = 0,
  kEof,
  kOverflow,
  kNegativeLength,
  kEndOfGroup,
  kIllegalWireType6,
  kIllegalWireType7,
  kMaxDepth,
};

// How a record family words its reader errors (set per record by the generator).
struct ReaderRules {
  bool short_negative_length = false;  // "proto: negative length found" without "during unmarshaling"
  bool illegal_tag_wire_type = false;  // the illegal-tag error's second number is the wire type
};

// The Error for a failed Status.
Error ReadError(Status s, ReaderRules rules);
// "proto: <type>: wiretype end group for non-group"
Error EndGroupError(std::string_view type);
// "proto: <type>: illegal tag <field> (wire type <key or wire type>)"
Error IllegalTagError(std::string_view type, uint64_t key, ReaderRules rules);
// "proto: wrong wireType = <wt> for field <name>"
Error WrongWireTypeError(uint32_t wire_type, std::string_view field);

#define PROTO_RT_TRY(rules, expr)                                                  \
  do {                                                                             \
    ::proto::runtime::Status st_ = (expr);                                         \
    if (st_ != ::proto::runtime::Status::kOk) [[unlikely]]                         \
      return ::proto::runtime::ReadError(st_, rules);                              \
  } while (0)

// ---- sizes ----

constexpr size_t VarintSize(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7; }
// A length-delimited value of n bytes: its length prefix plus the bytes.
constexpr size_t LenSize(size_t n) { return VarintSize(n) + n; }
// Integers and enumerations are written as the sign-extended 64-bit varint.
constexpr uint64_t SignExtend(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
constexpr uint64_t ZigZag32(int32_t v) {
  return static_cast<uint32_t>((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31));
}
constexpr uint64_t ZigZag64(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
constexpr int32_t UnZigZag32(uint64_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  return static_cast<int32_t>((u >> 1) ^ (~(u & 1) + 1));
}
constexpr int64_t UnZigZag64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }

// ---- back-to-front writers: each takes the current front and returns the new front ----

inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  size_t n = VarintSize(v);
  p -= n;
  uint8_t* q = p;
  while (v >= 0x80) {
    *q++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *q = static_cast<uint8_t>(v);
  return p;
}
inline uint8_t* PutFixed32(uint8_t* p, uint32_t v) {
  p -= 4;
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p;
}
inline uint8_t* PutFixed64(uint8_t* p, uint64_t v) {
  p -= 8;
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p;
}
inline uint8_t* PutBytes(uint8_t* p, std::string_view s) {
  p -= s.size();
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p;
}
// A string or bytes value with its length prefix.
inline uint8_t* PutLenBytes(uint8_t* p, std::string_view s) {
  return PutVarint(PutBytes(p, s), s.size());
}

// ---- bounded readers ----

Status ReadVarintSlow(const uint8_t*& p, const uint8_t* end, uint64_t& out);

// A varint of at most ten bytes whose tenth byte is 0 or 1.
inline Status ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  if (p < end && *p < 0x80) [[likely]] {
    out = *p++;
    return Status::kOk;
  }
  return ReadVarintSlow(p, end, out);
}
inline Status ReadFixed32(const uint8_t*& p, const uint8_t* end, uint32_t& out) {
  if (end - p < 4) return Status::kEof;
  out = 0;
  for (int i = 0; i < 4; i++) out |= static_cast<uint32_t>(p[i]) << (8 * i);
  p += 4;
  return Status::kOk;
}
inline Status ReadFixed64(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  if (end - p < 8) return Status::kEof;
  out = 0;
  for (int i = 0; i < 8; i++) out |= static_cast<uint64_t>(p[i]) << (8 * i);
  p += 8;
  return Status::kOk;
}
// A length prefix followed by that many bytes. `begin` is the start of the record being read:
// a length that is negative as a signed 64-bit number, or whose end would overflow an offset
// from there, is a negative length; one past `end` is EOF. On success p is left at the value.
inline Status ReadLength(const uint8_t*& p, const uint8_t* end, const uint8_t* begin, size_t& n) {
  uint64_t v;
  if (Status s = ReadVarint(p, end, v); s != Status::kOk) return s;
  if (static_cast<int64_t>(v) < 0 ||
      v > static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(p - begin))
    return Status::kNegativeLength;
  if (v > static_cast<uint64_t>(end - p)) return Status::kEof;
  n = static_cast<size_t>(v);
  return Status::kOk;
}
// Reads a length-delimited string or bytes value into out (copying it).
inline Status ReadString(const uint8_t*& p, const uint8_t* end, const uint8_t* begin,
                         std::string& out) {
  size_t n;
  if (Status s = ReadLength(p, end, begin, n); s != Status::kOk) return s;
  out.assign(reinterpret_cast<const char*>(p), n);
  p += n;
  return Status::kOk;
}
// The number of varints in [p, end) (bytes without the continuation bit): room to reserve for a
// packed run.
inline size_t CountVarints(const uint8_t* p, const uint8_t* end) {
  size_t n = 0;
  for (; p < end; ++p) n += *p < 0x80;
  return n;
}

// Skips the value of a field whose key (already read) is `key`; a group is skipped with its
// nested content up to the matching end-group key.
Status SkipField(const uint8_t*& p, const uint8_t* end, uint64_t key, const uint8_t* begin);

inline std::string_view AsChars(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

}  // namespace proto::runtime
