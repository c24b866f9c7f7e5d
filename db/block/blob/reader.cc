// Reading blobs as streams: a position, a per-reader cache of chunk bytes and a read-ahead that
// fetches the next chunks of a large sequential read in parallel.
#include <algorithm>
#include <cstring>
#include <list>
#include <map>

#include "db/block/blob/blob.h"
#include "db/block/blob/internal.h"
#include "db/block/readahead.h"
#include "util/conc/conc.h"
#include "util/promise/promise.h"

namespace db::block::blob {

using base::errors::Fail;

namespace {

constexpr size_t kReadAheadChunks = 8;
constexpr uint64_t kReadAheadBytes = 4194304;
constexpr size_t kReadAheadMinRead = 32768;

}  // namespace

namespace internal {

Result<std::string> FetchChunkData(const Context& ctx, const ChunkBlock& chunk,
                                   const Cursor& chunk_cursor, bool keep) {
  std::string bytes;
  Cursor existing = chunk_cursor.GetExistingRef(1);
  if (existing) {
    auto [obj, sub] = existing.GetBlock();
    if (auto* bs = dynamic_cast<ByteSliceBlock*>(obj.get()); bs && !bs->data.empty()) {
      bytes = bs->data;
    }
  }
  if (bytes.empty()) {
    RefPtr ref =
        chunk.rec.data_ref ? std::make_shared<BlockRef>(chunk.rec.data_ref->CloneVT()) : nullptr;
    Cursor dc = existing ? existing : chunk_cursor.FollowRef(1, ref);
    auto obj = dc.Unmarshal(ctx, NewByteSliceBlock());
    if (!obj) {
      if (!existing && !keep) chunk_cursor.ClearRef(1);
      if (base::errors::Is(obj.error(), ErrNotFound)) {
        return Fail(base::errors::Errorf("chunk data block not found: <{:?}>",
                                         MarshalString(chunk.rec.data_ref.get())));
      }
      return Fail(obj.error());
    }
    auto* bs = dynamic_cast<ByteSliceBlock*>(obj->get());
    if (!bs) return Fail(ErrUnexpectedType);
    bytes = bs->data;
    if (!existing && !keep) chunk_cursor.ClearRef(1);
  }
  if (chunk.rec.size > kMaxSize) return Fail(base::errors::New("chunk size exceeds maximum"));
  if (bytes.size() != chunk.rec.size) {
    return Fail(base::errors::Errorf("expected chunk {} data len {} but got {}",
                                     MarshalString(chunk.rec.data_ref.get()), chunk.rec.size,
                                     bytes.size()));
  }
  return bytes;
}

Result<size_t> FindChunk(const ChunkIndexBlock& idx, uint64_t o, int64_t hint) {
  size_t n = idx.chunks.size();
  Error recorded;
  auto end = [&](size_t i) -> uint64_t {
    const auto& c = idx.chunks[i];
    if (!c) {
      recorded = ErrUnexpectedType;
      return kMaxSize;
    }
    if (c->rec.start > kMaxSize || c->rec.size > kMaxSize - c->rec.start) {
      recorded = base::errors::New("chunk bounds exceed maximum");
      return kMaxSize;
    }
    return c->rec.start + c->rec.size;
  };
  size_t i;
  if (hint >= 0 && static_cast<size_t>(hint) < n && o < end(static_cast<size_t>(hint)) &&
      (hint == 0 || o >= end(static_cast<size_t>(hint) - 1))) {
    i = static_cast<size_t>(hint);
  } else {
    size_t lo = 0, hi = n;
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (o < end(mid)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    i = lo;
  }
  if (recorded) return Fail(recorded);
  if (i == n) return Fail(ErrEOF);
  if (o < idx.chunks[i]->rec.start)
    return Fail(base::errors::New("chunk index does not cover offset"));
  return i;
}

}  // namespace internal

// --- read-ahead -----------------------------------------------------------------------------

namespace {

using BytesPromise = util::promise::Promise<std::string>;

class ReadAhead {
 public:
  ReadAhead(const Context& parent, ChunkIndexPtr idx, Cursor set)
      : idx_(std::move(idx)), set_(std::move(set)), queue_(static_cast<int>(kReadAheadChunks)) {
    std::tie(ctx_, cancel_) = base::context::WithCancel(parent);
  }
  ~ReadAhead() { Close(); }

