// Editing blobs in place: appending (re-cutting only the tail of a chunked blob, so earlier
// chunks keep their references), truncating or extending, and converting between the forms.
#include <algorithm>
#include <cstring>

#include "db/block/blob/blob.h"
#include "db/block/blob/internal.h"

namespace db::block::blob {

using base::errors::Fail;

namespace {

constexpr uint64_t kRawAppendLimit = 65536;

uint64_t HighWaterMark(const BuildBlobOpts* opts) {
  return opts && opts->raw_high_water_mark ? opts->raw_high_water_mark : kDefaultRawHighWaterMark;
}

Error UnknownType(BlobType t) { return base::errors::Wrap(ErrUnknownBlobType, String(t)); }

// The first chunk whose start is at least s.
size_t FirstAtOrAfter(const ChunkIndexBlock& idx, uint64_t s) {
  auto it = std::partition_point(idx.chunks.begin(), idx.chunks.end(),
                                 [s](const ChunkPtr& c) { return (c ? c->rec.start : 0) < s; });
  return static_cast<size_t>(it - idx.chunks.begin());
}

// Drops chunks from position lo on, with their cursors.
void CutChunks(const Cursor& set, ChunkIndexBlock& idx, size_t lo) {
  for (size_t i = idx.chunks.size(); i > lo; i--) set.ClearRef(static_cast<uint32_t>(i - 1));
  idx.chunks.resize(std::min(lo, idx.chunks.size()));
}

ReadFn StringReader(std::shared_ptr<std::string> data) {
  auto r = BytesReader(*data);
  return [data, r](std::span<uint8_t> buf) { return r(buf); };
}

}  // namespace

namespace internal {

Error ChunkAppender::AppendTail(const std::vector<ChunkPtr>& old_tail, const Held& held) {
  uint64_t a = held.start;
  uint64_t held_end = held.start + held.size;
  auto part = [&](uint64_t from, uint64_t to) {
    return std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(held.data.data()) + (from - held.start),
        static_cast<size_t>(to - from));
  };
  for (const ChunkPtr& c : old_tail) {
    if (!c) continue;
    uint64_t f = c->rec.start, end = c->rec.start + c->rec.size;
    if (a >= end || end > held_end) continue;
    if (a == f && c->rec.data_ref && c->rec.data_ref->hash &&
        c->rec.data_ref->hash->hash_type != 0 && !c->rec.data_ref->hash->hash.empty()) {
      if (Error err = Flush()) return err;
      auto keep = std::make_shared<ChunkBlock>();
      keep->rec.data_ref = c->rec.data_ref->CloneVT();
      keep->rec.size = c->rec.size;
      keep->rec.start = c->rec.start;
      idx_->chunks.push_back(std::move(keep));
    } else {
      if (Error err = appendNow(idx_->chunks.size() + pending_.size(), end - a, a, part(a, end))) {
        return err;
      }
    }
    a = end;
  }
  if (a < held_end) {
    if (Error err =
            appendNow(idx_->chunks.size() + pending_.size(), held_end - a, a, part(a, held_end))) {
      return err;
    }
  }
  return Flush();
}

}  // namespace internal

