// The sorted key-value file: a write-once container mapping byte-string keys to byte-string
// values. Values come first, in the order written; a sorted index follows them, closed by a table
// of entry positions and the entry count in the last 8 bytes:
//
//   values | entry list (IndexEntry, then its length as a varint; ascending keys)
//          | positions (8-byte LE offset of each entry's length varint) | count (8-byte LE)
//
// TabvatWriter streams values in any key order and writes the index on Close. TabvatReader finds
// keys by bisection over the index through positioned reads alone: opening reads three words,
// every entry access three bounded reads, and nothing is cached, so a reader over a file of any
// size costs a few words of memory. The file may come from elsewhere (packs from peers): every
// length and offset read from it is checked against the file's size and the limits below before
// anything is allocated or read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn/conn.h"
#include "base/errors/errors.h"
#include "tabvat/tabvat.pb.h"

namespace tabvat {

using base::errors::Error;
using base::errors::Result;

// An encoded index entry is at most this long; the reader refuses longer ones and the writer
// refuses to write them.
inline constexpr uint64_t kMaxIndexEntrySize = 2048;
// The largest value the reader hands out; the writer refuses longer ones.
inline constexpr uint32_t kMaxValueSize = 1'000'000'000;
// The writer's copy buffer and the chunk size of ReadTo.
inline constexpr size_t kCopyBufferSize = 32768;
inline constexpr size_t kReadToChunkSize = 2048;

// A source of positioned reads (a file handle, a buffer in memory, a range fetcher). ReadAt fills
// buf from offset off and reports an error whenever it fills less than all of it (EOF at the
// end). It has no position of its own and serves concurrent calls.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::conn::IoResult ReadAt(std::span<uint8_t> buf, int64_t off) = 0;
};

// Positioned reads over bytes in memory; the bytes must outlive the source.
class BytesReaderAt final : public ReaderAt {
 public:
  explicit BytesReaderAt(std::string_view data) : data_(data) {}
  base::conn::IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override;

 private:
  std::string_view data_;
};

class TabvatWriter {
 public:
  // Writes to out, which stays the caller's: Close neither flushes nor closes it.
  explicit TabvatWriter(base::conn::Writer& out) : out_(out) {}

  // Copies one value from source to the output until the source ends (EOF) and records it under
  // key. Keys may come in any order; a repeated key fails at Close. A failing source or output
  // finishes the writer for good. A value longer than kMaxValueSize is refused once the copy
  // reaches that size: its bytes stay in the file unreferenced and the writer goes on.
  Error WriteValue(std::string_view key, base::conn::Reader& source);
  // Writes the index and finishes the writer.
  Error Close();
  // The bytes written so far; after a successful Close, the size of the file. Meant for a moment
  // when no write is in progress.
  uint64_t GetPos() const { return pos_.load(std::memory_order_relaxed); }

 private:
  base::conn::Writer& out_;
  std::mutex mtx_;
  std::unique_ptr<uint8_t[]> buf_;
  std::vector<IndexEntry> idx_;
  std::atomic<uint64_t> pos_{0};
  bool fin_ = false;
};

// Writes the index tail for entries (sorted here by key), its first byte landing at file offset
// start. Returns the bytes written, also on failure. Writes nothing when the reader would refuse
// an entry (too long, a value longer than kMaxValueSize or not wholly before start) or the file
// (ending past 2^63 - 1).
base::conn::IoResult WriteIndex(base::conn::Writer& out, std::vector<IndexEntry> entries,
                                uint64_t start);

// An entry found by a search, with its index: on a miss no entry and the insertion index.
struct SearchResult {
  std::optional<IndexEntry> entry;
  int64_t index = 0;
  Error err;
};

// Where a value lies; -1, -1 when it cannot be read or the key is missing.
struct ValuePosition {
  int64_t offset = -1;
  int64_t size = -1;
  std::optional<IndexEntry> entry;
  int64_t index = -1;
  Error err;
};

struct GetResult {
  std::string value;
  bool found = false;
  Error err;
};

struct ReadToResult {
  int64_t n = 0;
  bool found = false;
  Error err;
};

struct IndexTail {
  uint64_t offset = 0;  // where the tail begins in the file: the end of the values
  std::string data;     // the tail's bytes, to the end of the file
};

class TabvatReader {
 public:
  using EntryVisit = std::function<Error(const IndexEntry& entry, int64_t index)>;
  using KeyVisit = std::function<Error(std::string_view key)>;
  using ValueVisit = std::function<Error(std::string_view key, std::string_view value)>;

  // The number of entries.
  uint64_t Size() const { return count_; }

  Result<IndexEntry> ReadIndexEntry(uint64_t i) const;
  SearchResult SearchIndexEntryWithKey(std::string_view key) const;
  // The first (or, with last, the last) entry whose key begins with prefix.
  SearchResult SearchIndexEntryWithPrefix(std::string_view prefix, bool last) const;
  Result<bool> Exists(std::string_view key) const;

  ValuePosition GetValuePositionWithEntry(const IndexEntry& entry, int64_t index) const;
  ValuePosition GetValuePosition(std::string_view key) const;
  GetResult Get(std::string_view key) const;
  Result<std::string> GetWithEntry(const IndexEntry& entry, int64_t index) const;
  // The value's size, -1 for a missing key.
  Result<int64_t> GetValueSize(std::string_view key) const;
  // Streams the value to dst in chunks of at most kReadToChunkSize bytes.
  ReadToResult ReadTo(std::string_view key, base::conn::Writer& dst) const;

  // Visit the entries whose keys begin with prefix in ascending key order (every entry for an
  // empty prefix); an error from visit ends the scan and is returned.
  Error ScanPrefixEntries(std::string_view prefix, const EntryVisit& visit) const;
  Error ScanPrefixKeys(std::string_view prefix, const KeyVisit& visit) const;
  Error ScanPrefix(std::string_view prefix, const ValueVisit& visit) const;

 private:
  friend Result<TabvatReader> BuildReader(std::shared_ptr<ReaderAt> source, uint64_t size);
  friend Result<TabvatReader> BuildReaderWithIndexTail(std::string tail, uint64_t size);

  std::shared_ptr<ReaderAt> rd_;
  uint64_t count_ = 0;        // N
  uint64_t indexes_pos_ = 0;  // T: the position table
  uint64_t list_pos_ = 0;     // L: the first index entry, the end of the values
};

// Opens a file of the given size by reading its tail layout. The reader shares the source.
Result<TabvatReader> BuildReader(std::shared_ptr<ReaderAt> source, uint64_t size);
// The offset where the index tail begins.
Result<uint64_t> IndexTailOffset(ReaderAt& source, uint64_t size);
// The index tail's offset and bytes.
Result<IndexTail> ReadIndexTail(ReaderAt& source, uint64_t size);
// Opens a file of the given size whose index tail is held in memory, without touching the file:
// every index operation is answered from memory, and values read through it fail with EOF.
Result<TabvatReader> BuildReaderWithIndexTail(std::string tail, uint64_t size);

}  // namespace tabvat
