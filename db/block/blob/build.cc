// Building chunked blobs: the chunker over the stream and the appender that stores each chunk.
#include <algorithm>
#include <cstring>
#include <thread>

#include "base/task/task.h"
#include "db/block/blob/blob.h"
#include "db/block/blob/internal.h"
#include "db/cdc/jc/jc.h"
#include "util/promise/promise.h"

namespace db::block::blob {

using base::errors::Fail;

namespace {

constinit const base::context::Key<std::shared_ptr<MetricsRecorder>> kMetricsKey("blob-metrics");

}  // namespace

Context WithMetricsRecorder(const Context& ctx, std::shared_ptr<MetricsRecorder> rec) {
  return base::context::WithValue(ctx, kMetricsKey, std::move(rec));
}

namespace internal {

void RecordMetric(const Context& ctx, const Metric& m) {
  auto* rec = ctx.Value(kMetricsKey);
  if (rec && *rec) (*rec)->RecordBlobMetric(m);
}

ReadFn LimitReader(ReadFn r, uint64_t n) {
  auto left = std::make_shared<uint64_t>(n);
  return [r = std::move(r), left](std::span<uint8_t> buf) -> std::pair<size_t, Error> {
    if (*left == 0) return {0, ErrEOF};
    if (buf.size() > *left) buf = buf.first(static_cast<size_t>(*left));
    auto [got, err] = r(buf);
    *left -= got;
    if (!err && *left == 0) err = ErrEOF;
    return {got, err};
  };
}

ReadFn ConcatReaders(std::vector<ReadFn> rs) {
  auto state = std::make_shared<std::pair<std::vector<ReadFn>, size_t>>(std::move(rs), 0);
  return [state](std::span<uint8_t> buf) -> std::pair<size_t, Error> {
    auto& [list, i] = *state;
    while (i < list.size()) {
      auto [n, err] = list[i](buf);
      if (err == ErrEOF) {
        i++;
        if (n > 0) return {n, i == list.size() ? ErrEOF : nullptr};
        continue;
      }
      return {n, err};
    }
    return {0, ErrEOF};
  };
}

// --- the appender ---------------------------------------------------------------------------

ChunkAppender::ChunkAppender(const Context& ctx, ChunkIndexPtr idx, Cursor set_cursor)
    : ctx_(ctx), idx_(std::move(idx)), set_(std::move(set_cursor)) {
  const TxPtr& tx = set_.GetTransaction();
  if (tx && tx->GetStoreOps()) {
    tx_ = tx;
    unsigned n = std::thread::hardware_concurrency();
    window_ = static_cast<int>(std::clamp(n, 1u, 8u));
  }
}

ChunkAppender::~ChunkAppender() = default;

Error ChunkAppender::Append(size_t i, uint64_t size, uint64_t start,
                            std::span<const uint8_t> data) {
  if (hold_last_) {
    std::optional<Held> prev = std::move(held_);
    held_ =
        Held{i, size, start, std::string(reinterpret_cast<const char*>(data.data()), data.size())};
    if (!prev) return nullptr;
    return appendNow(prev->i, prev->size, prev->start,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(prev->data.data()),
                                              prev->data.size()));
  }
  return appendNow(i, size, start, data);
}

Error ChunkAppender::appendNow(size_t i, uint64_t size, uint64_t start,
                               std::span<const uint8_t> data) {
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (tx_) {
    auto p = std::make_shared<Pending>();
    p->i = i;
    p->size = size;
    p->start = start;
    if (window_ <= 1) {
      auto enc = encode(bytes);
      if (!enc) return enc.error();
      p->promise->SetResult(std::move(*enc), nullptr);
      return put(*p);
    }
    auto xfrm = tx_->GetTransformer();
    base::task::Start([p, copy = std::string(bytes), xfrm]() mutable {
      if (!xfrm) {
        p->promise->SetResult(std::move(copy), nullptr);
        return;
      }
      auto enc = xfrm->EncodeBlock(copy);
      if (!enc) {
        p->promise->SetResult(std::string(), enc.error());
      } else {
        p->promise->SetResult(std::move(*enc), nullptr);
      }
    });
    pending_.push_back(std::move(p));
    if (static_cast<int>(pending_.size()) < window_) return nullptr;
    auto oldest = std::move(pending_.front());
    pending_.pop_front();
    return put(*oldest);
  }
  if (!set_)
    return base::errors::New("chunk data needs a cursor: build the blob at a non-nil cursor");
  RecordMetric(ctx_, Metric{.Stage = "chunk-fallback-copy",
                            .ChunkBytes = static_cast<int>(bytes.size()),
                            .ChunkIndex = static_cast<int>(i)});
  AppendChunk(set_, idx_, size, start, std::string(bytes));
  return nullptr;
}

Result<std::string> ChunkAppender::encode(std::string_view bytes) const {
  const auto& xfrm = tx_->GetTransformer();
  if (!xfrm) return std::string(bytes);
  return xfrm->EncodeBlock(bytes);
}

Error ChunkAppender::put(Pending& p) {
  auto [data, err] = p.promise->Await(base::context::Background());
  if (err) return err;
  PutOpts opts = tx_->GetPutOpts().CloneVT();
  opts.force_block_ref = nullptr;
  opts.refs.clear();
  opts.refs_known = true;
  auto store = tx_->GetStoreOps();
  if (!store) return ErrNoStore;
  auto res = store->PutBlock(ctx_, data, &opts);
  if (!res) return res.error();
  RecordMetric(ctx_, Metric{.Stage = "chunk-direct-put",
                            .ChunkBytes = static_cast<int>(p.size),
                            .ChunkIndex = static_cast<int>(p.i),
                            .DirectPut = true});
  auto c = std::make_shared<ChunkBlock>();
  c->rec.data_ref = res->ref;
  c->rec.size = p.size;
  c->rec.start = p.start;
  idx_->chunks.push_back(std::move(c));
  return nullptr;
}

Error ChunkAppender::Flush() {
  while (!pending_.empty()) {
    auto oldest = std::move(pending_.front());
    pending_.pop_front();
    if (Error err = put(*oldest)) {
      pending_.clear();
      return err;
    }
  }
  return nullptr;
}

void AppendChunk(const Cursor& set, const ChunkIndexPtr& idx, uint64_t size, uint64_t start,
                 std::string bytes) {
  auto c = std::make_shared<ChunkBlock>();
  c->rec.size = size;
  c->rec.start = start;
  size_t i = idx->chunks.size();
  idx->chunks.push_back(c);
  Cursor data = set.FollowSubBlock(static_cast<uint32_t>(i)).FollowRef(1, nullptr);
  data.SetBlock(std::make_shared<ByteSliceBlock>(std::move(bytes)), true);
}

std::pair<ChunkIndexPtr, Cursor> IndexAt(const Cursor& blob_cursor, BlobBlock& blob) {
  Cursor ic = blob_cursor.FollowSubBlock(4);
  if (!blob.index) blob.index = std::make_shared<ChunkIndexBlock>();
  if (ic) {
    auto [obj, sub] = ic.GetBlock();
    auto held = std::dynamic_pointer_cast<ChunkIndexBlock>(obj);
    if (held) blob.index = held;
  }
  return {blob.index, ic};
}

Cursor SetCursor(const Cursor& index_cursor) { return index_cursor.FollowSubBlock(1); }

// --- building an index ----------------------------------------------------------------------

Result<BuiltIndex> BuildChunkIndex(const Context& ctx, const ReadFn& reader,
                                   const ChunkIndexPtr& idx, const Cursor& index_cursor,
                                   const ChunkerArgs* args, bool hold_last) {
  if (!idx->rec.chunker_args) idx->rec.chunker_args.emplace();
  ChunkerArgs& ca = *idx->rec.chunker_args;
  ApplyArgs(&ca, args);
  uint64_t existing_end = idx->GetEnd();
  ChunkAppender app(ctx, idx, SetCursor(index_cursor));
  app.SetHoldLast(hold_last);
  uint64_t offset = existing_end;
  switch (ca.chunker_type) {
    case ChunkerType_DEFAULT:
    case ChunkerType_JC: {
      ca.chunker_type = ChunkerType_JC;
      const JcArgs& ja = ca.GetJcArgs();
      uint64_t min = ja.chunking_min_size ? ja.chunking_min_size : kDefaultJcMinSize;
      uint64_t target = ja.chunking_target_size ? ja.chunking_target_size : kDefaultJcTargetSize;
      uint64_t max = ja.chunking_max_size ? ja.chunking_max_size : kDefaultJcMaxSize;
      auto ch = db::cdc::jc::NewChunkerWithOptions(
          reader, static_cast<int64_t>(std::min<uint64_t>(min, INT64_MAX)),
          static_cast<int64_t>(std::min<uint64_t>(max, INT64_MAX)),
          static_cast<int64_t>(std::min<uint64_t>(target, INT64_MAX)), ja.key);
      if (!ch) return Fail(ch.error());
      std::vector<uint8_t> buf(static_cast<size_t>(max));
      size_t i = idx->chunks.size();
      struct ResetOnExit {
        db::cdc::jc::Chunker* c;
        ~ResetOnExit() { c->Reset(); }
      } reset{ch->get()};
      for (;;) {
        auto c = (*ch)->Next(buf);
        if (!c) {
          if (c.error() == ErrEOF) break;
          return Fail(c.error());
        }
        if (Error err = app.Append(i, c->data.size(), offset, c->data)) return Fail(err);
        offset += c->data.size();
        i++;
        if (ctx.Err()) return Fail(base::context::Canceled());
      }
      break;
    }
    case ChunkerType_RABIN: {
      ca.chunker_type = ChunkerType_RABIN;
      auto end = BuildRabin(ctx, reader, ca, idx, app, offset);
      if (!end) return Fail(end.error());
      offset = *end;
      break;
    }
    default:
      return Fail(
          base::errors::Wrap(base::errors::New("unknown chunker type"), String(ca.chunker_type)));
  }
  if (Error err = app.Flush()) return Fail(err);
  BuiltIndex out;
  out.held = app.TakeHeld();
  if (out.held) {
    idx->rec.tail_start = out.held->start;
  } else if (!idx->chunks.empty() && idx->chunks.back()) {
    idx->rec.tail_start = idx->chunks.back()->rec.start;
  } else {
    idx->rec.tail_start = 0;
  }
  if (index_cursor) index_cursor.SetBlock(idx, true);
  out.end = offset;
  return out;
}

}  // namespace internal