  // The bytes of chunk s, with the chunks after it fetched meanwhile.
  Result<std::string> Read(size_t s) {
    pending_.erase(pending_.begin(), pending_.lower_bound(s));
    uint64_t budget = 0;
    for (size_t i = s; i < s + kReadAheadChunks && i < idx_->chunks.size(); i++) {
      ChunkPtr c = idx_->chunks[i];
      if (!c) {
        if (i == s) return Fail(ErrUnexpectedType);
        break;
      }
      if (i > s && (c->rec.size > kReadAheadBytes || budget + c->rec.size > kReadAheadBytes)) break;
      budget += c->rec.size;
      if (pending_.count(i)) continue;
      auto p = util::promise::NewPromise<std::string>();
      pending_[i] = p;
      Cursor cc = set_.FollowSubBlock(static_cast<uint32_t>(i));
      // Tell the store how much is expected after this chunk, so remote stores read larger
      // ranges.
      uint64_t blob_end = idx_->GetEnd();
      uint64_t after = blob_end > c->rec.start ? blob_end - c->rec.start : 0;
      Context fetch_ctx =
          WithReadAhead(ctx_, static_cast<int64_t>(std::min(after, kReadAheadBytes)));
      queue_.Enqueue([ctx = fetch_ctx, c, cc, p] {
        auto data = internal::FetchChunkData(ctx, *c, cc, false);
        if (data) {
          p->SetResult(std::move(*data), nullptr);
        } else {
          p->SetResult(std::string(), data.error());
        }
      });
    }
    auto [data, err] = pending_[s]->Await(ctx_);
    if (err) return Fail(err);
    return data;
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    cancel_();
    (void)queue_.WaitIdle(base::context::Background());
    pending_.clear();
  }

 private:
  Context ctx_;
  base::context::CancelFunc cancel_;
  ChunkIndexPtr idx_;
  Cursor set_;
  util::conc::ConcurrentQueue queue_;
  std::map<size_t, std::shared_ptr<BytesPromise>> pending_;
  bool closed_ = false;
};

}  // namespace

struct Reader::Impl {
  Context ctx;
  base::context::CancelFunc cancel;
  Cursor bcs;
  BlobPtr root;
  int64_t idx = 0;
  int64_t chunk_idx = 0;
  ChunkIndexPtr index;
  Cursor set;
  // The chunk cache, least recently used first.
  size_t limit = 0;
  size_t size = 0;
  std::list<std::pair<size_t, std::string>> entries;
  std::unique_ptr<ReadAhead> ahead;

