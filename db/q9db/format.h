// The database file's layouts: the page grid, the header page, reader pins, both superblock forms,
// log records with their CRC chain, the value encoding, value extents and the lock offsets.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace db::q9db {

using base::errors::Error;
using base::errors::Result;
using Bytes = std::span<const uint8_t>;

inline constexpr uint64_t kPageSize = 4096;
inline constexpr uint64_t kWriterLock = uint64_t{1} << 40;
inline constexpr uint64_t kSlotLockBase = kWriterLock + 1;
inline constexpr uint64_t kCheckpointLock = kWriterLock + 129;
inline constexpr int kSlots = 128;
inline constexpr uint32_t kHeaderLen = 17;
inline constexpr uint32_t kJumpLen = 33;
inline constexpr uint32_t kMaxInline = 1024;

inline constexpr uint64_t PageOff(uint64_t page) { return page * kPageSize; }

// The engine's sentinels.
const Error& ErrChecksum();     // "q9fern database checksum mismatch"
const Error& ErrNotDatabase();  // "not an q9fern database"
const Error& ErrUnsupported();  // "unsupported q9fern database format"
const Error& ErrTruncated();    // "truncated encoding"

// CRC-32C (Castagnoli). Continuing from prev gives the CRC of what produced prev followed by b.
uint32_t Crc(Bytes b);
uint32_t CrcContinue(uint32_t prev, Bytes b);
inline Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsView(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Little-endian fixed-width integers.
inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Appending encoders.
void PutUvarint(std::string& out, uint64_t v);
void PutVarint(std::string& out, int64_t v);
void PutBytes(std::string& out, std::string_view b);
void PutFixed32(std::string& out, uint32_t v);
void PutFixed64(std::string& out, uint64_t v);
int UvarintLen(uint64_t v);

struct Run {
  uint64_t start = 0;
  uint64_t n = 0;
  uint64_t End() const { return start + n; }
  friend bool operator==(const Run&, const Run&) = default;
};

struct ExtentRef {
  uint64_t off = 0;
  uint32_t n = 0;
  uint32_t crc = 0;
  friend bool operator==(const ExtentRef&, const ExtentRef&) = default;
};

// A stored value: inline bytes (a view the owner keeps alive), an extent, or a delete mark.
struct Value {
  std::string_view inl;
  ExtentRef ref;
  bool is_ref = false;
  bool del = false;
  static Value Inline(std::string_view b) { return Value{b, {}, false, false}; }
  static Value Extent(ExtentRef r) { return Value{{}, r, true, false}; }
  static Value Deleted() { return Value{{}, {}, false, true}; }
  // Encoded size of the tag and payload.
  size_t Size() const {
    if (del) return 1;
    if (is_ref) return 17;
    return 1 + UvarintLen(inl.size()) + inl.size();
  }
};
void PutValue(std::string& out, const Value& v);

// A cursor over bytes with a sticky error: the first shortage, overflow or bad value tag records
// "truncated encoding", empties the decoder, and every later read returns zero values.
class Decoder {
 public:
  explicit Decoder(Bytes b) : b_(b) {}
  uint64_t Uvarint();
  int64_t Varint();
  std::string_view ByteString();
  uint8_t U8();
  uint32_t U32();
  uint64_t U64();
  Value ReadValue(uint8_t tag);
  Value ReadValue() { return ReadValue(U8()); }
  void Skip(size_t n);
  size_t Left() const { return b_.size(); }
  size_t Offset(const uint8_t* base) const { return b_.data() - base; }
  Error err() const { return err_; }
  bool ok() const { return !err_; }

 private:
  bool Need(size_t n);
  void Failed();
  Bytes b_;
  Error err_;
};

// Page 0.
struct Header {
  uint32_t version = 1;
  uint64_t compat = 0, rocompat = 0, incompat = 0;
  uint8_t checksum = 1, index = 1, values = 1;
  uint32_t inline_max = 512;
  std::string Encode() const;
};
Result<Header> DecodeHeader(Bytes page);

// A reader slot's pin: the oldest commit and checkpoint its owner may still read.
struct Pin {
  uint64_t seq = 0;
  uint64_t ckpt = 0;
  friend bool operator==(const Pin&, const Pin&) = default;
  std::string Encode() const;
};
std::optional<Pin> DecodePin(Bytes slot);

struct DeltaRef {
  uint64_t root = 0, head = 0, pages = 0;
  friend bool operator==(const DeltaRef&, const DeltaRef&) = default;
};

struct Superblock {
  uint64_t gen = 0, seq = 0, root = 0, count = 0, tree_pages = 0;
  ExtentRef space;
  uint64_t space_seq = 0, log_pos = 0, log_end = 0;
  uint32_t log_crc = 0;
  uint16_t round = 0;
  std::optional<std::string> cursor;
  std::vector<DeltaRef> deltas;
  std::string Encode() const;
  // The page a superblock of this generation is written to.
  uint64_t Page() const { return gen % 2 == 0 ? 2 : 3; }
};
std::optional<Superblock> DecodeSuperblock(Bytes page);
// Of pages 2 and 3 (8192 bytes), the current superblock.
Result<Superblock> ChooseSuperblock(Bytes pages);

inline constexpr uint8_t kCommit = 1;
inline constexpr uint8_t kJump = 2;

struct Op {
  std::string_view key;
  Value val;
  bool del = false;
};

// A log record. Keys and inline values are views: into the decoded window, or into `own` once
// Own() has copied them.
struct Record {
  uint64_t seq = 0;
  uint8_t kind = kCommit;
  Pin released;
  uint64_t durable = 0;
  int64_t delta = 0;
  std::vector<Op> ops;
  std::vector<ExtentRef> frees;  // off and n only
  Run next;                      // jump records
  uint32_t size = 0;
  uint32_t crc = 0;
  std::shared_ptr<const std::string> own;

  // The size bound of the encoded commit record.
  size_t Estimate() const;
  // Encodes and seals the record chained on prev, setting size and crc.
  std::string Encode(uint32_t prev);
  // Copies keys and inline values into one allocation that the record keeps.
  void Own();
};

// Decodes a record at the start of window; nullopt when it is not accepted.
std::optional<Record> DecodeRecord(Bytes window, uint64_t expect, uint32_t prev);

}  // namespace db::q9db