Error BlobBlock::AppendData(const Context& ctx, int64_t n, const ReadFn& reader, const Cursor& at,
                            const BuildBlobOpts* opts) {
  uint64_t t = rec.total_size;
  if (n < 0 || t > kMaxSize || static_cast<uint64_t>(n) > kMaxSize - t) {
    return base::errors::New("invalid blob append size");
  }
  if (n == 0) return blob::Validate(rec.blob_type);
  uint64_t un = static_cast<uint64_t>(n);
  if (rec.blob_type == BlobType_RAW) {
    if (t + un > HighWaterMark(opts) || (t > 0 && t + un > kRawAppendLimit)) {
      auto head = std::make_shared<std::string>(std::move(rec.raw_data));
      rec.raw_data.clear();
      ReadFn both =
          internal::ConcatReaders({StringReader(head), internal::LimitReader(reader, un)});
      if (Error err = WriteChunkIndex(ctx, at, opts, both)) {
        rec.raw_data = std::move(*head);
        return err;
      }
    } else {
      std::string data(static_cast<size_t>(t + un), '\0');
      std::memcpy(data.data(), rec.raw_data.data(), std::min<size_t>(rec.raw_data.size(), t));
      if (Error err = ReadFull(
              reader, std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()) + t, un))) {
        return err;
      }
      rec.raw_data = std::move(data);
      rec.total_size = t + un;
    }
    if (at) at.MarkDirty();
    return nullptr;
  }
  if (rec.blob_type != BlobType_CHUNKED) {
    return base::errors::Errorf("cannot extend blob type: {}", String(rec.blob_type));
  }
  auto [idx, ic] = internal::IndexAt(at, *this);
  uint64_t e = idx->GetEnd();
  if (t < e) return base::errors::New("stored chunks exceed blob size");
  uint64_t s = std::min(e, idx->rec.tail_start);
  size_t lo = FirstAtOrAfter(*idx, s);
  ChunkerArgs eff = idx->rec.chunker_args ? idx->rec.chunker_args->CloneVT() : ChunkerArgs();
  ApplyArgs(&eff, opts ? opts->chunker_args.get() : nullptr);
  uint64_t m = GetMaxChunkSize(&eff);
  Cursor set = internal::SetCursor(ic);
  if (t + un - s <= m) {
    std::string data(static_cast<size_t>(un), '\0');
    if (Error err = ReadFull(
            reader, std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()), data.size()))) {
      return err;
    }
    internal::ChunkAppender app(ctx, idx, set);
    if (e < t) {
      std::string zeros(static_cast<size_t>(t - e), '\0');
      if (Error err =
              app.Append(idx->chunks.size(), t - e, e,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(zeros.data()),
                                                  zeros.size()))) {
        return err;
      }
    }
    if (Error err = app.Append(
            idx->chunks.size() + (e < t ? 1 : 0), un, t,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()))) {
      return err;
    }
    if (Error err = app.Flush()) return err;
    idx->rec.tail_start = s;
    rec.total_size = t + un;
    if (ic) ic.SetBlock(idx, true);
  } else {
    std::vector<ChunkPtr> old_tail(idx->chunks.begin() + static_cast<ptrdiff_t>(lo),
                                   idx->chunks.end());
    std::vector<ReadFn> parts;
    for (size_t i = lo; i < idx->chunks.size(); i++) {
      const ChunkPtr& c = idx->chunks[i];
      if (!c) return ErrUnexpectedType;
      auto data =
          internal::FetchChunkData(ctx, *c, set.FollowSubBlock(static_cast<uint32_t>(i)), true);
      if (!data) return data.error();
      parts.push_back(StringReader(std::make_shared<std::string>(std::move(*data))));
    }
    if (e < t) parts.push_back(internal::LimitReader(ZeroReader(), t - e));
    parts.push_back(internal::LimitReader(reader, un));
    CutChunks(set, *idx, lo);
    auto built = internal::BuildChunkIndex(ctx, internal::ConcatReaders(std::move(parts)), idx, ic,
                                           opts ? opts->chunker_args.get() : nullptr, true);
    if (!built) return built.error();
    if (built->held) {
      internal::ChunkAppender app(ctx, idx, internal::SetCursor(ic));
      if (Error err = app.AppendTail(old_tail, *built->held)) return err;
    }
    rec.total_size = t + un;
    if (ic) ic.SetBlock(idx, true);
  }
  if (at) at.MarkDirty();
  return nullptr;
}

