// Blobs: byte streams stored in blocks, either raw (every byte inline in the record) or chunked
// (content-defined chunks, each a block of raw bytes, listed in an inline chunk index).
//
// In the block graph a blob's chunk index is its inline part 4, the index's chunk list is part 1
// of the index, chunk i is part i of the list and a chunk's bytes are its reference 1:
//
//   blob --4--> index --1--> chunk set --i--> chunk i --ref 1--> bytes
//
// Objects: BlobBlock holds the Blob record without its index and the ChunkIndexBlock; the index
// holds its ChunkBlocks. They encode back into the one record on writing.
//
//   auto blob = BuildBlob(ctx, n, reader, cursor, &opts);   // raw or chunked, at the cursor
//   auto r = NewReader(ctx, cursor);                        // Read, Seek, Close
//   auto bytes = FetchToBytes(ctx, cursor);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "db/block/blob/blob.pb.h"
#include "db/block/block.h"
#include "db/block/cursor.h"

namespace db::block::blob {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

extern const Error ErrUnknownBlobType;          // "unknown blob type"
extern const Error ErrRawBlobSize;              // "raw blob size must match data len"
extern const Error ErrEmptyChunk;               // "empty chunk is invalid"
extern const Error ErrInvalidChunkSequence;     // "invalid chunk sequence"
extern const Error ErrTotalSizeExceedsMaximum;  // "total size exceeds maximum"
extern const Error& ErrEOF;                     // "EOF": the end of a stream, the chunker's own
extern const Error ErrFetchLimit;               // "blob exceeds the fetch limit"
extern const Error ErrSizeNotBacked;            // "blob size is not backed by its chunks"
extern const Error ErrSeekOverflow;             // "seek position exceeds maximum"

inline constexpr uint64_t kMaxSize = uint64_t{INT64_MAX};
// The largest blob fetched into memory when the caller names no limit.
inline constexpr uint64_t kDefaultFetchLimit = uint64_t{64} << 20;
inline constexpr uint64_t kDefaultRawHighWaterMark = 786432;
inline constexpr uint64_t kDefaultJcMinSize = 256000;
inline constexpr uint64_t kDefaultJcTargetSize = 512000;
inline constexpr uint64_t kDefaultJcMaxSize = 786432;
inline constexpr uint64_t kDefaultRabinMinSize = 256000;
inline constexpr uint64_t kDefaultRabinMaxSize = 786432;
inline constexpr uint64_t kDefaultRabinPol = 0x3c568f5ebfa581;

// --- block objects --------------------------------------------------------------------------

// Raw bytes as a block: a chunk's data.
class ByteSliceBlock final : public Block, public BlockWithClone {
 public:
  ByteSliceBlock() = default;
  explicit ByteSliceBlock(std::string d) : data(std::move(d)) {}
  Result<std::string> MarshalVT() const override { return data; }
  Error UnmarshalVT(std::string_view d) override {
    data.assign(d);
    return nullptr;
  }
  Result<BlockPtr> CloneBlock() const override { return std::make_shared<ByteSliceBlock>(data); }
  std::string data;
};
Ctor NewByteSliceBlock();

class ChunkBlock final : public SubBlock, public BlockWithRefs, public BlockWithClone {
 public:
  ChunkBlock() = default;
  explicit ChunkBlock(Chunk c) : rec(std::move(c)) {}
  Error ApplyBlockRef(uint32_t id, const BlockRef* ref) override;
  Ctor GetBlockRefCtor(uint32_t id) override;
  Result<std::map<uint32_t, const BlockRef*>> GetBlockRefs() const override;
  Result<BlockPtr> CloneBlock() const override;
  const void* BlockAliasIdentity() const override { return &rec.unknown_fields_; }

