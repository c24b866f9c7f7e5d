#include "db/block/blob/blob.h"

#include <unordered_set>

#include "db/cdc/jc/jc.h"

namespace db::block::blob {

using base::errors::Fail;

const Error ErrUnknownBlobType = base::errors::New("unknown blob type");
const Error ErrRawBlobSize = base::errors::New("raw blob size must match data len");
const Error ErrEmptyChunk = base::errors::New("empty chunk is invalid");
const Error ErrInvalidChunkSequence = base::errors::New("invalid chunk sequence");
const Error ErrTotalSizeExceedsMaximum = base::errors::New("total size exceeds maximum");
const Error ErrFetchLimit = base::errors::New("blob exceeds the fetch limit");
const Error ErrSizeNotBacked = base::errors::New("blob size is not backed by its chunks");
const Error ErrSeekOverflow = base::errors::New("seek position exceeds maximum");
const Error& ErrEOF = db::cdc::jc::ErrEOF;

Ctor NewByteSliceBlock() {
  return [] { return std::make_shared<ByteSliceBlock>(); };
}

// --- chunk ----------------------------------------------------------------------------------

Error ChunkBlock::ApplyBlockRef(uint32_t id, const BlockRef* ref) {
  if (id == 1) rec.data_ref = ref ? proto::runtime::Owned<BlockRef>(ref->CloneVT()) : nullptr;
  return nullptr;
}

Ctor ChunkBlock::GetBlockRefCtor(uint32_t id) { return id == 1 ? NewByteSliceBlock() : nullptr; }

Result<std::map<uint32_t, const BlockRef*>> ChunkBlock::GetBlockRefs() const {
  return std::map<uint32_t, const BlockRef*>{{1, rec.data_ref.get()}};
}

Result<BlockPtr> ChunkBlock::CloneBlock() const {
  return Fail(ErrNotClonable);  // a part: cloned with its index
}

// --- chunk index ----------------------------------------------------------------------------

ChunkIndexBlock::ChunkIndexBlock(ChunkIndex r) : rec(std::move(r)) {
  chunks.reserve(rec.chunks.size());
  for (auto& c : rec.chunks) {
    chunks.push_back(c ? std::make_shared<ChunkBlock>(std::move(*c))
                       : std::make_shared<ChunkBlock>());
  }
  rec.chunks.clear();
}

ChunkIndex ChunkIndexBlock::Record() const {
  ChunkIndex out = rec;
  out.chunks.reserve(chunks.size());
  for (const auto& c : chunks) {
    if (c) {
      out.chunks.emplace_back(c->rec);
    } else {
      out.chunks.emplace_back();
    }
  }
  return out;
}

uint64_t ChunkIndexBlock::GetEnd() const {
  if (chunks.empty() || !chunks.back()) return 0;
  return chunks.back()->rec.start + chunks.back()->rec.size;
}

Error ChunkIndexBlock::ApplySubBlock(uint32_t, SubBlockPtr) { return nullptr; }

std::shared_ptr<ChunkSet> ChunkIndexBlock::GetChunkSet() {
  return std::shared_ptr<ChunkSet>(shared_from_this(), &set_);
}

SubBlockCtor ChunkIndexBlock::GetSubBlockCtor(uint32_t id) {
  if (id != 1) return nullptr;
  auto set = GetChunkSet();
  return [set](bool) -> SubBlockPtr { return set; };
}

std::map<uint32_t, SubBlockPtr> ChunkIndexBlock::GetSubBlocks() const {
  return {{1, const_cast<ChunkIndexBlock*>(this)->GetChunkSet()}};
}

Result<BlockPtr> ChunkIndexBlock::CloneBlock() const { return Fail(ErrNotClonable); }

ChunkIndexPtr CloneIndex(const ChunkIndexBlock& idx) {
  auto c = std::make_shared<ChunkIndexBlock>();
  c->rec = idx.rec;
  c->chunks.reserve(idx.chunks.size());
  for (const auto& ch : idx.chunks)
    c->chunks.push_back(ch ? std::make_shared<ChunkBlock>(ch->rec) : nullptr);
  return c;
}

// --- chunk set ------------------------------------------------------------------------------

Error ChunkSet::ApplySubBlock(uint32_t id, SubBlockPtr sub) {
  if (id >= Len()) return nullptr;
  idx_->chunks[id] = std::dynamic_pointer_cast<ChunkBlock>(sub);
  return nullptr;
}

const void* ChunkSet::BlockAliasIdentity() const { return &idx_->chunks; }
size_t ChunkSet::Len() const { return idx_->chunks.size(); }
ChunkPtr ChunkSet::Get(size_t i) const { return i < Len() ? idx_->chunks[i] : nullptr; }

SubBlockCtor ChunkSet::GetSubBlockCtor(uint32_t id) {
  auto idx = idx_->shared_from_this();
  return [idx, id](bool) -> SubBlockPtr {
    if (id >= idx->chunks.size()) return nullptr;
    return idx->chunks[id];
  };
}

std::map<uint32_t, SubBlockPtr> ChunkSet::GetSubBlocks() const {
  std::map<uint32_t, SubBlockPtr> out;
  for (size_t i = 0; i < idx_->chunks.size(); i++) {
    if (idx_->chunks[i]) out.emplace(static_cast<uint32_t>(i), idx_->chunks[i]);
  }
  return out;
}

void ChunkSet::Truncate(size_t n) {
  for (size_t i = n; i < idx_->chunks.size(); i++) idx_->chunks[i] = nullptr;
}

// --- blob -----------------------------------------------------------------------------------

BlobBlock::BlobBlock(Blob r) : rec(std::move(r)) {
  if (rec.chunk_index) index = std::make_shared<ChunkIndexBlock>(std::move(*rec.chunk_index));
  rec.chunk_index = nullptr;
}

Blob BlobBlock::Record() const {
  Blob out = rec;
  if (index) out.chunk_index = index->Record();
  return out;
}

Result<std::string> BlobBlock::MarshalVT() const { return Record().MarshalVT(); }

Error BlobBlock::UnmarshalVT(std::string_view data) {
  Blob r = Record();
  if (Error err = r.UnmarshalVT(data)) return err;
  *this = BlobBlock(std::move(r));
  return nullptr;
}

Error BlobBlock::ApplySubBlock(uint32_t id, SubBlockPtr sub) {
  if (id != 4) return nullptr;
  if (!sub) {
    index = nullptr;
    return nullptr;
  }
  auto idx = std::dynamic_pointer_cast<ChunkIndexBlock>(sub);
  if (!idx) {
    index = nullptr;
    return ErrUnexpectedType;
  }
  index = std::move(idx);
  return nullptr;
}

SubBlockCtor BlobBlock::GetSubBlockCtor(uint32_t id) {
  if (id != 4) return nullptr;
  return [this](bool create) -> SubBlockPtr {
    if (!index && create) index = std::make_shared<ChunkIndexBlock>();
    return index;
  };
}

std::map<uint32_t, SubBlockPtr> BlobBlock::GetSubBlocks() const { return {{4, index}}; }

Result<BlockPtr> BlobBlock::CloneBlock() const {
  auto c = std::make_shared<BlobBlock>();
  c->rec = rec;
  if (index) c->index = CloneIndex(*index);
  return c;
}

Ctor NewBlobBlock() {
  return [] { return std::make_shared<BlobBlock>(); };
}

SubBlockCtor NewBlobSubBlockCtor(BlobPtr* field) {
  return [field](bool create) -> SubBlockPtr {
    if (!*field && create) *field = std::make_shared<BlobBlock>();
    return *field;
  };
}

// --- checks ---------------------------------------------------------------------------------

Error Validate(BlobType t) {
  if (t == BlobType_RAW || t == BlobType_CHUNKED) return nullptr;
  return base::errors::Wrap(ErrUnknownBlobType, String(t));
}

Error Validate(const Chunk* c) {
  if (c == nullptr || c->size == 0) return ErrEmptyChunk;
  if (!c->data_ref) return ErrEmptyBlockRef;
  return db::block::Validate(c->data_ref.get(), false);
}

Error Validate(const ChunkIndex* idx) {
  if (idx == nullptr || idx->chunks.empty()) return ErrEmptyChunk;
  uint64_t s = 0;
  bool tail_ok = false;
  for (size_t i = 0; i < idx->chunks.size(); i++) {
    const Chunk* c = idx->chunks[i].get();
    if (Error err = Validate(c)) return base::errors::Wrapf(err, "chunks[{}]", i);
    if (c->start != s) {
      return base::errors::Wrapf(ErrInvalidChunkSequence, "expected start {} but got {}", s,
                                 c->start);
    }
    if (idx->tail_start == s) tail_ok = true;
    s += c->size;
  }
  if (!tail_ok && idx->tail_start != s) {
    return base::errors::Errorf("tail start {} is not a chunk boundary", idx->tail_start);
  }
  return nullptr;
}

Error Validate(const Blob* b) {
  const Blob& r = proto::runtime::OrDefault(b);
  if (r.total_size != 0) {
    if (Error err = Validate(r.blob_type)) return base::errors::Wrap(err, "blob_type");
  } else if (r.blob_type != BlobType_RAW) {
    return base::errors::Errorf("expected zero blob-type for empty blob: {}", String(r.blob_type));
  }
  if (r.blob_type != BlobType_RAW) {
    if (!r.raw_data.empty()) {
      return base::errors::New("raw_data field must be empty for non-raw blob");
    }
  } else {
    if (r.total_size > kMaxSize) return ErrTotalSizeExceedsMaximum;
    if (r.raw_data.size() != r.total_size) return ErrRawBlobSize;
  }
  if (r.blob_type == BlobType_CHUNKED) return Validate(r.chunk_index.get());
  if (r.chunk_index && !r.chunk_index->chunks.empty()) {
    return base::errors::New("expected empty chunks field for non-chunked blob type");
  }
  return nullptr;
}

uint64_t GetEnd(const ChunkIndex* idx) {
  if (idx == nullptr || idx->chunks.empty()) return 0;
  const Chunk& last = proto::runtime::OrDefault(idx->chunks.back().get());
  return last.start + last.size;
}

Error BlobBlock::Validate() const {
  Blob r = Record();
  return blob::Validate(&r);
}

std::pair<std::string_view, bool> BlobBlock::InlineData() const {
  if (rec.total_size == 0) return {{}, true};
  if (rec.blob_type != BlobType_RAW || rec.raw_data.size() != rec.total_size) return {{}, false};
  return {rec.raw_data, true};
}

Result<std::pair<int64_t, int64_t>> BlobBlock::ComputeStorageSize(const Context& ctx,
                                                                  const Cursor& at) const {
  int64_t b = 0;
  if (at.GetRef()) {
    auto data = at.Fetch(ctx);
    if (!data) return Fail(data.error());
    if (*data) b = static_cast<int64_t>((*data)->size());
  }
  if (rec.blob_type != BlobType_CHUNKED || !index) return std::pair{b, b};
  int64_t dedup = b, full = b;
  std::unordered_set<std::string> seen;
  for (const auto& c : index->chunks) {
    if (!c) continue;
    int64_t size = static_cast<int64_t>(c->rec.size);
    full += size;
    std::string key = MarshalString(c->rec.data_ref.get());
    if (!key.empty() && seen.insert(key).second) dedup += size;
  }
  return std::pair{dedup, full};
}

}  // namespace db::block::blob