Error BlobBlock::Truncate(const Context& ctx, const Cursor& at, const BuildBlobOpts* opts,
                          int64_t size) {
  uint64_t t = rec.total_size;
  if (t > kMaxSize) return ErrTotalSizeExceedsMaximum;
  if (size < 0) return base::errors::New("negative blob size");
  uint64_t z = static_cast<uint64_t>(size);
  if (z == t) return nullptr;
  if (z == 0) {
    rec.raw_data.clear();
    index = nullptr;
    rec.blob_type = BlobType_RAW;
    rec.total_size = 0;
    if (at) {
      at.ClearRef(4);
      at.MarkDirty();
    }
    return nullptr;
  }
  bool fits = z <= HighWaterMark(opts);
  if (rec.blob_type == BlobType_CHUNKED) {
    if (fits) return TransformToRaw(ctx, at, z);
    rec.total_size = z;
    if (at) at.MarkDirty();
    if (z > t) return nullptr;
    auto [idx, ic] = internal::IndexAt(at, *this);
    Cursor set = internal::SetCursor(ic);
    size_t lo = FirstAtOrAfter(*idx, z);
    CutChunks(set, *idx, lo);
    if (lo > 0) {
      ChunkPtr last = idx->chunks[lo - 1];
      if (!last) return ErrUnexpectedType;
      uint64_t f = last->rec.start;
      idx->rec.tail_start = std::min(f, idx->rec.tail_start);
      if (z < f + last->rec.size) {
        auto data = internal::FetchChunkData(
            ctx, *last, set.FollowSubBlock(static_cast<uint32_t>(lo - 1)), true);
        if (!data) return data.error();
        CutChunks(set, *idx, lo - 1);
        internal::ChunkAppender app(ctx, idx, set);
        if (Error err =
                app.Append(lo - 1, z - f, f,
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()),
                                                    static_cast<size_t>(z - f)))) {
          return err;
        }
        if (Error err = app.Flush()) return err;
      }
    } else {
      idx->rec.tail_start = 0;
    }
    if (ic) ic.SetBlock(idx, true);
    return nullptr;
  }
  if (rec.blob_type == BlobType_RAW) {
    if (z < rec.raw_data.size()) {
      rec.raw_data.resize(static_cast<size_t>(z));
    } else {
      rec.raw_data.resize(static_cast<size_t>(z), '\0');
    }
    rec.total_size = z;
    if (at) at.MarkDirty();
    if (!fits) return TransformToChunked(ctx, at, opts);
    return nullptr;
  }
  return UnknownType(rec.blob_type);
}

Error BlobBlock::TransformToChunked(const Context& ctx, const Cursor& at,
                                    const BuildBlobOpts* opts) {
  if (rec.blob_type == BlobType_CHUNKED) return nullptr;
  if (rec.blob_type != BlobType_RAW) return UnknownType(rec.blob_type);
  if (rec.total_size == 0) return nullptr;
  if (rec.total_size > kMaxSize) return ErrTotalSizeExceedsMaximum;
  auto raw = std::make_shared<std::string>(std::move(rec.raw_data));
  rec.raw_data.clear();
  if (Error err = WriteChunkIndex(ctx, at, opts,
                                  internal::LimitReader(StringReader(raw), rec.total_size))) {
    rec.raw_data = std::move(*raw);
    return err;
  }
  if (at) at.MarkDirty();
  return nullptr;
}

Error BlobBlock::TransformToRaw(const Context& ctx, const Cursor& at, uint64_t size) {
  if (rec.blob_type == BlobType_RAW) return nullptr;
  if (rec.blob_type != BlobType_CHUNKED) return UnknownType(rec.blob_type);
  if (size > kMaxSize) return ErrTotalSizeExceedsMaximum;
  std::string buf(static_cast<size_t>(size), '\0');
  if (index) {
    Cursor set = internal::SetCursor(at.FollowSubBlock(4));
    uint64_t pos = 0;
    int64_t hint = 0;
    while (pos < size) {
      auto i = internal::FindChunk(*index, pos, hint);
      if (!i) {
        if (i.error() == ErrEOF) break;
        return i.error();
      }
      const ChunkBlock& c = *index->chunks[*i];
      auto data =
          internal::FetchChunkData(ctx, c, set.FollowSubBlock(static_cast<uint32_t>(*i)), false);
      if (!data) return data.error();
      uint64_t rel = pos - c.rec.start;
      uint64_t n = std::min<uint64_t>(c.rec.size - rel, size - pos);
      if (n == 0) break;
      std::memcpy(buf.data() + pos, data->data() + rel, static_cast<size_t>(n));
      pos += n;
      hint = static_cast<int64_t>(*i);
    }
  }
  index = nullptr;
  rec.raw_data = std::move(buf);
  rec.total_size = size;
  rec.blob_type = BlobType_RAW;
  if (at) at.ClearRef(4);
  return nullptr;
}

}  // namespace db::block::blob