// --- arguments ------------------------------------------------------------------------------

void ApplyArgs(JcArgs* dst, const JcArgs* src) {
  if (!dst || !src) return;
  if (!src->key.empty()) dst->key = src->key;
  if (src->chunking_min_size) dst->chunking_min_size = src->chunking_min_size;
  if (src->chunking_target_size) dst->chunking_target_size = src->chunking_target_size;
  if (src->chunking_max_size) dst->chunking_max_size = src->chunking_max_size;
}

void ApplyArgs(RabinArgs* dst, const RabinArgs* src) {
  if (!dst || !src) return;
  if (src->pol) dst->pol = src->pol;
  if (src->chunking_min_size) dst->chunking_min_size = src->chunking_min_size;
  if (src->chunking_max_size) dst->chunking_max_size = src->chunking_max_size;
}

void ApplyArgs(ChunkerArgs* dst, const ChunkerArgs* src) {
  if (!dst || !src) return;
  if (src->chunker_type != ChunkerType_DEFAULT && src->chunker_type != dst->chunker_type) {
    if (dst->chunker_type != ChunkerType_DEFAULT) *dst = ChunkerArgs();
    dst->chunker_type = src->chunker_type;
  }
  switch (dst->chunker_type) {
    case ChunkerType_DEFAULT:
    case ChunkerType_JC:
      ApplyArgs(&dst->jc_args.get_or_create(), src->jc_args.get());
      break;
    case ChunkerType_RABIN:
      ApplyArgs(&dst->rabin_args.get_or_create(), src->rabin_args.get());
      break;
    default:
      break;
  }
}

