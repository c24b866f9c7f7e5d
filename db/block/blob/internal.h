// The parts of the blob package that its own files share.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "db/block/blob/blob.h"
#include "util/promise/promise.h"

namespace db::block::blob::internal {

void RecordMetric(const Context& ctx, const Metric& m);
ReadFn LimitReader(ReadFn r, uint64_t n);
ReadFn ConcatReaders(std::vector<ReadFn> rs);

// The index of the blob at a cursor (made when absent) and the cursor on it (part 4).
std::pair<ChunkIndexPtr, Cursor> IndexAt(const Cursor& blob_cursor, BlobBlock& blob);
// The cursor on an index's chunk list (part 1).
Cursor SetCursor(const Cursor& index_cursor);
// Adds a chunk without a reference and places its bytes as its data block (dirty).
void AppendChunk(const Cursor& set, const ChunkIndexPtr& idx, uint64_t size, uint64_t start,
                 std::string bytes);

struct Held {
  size_t i = 0;
  uint64_t size = 0;
  uint64_t start = 0;
  std::string data;
};

// Turns chunks into stored blocks and index entries, in chunk order. With a transaction that has
// a store the chunks are encoded (up to a window at once, in tasks of their own) and put straight
// into the store; otherwise their bytes are placed in the block graph and written at commit.
class ChunkAppender {
 public:
  ChunkAppender(const Context& ctx, ChunkIndexPtr idx, Cursor set_cursor);
  ~ChunkAppender();
  void SetHoldLast(bool hold) { hold_last_ = hold; }
  Error Append(size_t i, uint64_t size, uint64_t start, std::span<const uint8_t> data);
  Error Flush();
  std::optional<Held> TakeHeld() { return std::exchange(held_, std::nullopt); }
  // Stores the held last chunk of a re-cut, keeping old chunks that line up.
  Error AppendTail(const std::vector<ChunkPtr>& old_tail, const Held& held);

 private:
  struct Pending {
    size_t i = 0;
    uint64_t size = 0;
    uint64_t start = 0;
    std::shared_ptr<util::promise::Promise<std::string>> promise =
        util::promise::NewPromise<std::string>();
  };
  Error appendNow(size_t i, uint64_t size, uint64_t start, std::span<const uint8_t> data);
  Result<std::string> encode(std::string_view bytes) const;
  Error put(Pending& p);

  Context ctx_;
  ChunkIndexPtr idx_;
  Cursor set_;
  TxPtr tx_;
  int window_ = 1;
  std::deque<std::shared_ptr<Pending>> pending_;
  bool hold_last_ = false;
  std::optional<Held> held_;
};

struct BuiltIndex {
  uint64_t end = 0;
  std::optional<Held> held;
};

Result<BuiltIndex> BuildChunkIndex(const Context& ctx, const ReadFn& reader,
                                   const ChunkIndexPtr& idx, const Cursor& index_cursor,
                                   const ChunkerArgs* args, bool hold_last);
Result<uint64_t> BuildRabin(const Context& ctx, const ReadFn& reader, ChunkerArgs& args,
                            const ChunkIndexPtr& idx, ChunkAppender& app, uint64_t offset);

// The bytes of a chunk: the data block held under its cursor, else fetched (kept in the graph
// with keep).
Result<std::string> FetchChunkData(const Context& ctx, const ChunkBlock& chunk,
                                   const Cursor& chunk_cursor, bool keep);
// The position of the chunk holding offset o, hinted; ErrEOF past the last chunk.
Result<size_t> FindChunk(const ChunkIndexBlock& idx, uint64_t o, int64_t hint);

}  // namespace db::block::blob::internal