  Chunk rec;
};
using ChunkPtr = std::shared_ptr<ChunkBlock>;

class ChunkIndexBlock;

// The chunk list of an index seen as numbered parts. It lives inside its index, and the graph
// holds it through a pointer that shares the index's ownership.
class ChunkSet final : public SubBlock, public BlockWithSubBlocks {
 public:
  explicit ChunkSet(ChunkIndexBlock* idx) : idx_(idx) {}
  Error ApplySubBlock(uint32_t id, SubBlockPtr sub) override;
  SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override;
  const void* BlockAliasIdentity() const override;
  bool IsNil() const override { return idx_ == nullptr; }

  size_t Len() const;
  ChunkPtr Get(size_t i) const;
  // Makes every entry from n on absent; the list keeps its length.
  void Truncate(size_t n);

 private:
  ChunkIndexBlock* idx_;
};

class ChunkIndexBlock final : public SubBlock,
                              public BlockWithSubBlocks,
                              public BlockWithClone,
                              public std::enable_shared_from_this<ChunkIndexBlock> {
 public:
  ChunkIndexBlock() = default;
  explicit ChunkIndexBlock(ChunkIndex r);
  ChunkIndexBlock(const ChunkIndexBlock&) = delete;
  ChunkIndexBlock& operator=(const ChunkIndexBlock&) = delete;
  // The chunk set, sharing this index's ownership.
  std::shared_ptr<ChunkSet> GetChunkSet();
  // The record with its chunks.
  ChunkIndex Record() const;

  Error ApplySubBlock(uint32_t id, SubBlockPtr sub) override;
  SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override;
  Result<BlockPtr> CloneBlock() const override;
  const void* BlockAliasIdentity() const override { return &rec.unknown_fields_; }

  // The end of the last chunk (an absent last entry counts 0).
  uint64_t GetEnd() const;

  // chunker_args, tail_start and kept unknown fields; the chunks live in `chunks`.
  ChunkIndex rec;
  // Null entries are absent chunks.
  std::vector<ChunkPtr> chunks;

 private:
  ChunkSet set_{this};
};
using ChunkIndexPtr = std::shared_ptr<ChunkIndexBlock>;

class BlobBlock final : public Block,
                        public SubBlock,
                        public BlockWithSubBlocks,
                        public BlockWithClone {
 public:
  BlobBlock() = default;
  explicit BlobBlock(Blob r);
  Blob Record() const;

  Result<std::string> MarshalVT() const override;
  Error UnmarshalVT(std::string_view data) override;
  Error ApplySubBlock(uint32_t id, SubBlockPtr sub) override;
  SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override;
  Result<BlockPtr> CloneBlock() const override;
  const void* BlockAliasIdentity() const override { return &rec.unknown_fields_; }

  // The shallow soundness check.
  Error Validate() const;
  // The stream's bytes when all of them are inline.
  std::pair<std::string_view, bool> InlineData() const;
  bool IsEmpty() const { return rec.total_size == 0; }
  // The deduplicated and the full storage size of the blob at the cursor.
  Result<std::pair<int64_t, int64_t>> ComputeStorageSize(const Context& ctx,
                                                         const Cursor& at) const;

  // Appends n bytes from the reader (editing).
  Error AppendData(const Context& ctx, int64_t n,
                   const std::function<std::pair<size_t, Error>(std::span<uint8_t>)>& reader,
                   const Cursor& at, const BuildBlobOpts* opts);
  Error Truncate(const Context& ctx, const Cursor& at, const BuildBlobOpts* opts, int64_t size);
  Error TransformToChunked(const Context& ctx, const Cursor& at, const BuildBlobOpts* opts);
  Error TransformToRaw(const Context& ctx, const Cursor& at, uint64_t size);
  Error WriteChunkIndex(const Context& ctx, const Cursor& at, const BuildBlobOpts* opts,
                        const std::function<std::pair<size_t, Error>(std::span<uint8_t>)>& reader);

  // blob_type, total_size, raw_data and unknown fields; the index lives in `index`.
  Blob rec;
  ChunkIndexPtr index;
};
using BlobPtr = std::shared_ptr<BlobBlock>;

Ctor NewBlobBlock();
// A part constructor over a field of another record that holds a blob.
SubBlockCtor NewBlobSubBlockCtor(BlobPtr* field);

// --- checks and measures --------------------------------------------------------------------

Error Validate(BlobType t);
// The blob record's shallow check (an absent blob is an empty raw blob).
Error Validate(const Blob* b);
Error Validate(const ChunkIndex* idx);
Error Validate(const Chunk* c);
uint64_t GetEnd(const ChunkIndex* idx);

// --- building -------------------------------------------------------------------------------

// Reads up to buf.size() bytes; ErrEOF (with or without bytes) at the end.
using ReadFn = std::function<std::pair<size_t, Error>(std::span<uint8_t>)>;
// A reader over bytes.
ReadFn BytesReader(std::string_view data);
// Zeros forever.
ReadFn ZeroReader();
// Reads exactly buf.size() bytes; a short input fails with "unexpected EOF".
Error ReadFull(const ReadFn& r, std::span<uint8_t> buf);

// Stores n bytes from the reader as the blob at the cursor (dirty).
Result<BlobPtr> BuildBlob(const Context& ctx, int64_t n, const ReadFn& reader, const Cursor& at,
                          const BuildBlobOpts* opts);
Result<BlobPtr> BuildBlobWithBytes(const Context& ctx, std::string_view data, const Cursor& at);

void ApplyArgs(ChunkerArgs* dst, const ChunkerArgs* src);
void ApplyArgs(JcArgs* dst, const JcArgs* src);
void ApplyArgs(RabinArgs* dst, const RabinArgs* src);
uint64_t GetMaxChunkSize(const ChunkerArgs* args);

// One blob metric event, for a recorder that the context carries.
struct Metric {
  std::string Stage;
  int64_t InputBytes = 0;
  int ChunkBytes = 0;
  uint64_t RawHighWaterMark = 0;
  int ChunkIndex = 0;
  bool DirectPut = false;
};
class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
  virtual void RecordBlobMetric(const Metric& m) = 0;
};
Context WithMetricsRecorder(const Context& ctx, std::shared_ptr<MetricsRecorder> rec);