uint64_t GetMaxChunkSize(const ChunkerArgs* args) {
  const ChunkerArgs& a = proto::runtime::OrDefault(args);
  uint64_t out = 0;
  if (a.chunker_type == ChunkerType_RABIN) {
    const RabinArgs& r = a.GetRabinArgs();
    out = r.chunking_max_size;
    if (out != 0 && out <= r.chunking_min_size) out = r.chunking_min_size + 1;
  } else {
    out = a.GetJcArgs().chunking_max_size;
  }
  return out == 0 ? kDefaultJcMaxSize : out;
}

// --- readers --------------------------------------------------------------------------------

ReadFn BytesReader(std::string_view data) {
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](std::span<uint8_t> buf) -> std::pair<size_t, Error> {
    size_t n = std::min(buf.size(), data.size() - *pos);
    if (n > 0) std::memcpy(buf.data(), data.data() + *pos, n);
    *pos += n;
    return {n, *pos == data.size() ? ErrEOF : nullptr};
  };
}

ReadFn ZeroReader() {
  return [](std::span<uint8_t> buf) -> std::pair<size_t, Error> {
    std::fill(buf.begin(), buf.end(), 0);
    return {buf.size(), nullptr};
  };
}

Error ReadFull(const ReadFn& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = r(buf.subspan(got));
    got += n;
    if (err) {
      if (err == ErrEOF) {
        if (got == buf.size()) return nullptr;
        return got == 0 ? ErrEOF : base::errors::New("unexpected EOF");
      }
      return err;
    }
    if (n == 0 && got < buf.size()) {
      // A reader that gives nothing and no error would loop forever.
      return base::errors::New("unexpected EOF");
    }
  }
  return nullptr;
}

