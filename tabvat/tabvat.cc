#include "tabvat/tabvat.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "proto/runtime/wire.h"

namespace tabvat {
namespace {

namespace errors = base::errors;
namespace conn = base::conn;
using conn::IoResult;

constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr uint64_t kMaxCount = (uint64_t{1} << 61) - 1;
// The window read to decode an entry's length varint.
constexpr size_t kLenWindow = 10;

const Error& ErrWriterClosed() {
  static const Error* err = new Error(errors::New("writer is already closed"));
  return *err;
}

uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Decodes a varint from the start of p; false when p holds no complete one.
bool DecodeVarint(std::span<const uint8_t> p, uint64_t& out) {
  const uint8_t* q = p.data();
  return proto::runtime::ReadVarint(q, p.data() + p.size(), out) == proto::runtime::Status::kOk;
}

// Reads the whole of buf at off: success when the source filled it, even with an error;
// otherwise the source's error, or unexpected EOF when it gave none.
Error ReadFullAt(ReaderAt& rd, std::span<uint8_t> buf, uint64_t off) {
  IoResult res = rd.ReadAt(buf, static_cast<int64_t>(off));
  if (res.n == buf.size()) return nullptr;
  return res.err ? res.err : conn::ErrUnexpectedEof();
}

// Reads at off taking the source's error alone.
Error ReadAt(ReaderAt& rd, std::span<uint8_t> buf, uint64_t off) {
  return rd.ReadAt(buf, static_cast<int64_t>(off)).err;
}

bool KeyLess(const IndexEntry& a, const IndexEntry& b) {
  return std::lexicographical_compare(
      a.key.begin(), a.key.end(), b.key.begin(), b.key.end(),
      [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
}

int CompareKeys(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool HasPrefix(std::string_view key, std::string_view prefix) { return key.starts_with(prefix); }

// Writes data fully, advancing b; checks the running offset for overflow.
Error WriteCounted(conn::Writer& out, std::span<const uint8_t> data, uint64_t& b,
                   const char* overflow_msg) {
  IoResult res = out.Write(data);
  if (res.n > std::numeric_limits<uint64_t>::max() - b) {
    return errors::New(overflow_msg);
  }
  b += res.n;
  return res.err;
}

Error EntryTooLong(const IndexEntry& e, size_t size) {
  return errors::Errorf("index entry for a key of {} bytes would be {} bytes, more than {}",
                        e.key.size(), size, kMaxIndexEntrySize);
}

struct Layout {
  uint64_t count = 0;
  uint64_t indexes_pos = 0;
  uint64_t list_pos = 0;
};

// Reads the tail layout: the count word, the first position word and the first entry's length.
Result<Layout> ReadIndexLayout(ReaderAt& rd, uint64_t size) {
  if (size == 0) return Layout{};
  if (size < 8) return errors::Fail(errors::New("file size too small for index count"));
  if (size > kMaxInt64) return errors::Fail(errors::Errorf("file size {} overflows int64", size));
  uint8_t word[8];
  if (Error err = ReadFullAt(rd, word, size - 8)) return errors::Fail(err);
  uint64_t n = LoadLE64(word);
  if (n > kMaxCount) {
    return errors::Fail(
        errors::Errorf("index entry count {} too large, would overflow multiplication", n));
  }
  if (8 * n > size - 8) {
    return errors::Fail(errors::Errorf("index entry count {} too large for file size", n));
  }
  Layout l{.count = n, .indexes_pos = size - 8 - 8 * n};
  if (n == 0) {
    l.list_pos = l.indexes_pos;
    return l;
  }
  if (Error err = ReadFullAt(rd, word, l.indexes_pos)) return errors::Fail(err);
  uint64_t p0 = LoadLE64(word);
  if (p0 > kMaxInt64) {
    return errors::Fail(errors::Errorf("first index entry length position {} overflows int64", p0));
  }
  if (Error err = ReadFullAt(rd, word, p0)) return errors::Fail(err);
  uint64_t e0 = 0;
  if (!DecodeVarint(word, e0)) {
    return errors::Fail(errors::Errorf("invalid index entry size varint at {}", p0));
  }
  if (e0 > kMaxIndexEntrySize) {
    return errors::Fail(
        errors::Errorf("invalid index entry size at {}: {} > {}", p0, e0, kMaxIndexEntrySize));
  }
  if (e0 > p0) {
    return errors::Fail(
        errors::Errorf("invalid index entry size {} at {}: larger than its position", e0, p0));
  }
  l.list_pos = p0 - e0;
  return l;
}

// Positioned reads over an index tail held in memory, placed at file offset base.
class IndexTailReaderAt final : public ReaderAt {
 public:
  IndexTailReaderAt(uint64_t base, std::string data) : base_(base), data_(std::move(data)) {}

  IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    if (off < 0) return {0, errors::Errorf("negative read offset {}", off)};
    uint64_t o = static_cast<uint64_t>(off);
    if (o < base_ || o - base_ >= data_.size()) return {0, conn::Eof()};
    size_t avail = data_.size() - static_cast<size_t>(o - base_);
    size_t n = std::min(buf.size(), avail);
    std::memcpy(buf.data(), data_.data() + (o - base_), n);
    return {n, n < buf.size() ? conn::Eof() : nullptr};
  }

  uint64_t base() const { return base_; }

 private:
  uint64_t base_;
  std::string data_;
};

}  // namespace

IoResult BytesReaderAt::ReadAt(std::span<uint8_t> buf, int64_t off) {
  if (off < 0) return {0, errors::Errorf("negative read offset {}", off)};
  uint64_t o = static_cast<uint64_t>(off);
  if (o >= data_.size()) return {0, conn::Eof()};
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(o));
  if (n > 0) std::memcpy(buf.data(), data_.data() + o, n);
  return {n, n < buf.size() ? conn::Eof() : nullptr};
}

// ---- writer ----

Error TabvatWriter::WriteValue(std::string_view key, conn::Reader& source) {
  std::lock_guard lock(mtx_);
  if (fin_) return ErrWriterClosed();
  uint64_t pos = pos_.load(std::memory_order_relaxed);
  IndexEntry entry;
  entry.key = std::string(key);
  entry.offset = pos;
  // A key whose entry cannot fit even before its value is refused before anything is written.
  if (size_t sz = entry.SizeVT(); sz > kMaxIndexEntrySize) return EntryTooLong(entry, sz);
  if (!buf_) buf_ = std::make_unique<uint8_t[]>(kCopyBufferSize);

  uint64_t n = 0;
  Error copy_err;
  bool too_long = false;
  for (;;) {
    IoResult r = source.Read(std::span<uint8_t>(buf_.get(), kCopyBufferSize));
    if (r.n > 0) {
      // A value longer than a reader takes is refused; the copy stops at the limit.
      size_t take = r.n;
      if (take > kMaxValueSize - n) {
        too_long = true;
        take = static_cast<size_t>(kMaxValueSize - n);
      }
      if (take > 0) {
        IoResult w = out_.Write(std::span<const uint8_t>(buf_.get(), take));
        n += w.n;
        if (w.err) {
          copy_err = w.err;
          break;
        }
      }
      if (too_long) break;
    }
    if (r.err) {
      if (r.err != conn::Eof()) copy_err = r.err;
      break;
    }
  }
  // A reader opens no file of more than 2^63 - 1 bytes.
  if (n > kMaxInt64 - pos) {
    fin_ = true;
    return errors::Errorf("tabvat size overflowed int64 writing value for key {}", key);
  }
  pos_.store(pos + n, std::memory_order_relaxed);
  if (copy_err) fin_ = true;
  // Its bytes stay in the file unreferenced, like those of an entry that would be too long; the
  // writer goes on.
  if (too_long && !copy_err) {
    return errors::Errorf("value for a key of {} bytes is longer than {} bytes", key.size(),
                          kMaxValueSize);
  }
  entry.size = n;
  // The value's bytes stay in the file unreferenced when its entry would be too long to read
  // back; the writer goes on.
  if (size_t sz = entry.SizeVT(); sz > kMaxIndexEntrySize && !copy_err) {
    return EntryTooLong(entry, sz);
  }
  idx_.push_back(std::move(entry));
  return copy_err;
}

Error TabvatWriter::Close() {
  std::lock_guard lock(mtx_);
  if (fin_) return ErrWriterClosed();
  fin_ = true;
  std::vector<IndexEntry> entries = std::move(idx_);
  idx_.clear();
  uint64_t pos = pos_.load(std::memory_order_relaxed);
  IoResult res = WriteIndex(out_, std::move(entries), pos);
  pos_.store(pos + res.n, std::memory_order_relaxed);
  return res.err;
}

IoResult WriteIndex(conn::Writer& out, std::vector<IndexEntry> entries, uint64_t start) {
  std::stable_sort(entries.begin(), entries.end(), KeyLess);
  // Nothing is written when an entry could not be read back: one too long, one whose value is
  // longer than a reader takes or lies outside the values (which end where the index begins), or
  // an index that would make the file longer than a reader opens.
  uint64_t tail = 8 * (static_cast<uint64_t>(entries.size()) + 1);
  for (const IndexEntry& e : entries) {
    const size_t sz = e.SizeVT();
    if (sz > kMaxIndexEntrySize) return {0, EntryTooLong(e, sz)};
    if (e.size > kMaxValueSize) {
      return {0, errors::Errorf(
                     "index entry for a key of {} bytes has a value of {} bytes, more than {}",
                     e.key.size(), e.size, kMaxValueSize)};
    }
    if (e.offset > start || e.size > start - e.offset) {
      return {0, errors::Errorf(
                     "index entry for a key of {} bytes has its value at {} to {}, past the index "
                     "at {}",
                     e.key.size(), e.offset, e.offset + e.size, start)};
    }
    uint8_t len[kLenWindow];
    tail += sz + static_cast<uint64_t>(len + sizeof len -
                                       proto::runtime::PutVarint(len + sizeof len, sz));
  }
  if (start > kMaxInt64 || tail > kMaxInt64 - start) {
    return {0, errors::Errorf("index of {} bytes from {} ends past 2^63 - 1", tail, start)};
  }
  uint64_t b = start;
  auto done = [&](Error err) { return IoResult{static_cast<size_t>(b - start), std::move(err)}; };
  std::vector<uint64_t> positions;
  positions.reserve(entries.size());
  std::string scratch;
  for (size_t i = 0; i < entries.size(); i++) {
    const IndexEntry& e = entries[i];
    if (i > 0 && e.key == entries[i - 1].key) {
      return done(errors::New("duplicate key while writing"));
    }
    scratch = e.MarshalVT();
    if (Error err =
            WriteCounted(out, {reinterpret_cast<const uint8_t*>(scratch.data()), scratch.size()}, b,
                         "tabvat size overflowed uint64 writing index entry")) {
      return done(err);
    }
    positions.push_back(b);
    uint8_t len[kLenWindow];
    uint8_t* front = proto::runtime::PutVarint(len + sizeof len, scratch.size());
    if (Error err = WriteCounted(out, {front, len + sizeof len}, b,
                                 "tabvat size overflowed uint64 writing index entry size")) {
      return done(err);
    }
  }
  positions.push_back(entries.size());
  for (uint64_t p : positions) {
    uint8_t word[8];
    StoreLE64(word, p);
    if (Error err =
            WriteCounted(out, word, b, "tabvat size overflowed uint64 writing index position")) {
      return done(err);
    }
  }
  return done(nullptr);
}

// ---- reader ----

Result<TabvatReader> BuildReader(std::shared_ptr<ReaderAt> source, uint64_t size) {
  TabvatReader r;
  r.rd_ = std::move(source);
  if (size == 0) return r;
  Result<Layout> l = ReadIndexLayout(*r.rd_, size);
  if (!l) return errors::Fail(l.error());
  r.count_ = l->count;
  r.indexes_pos_ = l->indexes_pos;
  r.list_pos_ = l->list_pos;
  return r;
}

Result<uint64_t> IndexTailOffset(ReaderAt& source, uint64_t size) {
  Result<Layout> l = ReadIndexLayout(source, size);
  if (!l) return errors::Fail(l.error());
  return l->list_pos;
}

Result<IndexTail> ReadIndexTail(ReaderAt& source, uint64_t size) {
  Result<Layout> l = ReadIndexLayout(source, size);
  if (!l) return errors::Fail(l.error());
  if (size < l->list_pos) {
    return errors::Fail(
        errors::Errorf("index tail offset {} is beyond file size {}", l->list_pos, size));
  }
  IndexTail tail;
  tail.offset = l->list_pos;
  // The entries are bounded by the size checks of the layout: at most the file's own size.
  tail.data.resize(size - l->list_pos);
  if (!tail.data.empty()) {
    std::span<uint8_t> buf(reinterpret_cast<uint8_t*>(tail.data.data()), tail.data.size());
    if (Error err = ReadFullAt(source, buf, l->list_pos)) return errors::Fail(err);
  }
  return tail;
}

Result<TabvatReader> BuildReaderWithIndexTail(std::string tail, uint64_t size) {
  if (tail.size() > size) {
    return errors::Fail(
        errors::Errorf("index tail size {} is larger than file size {}", tail.size(), size));
  }
  uint64_t base = size - tail.size();
  auto src = std::make_shared<IndexTailReaderAt>(base, std::move(tail));
  Result<TabvatReader> r = BuildReader(src, size);
  if (!r) return r;
  if (r->list_pos_ != base) {
    return errors::Fail(errors::Errorf("index tail starts at {}, want {}", base, r->list_pos_));
  }
  return r;
}

Result<IndexEntry> TabvatReader::ReadIndexEntry(uint64_t i) const {
  if (i >= count_) {
    return errors::Fail(errors::Errorf("out-of-bounds read of index entry: {} > {}", i, count_));
  }
  uint8_t word[8];
  if (Error err = ReadAt(*rd_, word, indexes_pos_ + 8 * i)) return errors::Fail(err);
  uint64_t p = LoadLE64(word);
  if (p > kMaxInt64) {
    return errors::Fail(errors::Errorf("index entry size position {} overflows int64", p));
  }
  uint8_t window[kLenWindow];
  if (Error err = ReadAt(*rd_, window, p)) return errors::Fail(err);
  uint64_t e = 0;
  if (!DecodeVarint(window, e)) {
    return errors::Fail(errors::Errorf("invalid index entry size varint at {}", p));
  }
  if (e > kMaxIndexEntrySize) {
    return errors::Fail(
        errors::Errorf("invalid index entry size at {}: {} > {}", p, e, kMaxIndexEntrySize));
  }
  if (e > p) {
    return errors::Fail(
        errors::Errorf("invalid index entry size {} at {}: larger than its position", e, p));
  }
  uint8_t raw[kMaxIndexEntrySize];
  std::span<uint8_t> buf(raw, static_cast<size_t>(e));
  if (e > 0) {
    if (Error err = ReadAt(*rd_, buf, p - e)) return errors::Fail(err);
  }
  IndexEntry entry;
  if (Error err = entry.UnmarshalVT(
          std::string_view(reinterpret_cast<const char*>(raw), static_cast<size_t>(e)))) {
    return errors::Fail(errors::Errorf("invalid index entry at {}: {}", p - e, err.Message()));
  }
  if (entry.offset > p - e) {
    return errors::Fail(
        errors::Errorf("invalid index entry at {}: offset {} is greater than index entry pos",
                       p - e, entry.offset));
  }
  return entry;
}

SearchResult TabvatReader::SearchIndexEntryWithKey(std::string_view key) const {
  uint64_t lo = 0, hi = count_;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    Result<IndexEntry> e = ReadIndexEntry(mid);
    if (!e) return {std::nullopt, static_cast<int64_t>(mid), e.error()};
    int c = CompareKeys(e->key, key);
    if (c == 0) return {std::move(*e), static_cast<int64_t>(mid), nullptr};
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {std::nullopt, static_cast<int64_t>(lo), nullptr};
}

SearchResult TabvatReader::SearchIndexEntryWithPrefix(std::string_view prefix, bool last) const {
  if (prefix.empty()) {
    if (count_ == 0) return {std::nullopt, last ? -1 : 0, nullptr};
    uint64_t i = last ? count_ - 1 : 0;
    Result<IndexEntry> e = ReadIndexEntry(i);
    if (!e) return {std::nullopt, static_cast<int64_t>(i), e.error()};
    return {std::move(*e), static_cast<int64_t>(i), nullptr};
  }
  if (count_ == 0) return {std::nullopt, 0, nullptr};
  // Signed bounds: hi may step below zero.
  int64_t lo = 0, hi = static_cast<int64_t>(count_ - 1);
  SearchResult best{std::nullopt, -1, nullptr};
  while (lo <= hi) {
    int64_t mid = lo + (hi - lo) / 2;
    Result<IndexEntry> e = ReadIndexEntry(static_cast<uint64_t>(mid));
    if (!e) return {std::nullopt, mid, e.error()};
    if (HasPrefix(e->key, prefix)) {
      best.entry = std::move(*e);
      best.index = mid;
      if (last) {
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    } else if (CompareKeys(e->key, prefix) < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (best.entry) return best;
  return {std::nullopt, lo, nullptr};
}

Result<bool> TabvatReader::Exists(std::string_view key) const {
  SearchResult r = SearchIndexEntryWithKey(key);
  if (r.err) return errors::Fail(r.err);
  return r.entry.has_value();
}

ValuePosition TabvatReader::GetValuePositionWithEntry(const IndexEntry& entry,
                                                      int64_t index) const {
  auto fail = [](Error err) {
    ValuePosition p;
    p.err = std::move(err);
    return p;
  };
  uint64_t off = entry.offset, size = entry.size;
  if (off > kMaxInt64) return fail(errors::Errorf("value offset {} overflows int64", off));
  if (size > kMaxInt64) return fail(errors::Errorf("value size {} overflows int64", size));
  if (size > kMaxValueSize) {
    return fail(errors::Errorf("value size {} > max size {}", size, kMaxValueSize));
  }
  if (off + size > kMaxInt64) {
    return fail(errors::Errorf("value offset {} + size {} overflows int64", off, size));
  }
  if (off + size > indexes_pos_) {
    return fail(
        errors::Errorf("value end position {} is beyond index start {}", off + size, indexes_pos_));
  }
  ValuePosition p;
  p.offset = static_cast<int64_t>(off);
  p.size = static_cast<int64_t>(size);
  p.index = index;
  return p;
}

ValuePosition TabvatReader::GetValuePosition(std::string_view key) const {
  SearchResult s = SearchIndexEntryWithKey(key);
  if (!s.entry) {
    ValuePosition miss;
    miss.err = s.err;
    return miss;
  }
  ValuePosition p = GetValuePositionWithEntry(*s.entry, s.index);
  if (p.err) return p;
  p.entry = std::move(s.entry);
  p.index = s.index;
  return p;
}

GetResult TabvatReader::Get(std::string_view key) const {
  ValuePosition p = GetValuePosition(key);
  if (p.err || !p.entry) return {{}, false, p.err};
  Result<std::string> v = GetWithEntry(*p.entry, p.index);
  if (!v) return {{}, true, v.error()};
  return {std::move(*v), true, nullptr};
}

Result<std::string> TabvatReader::GetWithEntry(const IndexEntry& entry, int64_t index) const {
  ValuePosition p = GetValuePositionWithEntry(entry, index);
  if (p.err) return errors::Fail(p.err);
  std::string out(static_cast<size_t>(p.size), '\0');
  if (!out.empty()) {
    std::span<uint8_t> buf(reinterpret_cast<uint8_t*>(out.data()), out.size());
    if (Error err = ReadAt(*rd_, buf, static_cast<uint64_t>(p.offset))) return errors::Fail(err);
  }
  return out;
}

Result<int64_t> TabvatReader::GetValueSize(std::string_view key) const {
  ValuePosition p = GetValuePosition(key);
  if (p.err) return errors::Fail(p.err);
  return p.entry ? p.size : -1;
}

ReadToResult TabvatReader::ReadTo(std::string_view key, conn::Writer& dst) const {
  ValuePosition p = GetValuePosition(key);
  if (p.err || !p.entry) return {0, false, p.err};
  uint8_t chunk[kReadToChunkSize];
  size_t chunk_len = std::min<size_t>(kReadToChunkSize, static_cast<size_t>(p.size));
  int64_t written = 0;
  uint64_t off = static_cast<uint64_t>(p.offset);
  while (written < p.size) {
    size_t want = std::min<size_t>(chunk_len, static_cast<size_t>(p.size - written));
    IoResult r = rd_->ReadAt(std::span<uint8_t>(chunk, want), static_cast<int64_t>(off));
    if (r.err) return {0, true, r.err};
    IoResult w = dst.Write(std::span<const uint8_t>(chunk, r.n));
    if (w.err) return {0, true, w.err};
    written += static_cast<int64_t>(w.n);
    off += r.n;
  }
  return {written, true, nullptr};
}

Error TabvatReader::ScanPrefixEntries(std::string_view prefix, const EntryVisit& visit) const {
  SearchResult first = SearchIndexEntryWithPrefix(prefix, false);
  if (first.err) return first.err;
  if (!first.entry) return nullptr;
  if (Error err = visit(*first.entry, first.index)) return err;
  for (uint64_t i = static_cast<uint64_t>(first.index) + 1; i < count_; i++) {
    Result<IndexEntry> e = ReadIndexEntry(i);
    if (!e) return e.error();
    if (!HasPrefix(e->key, prefix)) return nullptr;
    if (Error err = visit(*e, static_cast<int64_t>(i))) return err;
  }
  return nullptr;
}

Error TabvatReader::ScanPrefixKeys(std::string_view prefix, const KeyVisit& visit) const {
  return ScanPrefixEntries(prefix, [&](const IndexEntry& e, int64_t) { return visit(e.key); });
}

Error TabvatReader::ScanPrefix(std::string_view prefix, const ValueVisit& visit) const {
  return ScanPrefixEntries(prefix, [&](const IndexEntry& e, int64_t index) -> Error {
    Result<std::string> v = GetWithEntry(e, index);
    if (!v) return v.error();
    return visit(e.key, *v);
  });
}

}  // namespace tabvat
