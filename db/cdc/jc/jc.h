// A keyed content-defined chunker: a gear rolling hash over the bytes, with cut and jump masks
// derived from the target size and minimum and maximum chunk sizes. The 256 gear values come
// from a key, so users with different keys cut the same data at different places. Boundaries
// depend only on the bytes before them, so equal streams cut alike and stored chunks are shared.
//
//   auto c = jc::NewChunkerWithOptions(reader, min, max, target, key);
//   while (auto chunk = c->Next(buf)) { ... chunk->offset, chunk->data ... }
//   // ends with jc::ErrEOF
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace db::cdc::jc {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// The BLAKE3 derive-key context of gear tables (46 bytes). Changing it moves every boundary.
inline constexpr std::string_view kGearContext = "ostravine content chunker: gear table, 2026 v1";
static_assert(kGearContext.size() == 46);
// The key of the default gear table.
inline constexpr std::string_view kDefaultKey = "stock gear seeds of chunks";

// The end of the input.
extern const Error ErrEOF;  // "EOF"

// The source of bytes: fills up to buf.size() bytes and returns the count; returns ErrEOF (with
// or without bytes) at the end of input.
using ReadFn = std::function<std::pair<size_t, Error>(std::span<uint8_t> buf)>;

using Gear = std::array<uint64_t, 256>;
Gear GearTable(std::string_view key);

class JC {
 public:
  // The cut length for data[0:n]: n when no boundary is found yet (n <= target, or more data is
  // needed below maxSize), else the boundary.
  int64_t Algorithm(const uint8_t* data, int64_t n) const;

  const Gear& G() const { return *g_; }
  uint64_t MaskC() const { return mask_c_; }
  uint64_t MaskJ() const { return mask_j_; }
  int64_t JumpLength() const { return jump_; }
  int64_t MinSize() const { return min_; }
  int64_t MaxSize() const { return max_; }
  int64_t TargetSize() const { return target_; }

 private:
  friend Result<JC> NewWithOptions(int64_t, int64_t, int64_t, std::string_view);
  std::shared_ptr<const Gear> g_;
  uint64_t mask_c_ = 0, mask_j_ = 0;
  int64_t jump_ = 0, min_ = 0, max_ = 0, target_ = 0;
};

Result<JC> NewWithOptions(int64_t min_size, int64_t max_size, int64_t target_size,
                          std::string_view key);

struct ChunkOut {
  uint64_t offset = 0;
  std::span<const uint8_t> data;
};

class Chunker {
 public:
  Chunker(JC jc, ReadFn reader);
  // The next chunk: copied into out when it fits, else a view into the chunker's buffer that the
  // next call overwrites. ErrEOF once no bytes remain; a reader error comes back unchanged.
  Result<ChunkOut> Next(std::span<uint8_t> out = {});
  // Zeroes the buffer and starts over with the same reader and parameters.
  void Reset();

 private:
  JC jc_;
  ReadFn reader_;
  std::vector<uint8_t> buf_;
  int64_t buf_len_ = 0, buf_pos_ = 0;
  uint64_t pos_ = 0;
  bool eof_ = false;
};

Result<std::unique_ptr<Chunker>> NewChunkerWithOptions(ReadFn reader, int64_t min_size,
                                                       int64_t max_size, int64_t target_size,
                                                       std::string_view key);

}  // namespace db::cdc::jc