// --- building a blob ------------------------------------------------------------------------

Error BlobBlock::WriteChunkIndex(const Context& ctx, const Cursor& at, const BuildBlobOpts* opts,
                                 const ReadFn& reader) {
  auto [idx, ic] = internal::IndexAt(at, *this);
  auto built = internal::BuildChunkIndex(ctx, reader, idx, ic,
                                         opts ? opts->chunker_args.get() : nullptr, false);
  if (!built) return built.error();
  index = idx;
  rec.blob_type = BlobType_CHUNKED;
  rec.total_size = built->end;
  return nullptr;
}

Result<BlobPtr> BuildBlob(const Context& ctx, int64_t n, const ReadFn& reader, const Cursor& at,
                          const BuildBlobOpts* opts) {
  if (n < 0) return Fail(base::errors::New("invalid blob size"));
  uint64_t hwm =
      opts && opts->raw_high_water_mark ? opts->raw_high_water_mark : kDefaultRawHighWaterMark;
  auto blob = std::make_shared<BlobBlock>();
  if (static_cast<uint64_t>(n) > hwm) {
    internal::RecordMetric(ctx,
                           Metric{.Stage = "chunked", .InputBytes = n, .RawHighWaterMark = hwm});
    blob->rec.blob_type = BlobType_CHUNKED;
    if (at) {
      at.ClearRef(4);
      at.SetBlock(blob, true);
    }
    if (Error err = blob->WriteChunkIndex(
            ctx, at, opts, internal::LimitReader(reader, static_cast<uint64_t>(n)))) {
      return Fail(err);
    }
    if (at) at.MarkDirty();
    return blob;
  }
  internal::RecordMetric(ctx, Metric{.Stage = "raw", .InputBytes = n, .RawHighWaterMark = hwm});
  std::string data(static_cast<size_t>(n), '\0');
  if (n > 0) {
    if (Error err = ReadFull(
            reader, std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()), data.size()))) {
      return Fail(err);
    }
  }
  blob->rec.blob_type = BlobType_RAW;
  blob->rec.total_size = static_cast<uint64_t>(n);
  blob->rec.raw_data = std::move(data);
  if (at) {
    at.ClearRef(4);
    at.SetBlock(blob, true);
  }
  return blob;
}

Result<BlobPtr> BuildBlobWithBytes(const Context& ctx, std::string_view data, const Cursor& at) {
  return BuildBlob(ctx, static_cast<int64_t>(data.size()), BytesReader(data), at, nullptr);
}

}  // namespace db::block::blob