// --- reading --------------------------------------------------------------------------------

class Reader {
 public:
  ~Reader();
  // Reads at the position; ErrEOF at the end. A read never crosses the end of a chunk.
  std::pair<size_t, Error> Read(std::span<uint8_t> p);
  // A position past the signed 64-bit range fails with ErrSeekOverflow, the position unchanged.
  Result<int64_t> Seek(int64_t offset, int whence);
  void Close();
  void SetChunkCacheLimit(size_t bytes);

  struct Impl;

 private:
  friend Result<std::unique_ptr<Reader>> NewReader(const Context& ctx, const Cursor& at);
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<std::unique_ptr<Reader>> NewReader(const Context& ctx, const Cursor& at);
// The whole check: reads the stream to confirm its length.
Error ValidateFull(const Context& ctx, const BlobBlock* b, const Cursor* at);
// Fetches of a whole blob into memory. The declared size is checked before anything is read: a
// blob larger than limit (0: kDefaultFetchLimit) fails with ErrFetchLimit, and a chunked blob
// whose chunks end before its declared size fails with ErrSizeNotBacked, so the memory taken
// follows the bytes stored rather than what a record claims. A reader still reads such a tail as
// zeros.
Error FetchToBuffer(const Context& ctx, const Cursor& at, std::string& buf, uint64_t limit = 0);
Result<std::string> FetchToBytes(const Context& ctx, const Cursor& at, uint64_t limit = 0);

// The blob at a cursor: the one held, else the stored one decoded, else a new empty one set there
// (not dirty).
Result<BlobPtr> LoadBlob(const Context& ctx, const Cursor& at);

}  // namespace db::block::blob
