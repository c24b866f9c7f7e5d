// S2 block compression: a block is the decoded length as an unsigned varint followed by
// elements, each a literal run or a copy of earlier output. The format is a superset of the
// Snappy block format: besides Snappy's elements it has repeat copies (a one-byte-offset copy with
// offset 0 reuses the offset of the previous copy, with a longer length field), so every Snappy
// block decodes here.
//
// Encoding is deterministic: equal input and mode give equal bytes. A block holds less than
// 4 GiB. Decoding takes the largest decoded length the caller accepts and refuses a block that
// declares more before allocating anything, so a small hostile block cannot make it allocate
// much.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace util::s2 {

// The largest decoded length a block can declare.
inline constexpr uint64_t kMaxBlockLen = 0xFFFFFFFF;

enum class Mode {
  kDefault,  // fast, one hash table
  kBetter,   // two hash tables: smaller output, slower
  kBest,     // hash chains and lazy matching: smallest output, slowest
};

// "s2: corrupt input"
const base::errors::Error& ErrCorrupt();
// "s2: decoded block is too large": the declared length is above the caller's limit, or the
// input to encode has kMaxBlockLen bytes or more.
const base::errors::Error& ErrTooLarge();

// The largest block that Encode writes for n input bytes: the length varint, one literal header
// and the bytes themselves (input that does not compress is stored as one literal). nullopt when
// n is too large for a block.
std::optional<size_t> MaxEncodedLen(uint64_t n);

// Encodes src into dst, which has room for MaxEncodedLen(src.size()) bytes, and returns the
// block's length. src must be smaller than kMaxBlockLen.
size_t EncodeInto(std::span<const uint8_t> src, std::span<uint8_t> dst, Mode mode = Mode::kDefault);
// Encodes src as one block; fails only with ErrTooLarge.
base::errors::Result<std::string> Encode(std::span<const uint8_t> src, Mode mode = Mode::kDefault);
base::errors::Result<std::string> Encode(std::string_view src, Mode mode = Mode::kDefault);

// The decoded length a block declares. Fails with ErrCorrupt.
base::errors::Result<uint64_t> DecodedLen(std::span<const uint8_t> block);

// Decodes a block into dst and returns the decoded length. Fails with ErrTooLarge when the
// declared length exceeds dst, and with ErrCorrupt when the block is malformed (dst's content is
// then unspecified).
base::errors::Result<size_t> DecodeInto(std::span<const uint8_t> block, std::span<uint8_t> dst);
// Decodes a block of at most max_len decoded bytes. Fails with ErrTooLarge (before allocating)
// when it declares more, and with ErrCorrupt when it is malformed.
base::errors::Result<std::string> Decode(std::span<const uint8_t> block, size_t max_len);
base::errors::Result<std::string> Decode(std::string_view block, size_t max_len);

}  // namespace util::s2