  Result<std::string> Fetch(size_t i) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == i) {
        entries.splice(entries.end(), entries, it);
        return entries.back().second;
      }
    }
    ChunkPtr c = index->chunks[i];
    if (!c) return Fail(ErrUnexpectedType);
    while (!entries.empty() && limit < size + c->rec.size) {
      size -= entries.front().second.size();
      entries.pop_front();
    }
    Result<std::string> data =
        ahead ? ahead->Read(i)
              : internal::FetchChunkData(ctx, *c, set.FollowSubBlock(static_cast<uint32_t>(i)),
                                         false);
    if (!data) return data;
    entries.emplace_back(i, *data);
    size += data->size();
    return data;
  }

  // Reads from the chunk holding the position; ErrEOF past the last chunk.
  std::pair<size_t, Error> ReadChunks(std::span<uint8_t> p) {
    auto i = internal::FindChunk(*index, static_cast<uint64_t>(idx), chunk_idx);
    if (!i) return {0, i.error()};
    if (!set) return {0, ErrEOF};
    auto data = Fetch(*i);
    if (!data) return {0, data.error()};
    const ChunkBlock& c = *index->chunks[*i];
    uint64_t rel = static_cast<uint64_t>(idx) - c.rec.start;
    uint64_t end = std::min<uint64_t>(c.rec.size, rel + p.size());
    std::memcpy(p.data(), data->data() + rel, static_cast<size_t>(end - rel));
    chunk_idx = static_cast<int64_t>(*i);
    return {static_cast<size_t>(end - rel), nullptr};
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::~Reader() { Close(); }

Result<BlobPtr> LoadBlob(const Context& ctx, const Cursor& at) {
  auto [held, sub] = at.GetBlock();
  if (held) {
    auto b = std::dynamic_pointer_cast<BlobBlock>(held);
    if (!b) return Fail(ErrUnexpectedType);
    return b;
  }
  if (sub) return Fail(ErrUnexpectedType);
  if (!at.GetRef()) {
    auto b = std::make_shared<BlobBlock>();
    if (at) at.SetBlock(b, false);
    return b;
  }
  auto obj = at.Unmarshal(ctx, NewBlobBlock());
  if (!obj) return Fail(obj.error());
  auto b = std::dynamic_pointer_cast<BlobBlock>(*obj);
  if (!b) return Fail(ErrUnexpectedType);
  return b;
}

Result<std::unique_ptr<Reader>> NewReader(const Context& ctx, const Cursor& at) {
  auto root = LoadBlob(ctx, at);
  if (!root) return Fail(root.error());
  auto impl = std::make_unique<Reader::Impl>();
  std::tie(impl->ctx, impl->cancel) = base::context::WithCancel(ctx);
  impl->bcs = at;
  impl->root = *root;
  if (impl->root->rec.blob_type == BlobType_CHUNKED && impl->root->index) {
    Cursor ic = at.FollowSubBlock(4);
    auto [obj, sub] = ic.GetBlock();
    if (auto held = std::dynamic_pointer_cast<ChunkIndexBlock>(obj)) impl->root->index = held;
    impl->index = impl->root->index;
    impl->set = internal::SetCursor(ic);
  }
  return std::unique_ptr<Reader>(new Reader(std::move(impl)));
}

std::pair<size_t, Error> Reader::Read(std::span<uint8_t> p) {
  Impl& s = *impl_;
  const Blob& r = s.root->rec;
  uint64_t t = r.total_size;
  if (t > kMaxSize) return {0, ErrTotalSizeExceedsMaximum};
  if (s.idx < 0 || static_cast<uint64_t>(s.idx) >= t || p.empty()) return {0, ErrEOF};
  size_t n = static_cast<size_t>(std::min<uint64_t>(t - static_cast<uint64_t>(s.idx), p.size()));
  switch (r.blob_type) {
    case BlobType_RAW: {
      if (static_cast<uint64_t>(s.idx) < r.raw_data.size()) {
        n = std::min(n, r.raw_data.size() - static_cast<size_t>(s.idx));
        std::memcpy(p.data(), r.raw_data.data() + s.idx, n);
      } else {
        std::memset(p.data(), 0, n);
      }
      s.idx += static_cast<int64_t>(n);
      return {n, nullptr};
    }
    case BlobType_CHUNKED: {
      if (!s.index) {
        // No index: nothing is stored, so the stream reads as zeros.
        std::memset(p.data(), 0, n);
        s.idx += static_cast<int64_t>(n);
        return {n, nullptr};
      }
      if (!s.ahead && n > kReadAheadMinRead - 1 && s.index->chunks.size() > 1 && s.set) {
        s.ahead = std::make_unique<ReadAhead>(s.ctx, s.index, s.set);
      }
      auto [got, err] = s.ReadChunks(p.first(n));
      if (err == ErrEOF) {
        std::memset(p.data(), 0, n);
        s.idx += static_cast<int64_t>(n);
        return {n, nullptr};
      }
      if (err) return {0, err};
      s.idx += static_cast<int64_t>(got);
      return {got, nullptr};
    }
    default:
      return {0, base::errors::Errorf("unhandled blob type: {}", String(r.blob_type))};
  }
}

Result<int64_t> Reader::Seek(int64_t offset, int whence) {
  Impl& s = *impl_;
  uint64_t t = s.root->rec.total_size;
  if (t > kMaxSize) return Fail(ErrTotalSizeExceedsMaximum);
  int64_t from = whence == 1 ? s.idx : whence == 2 ? static_cast<int64_t>(t) : 0;
  int64_t o = 0;
  // Both bases are at least 0, so only a positive offset can leave the range.
  if (__builtin_add_overflow(from, offset, &o)) return Fail(ErrSeekOverflow);
  if (o < 0) return Fail(base::errors::New("seek to before start of blob"));
  if (o != s.idx && s.ahead) {
    s.ahead->Close();
    s.ahead.reset();
  }
  s.idx = o;
  return o;
}

void Reader::Close() {
  if (!impl_) return;
  impl_->cancel();
  if (impl_->ahead) {
    impl_->ahead->Close();
    impl_->ahead.reset();
  }
  impl_->entries.clear();
  impl_->size = 0;
  impl_->limit = 0;
}

void Reader::SetChunkCacheLimit(size_t bytes) { impl_->limit = bytes; }

// --- whole streams --------------------------------------------------------------------------

Error ValidateFull(const Context& ctx, const BlobBlock* b, const Cursor* at) {
  Blob empty;
  const Blob& r = b ? b->rec : empty;
  if (Error err = Validate(r.blob_type)) return err;
  if (r.total_size > kMaxSize) return ErrTotalSizeExceedsMaximum;
  if (r.total_size == 0) {
    if (r.blob_type == BlobType_RAW) return nullptr;
    return base::errors::New("empty blobs must be of raw type");
  }
  if (r.blob_type == BlobType_RAW) {
    if (r.raw_data.size() == r.total_size) return nullptr;
    return base::errors::Errorf("raw blob size mismatch: {} != actual {}", r.raw_data.size(),
                                r.total_size);
  }
  if (!r.raw_data.empty()) {
    return base::errors::New("non-raw blob type: raw data field should be empty");
  }
  if (at == nullptr || !*at) return nullptr;
  auto reader = NewReader(ctx, *at);
  if (!reader) return reader.error();
  std::vector<uint8_t> buf(4096);
  uint64_t n = 0;
  Error out;
  while (n < r.total_size) {
    auto [got, err] = (*reader)->Read(buf);
    if (err && err != ErrEOF) {
      out = err;
      break;
    }
    if (got == 0) {
      out = base::errors::Errorf("blob: eof before end of blob: {} < expected {}", n, r.total_size);
      break;
    }
    n += got;
    if (n > r.total_size) {
      out = base::errors::Errorf("blob: read past expected end: {} > expected {}", n, r.total_size);
      break;
    }
  }
  (*reader)->Close();
  return out;
}

Error FetchToBuffer(const Context& ctx, const Cursor& at, std::string& buf, uint64_t limit) {
  if (limit == 0) limit = kDefaultFetchLimit;
  BlobPtr b;
  if (at) {
    auto got = LoadBlob(ctx, at);
    if (!got) return got.error();
    b = *got;
  } else {
    b = std::make_shared<BlobBlock>();
  }
  const Blob& r = b->rec;
  if (Error err = Validate(r.blob_type)) return err;
  if (r.total_size == 0) return nullptr;
  if (r.total_size > kMaxSize) return ErrTotalSizeExceedsMaximum;
  if (r.total_size > limit) {
    return base::errors::Wrapf(ErrFetchLimit, "{} bytes, limit {}", r.total_size, limit);
  }
  if (r.blob_type == BlobType_RAW) {
    if (r.raw_data.size() != r.total_size) {
      return base::errors::Errorf("raw blob size mismatch: {} != actual {}", r.raw_data.size(),
                                  r.total_size);
    }
    buf.append(r.raw_data);
    return nullptr;
  }
  // The chunks must cover the declared size: a small record could otherwise claim up to the
  // limit in zeros that nothing stores.
  const ChunkPtr last = b->index && !b->index->chunks.empty() ? b->index->chunks.back() : nullptr;
  const uint64_t start = last ? last->rec.start : 0, size = last ? last->rec.size : 0;
  if (start > kMaxSize || size > kMaxSize - start || start + size < r.total_size) {
    return base::errors::Wrapf(ErrSizeNotBacked, "size {}, chunks end at {}", r.total_size,
                               start + size);
  }
  auto reader = NewReader(ctx, at);
  if (!reader) return reader.error();
  std::vector<uint8_t> chunk(65536);
  Error out;
  for (;;) {
    auto [got, err] = (*reader)->Read(chunk);
    buf.append(reinterpret_cast<const char*>(chunk.data()), got);
    if (err == ErrEOF) break;
    if (err) {
      out = err;
      break;
    }
  }
  (*reader)->Close();
  return out;
}

Result<std::string> FetchToBytes(const Context& ctx, const Cursor& at, uint64_t limit) {
  std::string buf;
  if (Error err = FetchToBuffer(ctx, at, buf, limit)) return Fail(err);
  return buf;
}

}  // namespace db::block::blob
