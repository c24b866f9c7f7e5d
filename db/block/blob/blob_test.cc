#include "db/block/blob/blob.h"

#include <gtest/gtest.h>

#include <random>

#include "db/block/memstore.h"
#include "db/block/transform/all/all.h"
#include "db/block/transform/s2/s2.h"
#include "proto/testing/forms.h"

namespace db::block::blob {
namespace {

auto Bg() { return base::context::Background(); }

std::string Random(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

BlockRef Ref(char fill) {
  BlockRef r;
  r.hash.emplace().hash_type = net::hash::HashType_SHA256;
  r.hash->hash = std::string(32, fill);
  return r;
}

Chunk MakeChunk(uint64_t start, uint64_t size, char ref = 'a') {
  Chunk c;
  c.start = start;
  c.size = size;
  c.data_ref = Ref(ref);
  return c;
}

Blob Chunked(std::vector<Chunk> chunks, uint64_t total, uint64_t tail = 0) {
  Blob b;
  b.blob_type = BlobType_CHUNKED;
  b.total_size = total;
  auto& idx = b.chunk_index.emplace();
  for (auto& c : chunks) idx.chunks.emplace_back(std::move(c));
  idx.tail_start = tail;
  return b;
}

// A store, a transformer and a way to open transactions on it.
struct Fixture {
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::shared_ptr<Transformer> xfrm;

  std::pair<TxPtr, Cursor> Open(RefPtr root = nullptr) {
    return NewTransaction(store, xfrm, std::move(root), nullptr);
  }
  // Builds bytes as a blob and commits it; the reference of the blob block.
  RefPtr Store(std::string_view data, const BuildBlobOpts* opts = nullptr) {
    auto [tx, c] = Open();
    auto b = BuildBlob(Bg(), static_cast<int64_t>(data.size()), BytesReader(data), c, opts);
    EXPECT_TRUE(b) << b.error().Message();
    auto w = tx->Write(Bg(), false);
    EXPECT_FALSE(w.err) << w.err.Message();
    return w.ref;
  }
  std::string ReadAll(RefPtr ref) {
    auto [tx, c] = Open(std::move(ref));
    auto out = FetchToBytes(Bg(), c);
    EXPECT_TRUE(out) << out.error().Message();
    return out.value_or("");
  }
  BlobPtr Load(RefPtr ref) {
    auto [tx, c] = Open(std::move(ref));
    return *LoadBlob(Bg(), c);
  }
};

TEST(BlobRecord, Validate) {
  Blob empty;
  EXPECT_FALSE(Validate(&empty));
  EXPECT_FALSE(Validate(static_cast<const Blob*>(nullptr)));
  BlobBlock eb;
  EXPECT_TRUE(eb.IsEmpty());
  EXPECT_TRUE(eb.InlineData().second);

  Blob short_raw;
  short_raw.total_size = 5;
  short_raw.raw_data = "abcd";
  EXPECT_EQ(Validate(&short_raw), ErrRawBlobSize);
  EXPECT_FALSE(BlobBlock(short_raw).InlineData().second);

  Blob seven;
  seven.blob_type = static_cast<BlobType>(7);
  seven.total_size = 3;
  EXPECT_EQ(Validate(&seven).Message(), "blob_type: 7: unknown blob type");
  EXPECT_TRUE(base::errors::Is(Validate(&seven), ErrUnknownBlobType));

  Blob no_index;
  no_index.blob_type = BlobType_CHUNKED;
  no_index.total_size = 10;
  EXPECT_EQ(Validate(&no_index), ErrEmptyChunk);

  auto gap = Chunked({MakeChunk(0, 4096), MakeChunk(4000, 10)}, 5000);
  EXPECT_EQ(Validate(&gap).Message(), "expected start 4096 but got 4000: invalid chunk sequence");
  auto zero = Chunked({MakeChunk(0, 4096), MakeChunk(4000, 0)}, 5000);
  EXPECT_EQ(Validate(&zero).Message(), "chunks[1]: empty chunk is invalid");

  for (uint64_t tail : {0, 100, 150}) {
    auto ok = Chunked({MakeChunk(0, 100), MakeChunk(100, 50)}, 200, tail);
    EXPECT_FALSE(Validate(&ok)) << tail;  // chunks may end before total_size
  }
  auto bad_tail = Chunked({MakeChunk(0, 100), MakeChunk(100, 50)}, 200, 120);
  EXPECT_EQ(Validate(&bad_tail).Message(), "tail start 120 is not a chunk boundary");

  Blob raw_idx;
  raw_idx.total_size = 1;
  raw_idx.raw_data = "x";
  raw_idx.chunk_index.emplace();
  EXPECT_FALSE(Validate(&raw_idx));
  raw_idx.chunk_index->chunks.emplace_back(MakeChunk(0, 1));
  EXPECT_EQ(Validate(&raw_idx).Message(), "expected empty chunks field for non-chunked blob type");

  Blob empty_chunked;
  empty_chunked.blob_type = BlobType_CHUNKED;
  empty_chunked.raw_data = "x";
  EXPECT_EQ(Validate(&empty_chunked).Message(),
            "expected zero blob-type for empty blob: BlobType_CHUNKED");
}

TEST(BlobRecord, WireAndJson) {
  EXPECT_EQ(proto::testing::BinaryError<Blob>("0A 00"),
            "proto: wrong wireType = 2 for field BlobType");
  auto two = proto::testing::FromHex<Blob>("10 01 10 07");
  EXPECT_EQ(two.total_size, 7u);
  auto merged = proto::testing::FromHex<Blob>("22 02 18 05 22 02 18 06");
  EXPECT_EQ(merged.chunk_index->tail_start, 6u);
  auto unknown = proto::testing::FromHex<Blob>("10 01 48 05");
  EXPECT_EQ(proto::testing::Hex(unknown.MarshalVT()), "10 01 48 05");
  auto a = proto::testing::FromJson<Blob>(R"({"chunk_index":{"tail_start":"7"}})");
  auto b = proto::testing::FromJson<Blob>(R"({"chunkIndex":{"tailStart":7}})");
  EXPECT_TRUE(a.EqualVT(b));
  EXPECT_EQ(*b.MarshalJSON(), R"({"chunkIndex":{"tailStart":"7"}})");
  // Encoding the objects gives the record's own bytes.
  auto rec = Chunked({MakeChunk(0, 100), MakeChunk(100, 50, 'b')}, 200, 100);
  BlobBlock obj(rec);
  EXPECT_EQ(*obj.MarshalVT(), rec.MarshalVT());
}

TEST(BlobRecord, SubBlocksAndRefs) {
  BlobBlock b;
  auto subs = b.GetSubBlocks();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs.count(4), 1u);
  EXPECT_EQ(subs[4], nullptr);
  EXPECT_EQ(b.ApplySubBlock(4, std::make_shared<ChunkBlock>()), ErrUnexpectedType);
  EXPECT_EQ(b.index, nullptr);
  EXPECT_FALSE(b.ApplySubBlock(5, std::make_shared<ChunkBlock>()));

  BlobBlock full(Chunked({MakeChunk(0, 100, 'a'), MakeChunk(100, 50, 'b')}, 150));
  auto refs = ExtractBlockRefs(&full);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[1]->hash->hash[0], 'b');
  EXPECT_EQ(full.index->GetEnd(), 150u);
  ChunkSet& set = *full.index->GetChunkSet();
  set.Truncate(1);
  EXPECT_EQ(set.Len(), 2u);
  EXPECT_EQ(set.Get(1), nullptr);
  EXPECT_EQ(set.Get(3), nullptr);
}

TEST(BlobRecord, ComputeStorageSize) {
  Fixture f;
  auto rec =
      Chunked({MakeChunk(0, 100, 'a'), MakeChunk(100, 50, 'b'), MakeChunk(150, 100, 'a')}, 250);
  auto [tx, c] = f.Open();
  auto obj = std::make_shared<BlobBlock>(rec);
  c.SetBlock(obj, true);
  auto w = tx->Write(Bg(), false);
  ASSERT_FALSE(w.err);
  auto [tx2, c2] = f.Open(w.ref);
  auto loaded = *LoadBlob(Bg(), c2);
  auto sizes = loaded->ComputeStorageSize(Bg(), c2);
  ASSERT_TRUE(sizes);
  int64_t stored = static_cast<int64_t>(rec.MarshalVT().size());
  EXPECT_EQ(sizes->first, stored + 150);
  EXPECT_EQ(sizes->second, stored + 250);
  auto [tx3, inline_at] = f.Open();
  EXPECT_EQ(obj->ComputeStorageSize(Bg(), inline_at)->first, 150);
}

TEST(Build, RawUpToTheMarkThenChunked) {
  Fixture f;
  BuildBlobOpts opts;
  opts.raw_high_water_mark = 1000;
  auto at_mark = f.Load(f.Store(Random(1000), &opts));
  EXPECT_EQ(at_mark->rec.blob_type, BlobType_RAW);
  opts.chunker_args.emplace().jc_args.emplace();
  opts.chunker_args->jc_args->chunking_min_size = 64;
  opts.chunker_args->jc_args->chunking_target_size = 256;
  opts.chunker_args->jc_args->chunking_max_size = 512;
  std::string data = Random(1001);
  auto ref = f.Store(data, &opts);
  auto over = f.Load(ref);
  EXPECT_EQ(over->rec.blob_type, BlobType_CHUNKED);
  EXPECT_EQ(over->rec.total_size, 1001u);
  EXPECT_FALSE(over->Validate());
  EXPECT_EQ(f.ReadAll(ref), data);
}

TEST(Build, DefaultChunking) {
  Fixture f;
  std::string data = Random(2000000, 5);
  auto ref = f.Store(data);
  auto b = f.Load(ref);
  ASSERT_EQ(b->rec.blob_type, BlobType_CHUNKED);
  const auto& chunks = b->index->chunks;
  ASSERT_GE(chunks.size(), 3u);
  for (size_t i = 0; i < chunks.size(); i++) {
    EXPECT_LE(chunks[i]->rec.size, 786432u);
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i]->rec.size, 256000u);
    }
  }
  EXPECT_EQ(b->index->rec.chunker_args->chunker_type, ChunkerType_JC);
  EXPECT_EQ(b->index->rec.tail_start, chunks.back()->rec.start);
  EXPECT_FALSE(b->Validate());
  EXPECT_EQ(f.ReadAll(ref), data);
  // The same bytes give the same chunk references.
  EXPECT_EQ(*f.Store(data), *ref);
}

TEST(Build, ThroughTheTransformer) {
  Fixture f;
  auto conf = db::block::transform::NewConfig(
      std::vector<bus::config::ConfigPtr>{std::make_shared<db::block::transform::s2::S2Config>()});
  f.xfrm = *db::block::transform::NewTransformer(
      std::nullopt, db::block::transform::all::BuildFactorySet().get(), &*conf);
  std::string data = std::string(1500000, 'q') + Random(500000, 9);
  auto ref = f.Store(data);
  EXPECT_EQ(f.ReadAll(ref), data);
}

TEST(Build, WithoutStoreOrCursor) {
  std::string data = Random(900000, 2);
  // No cursor at all: the chunk bytes have nowhere to go.
  auto none =
      BuildBlob(Bg(), static_cast<int64_t>(data.size()), BytesReader(data), Cursor(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "chunk data needs a cursor: build the blob at a non-nil cursor");
  // A transaction without a store keeps the chunks in the graph, written at commit.
  auto [tx, c] = NewTransaction(nullptr, nullptr, nullptr, nullptr);
  auto b = BuildBlob(Bg(), static_cast<int64_t>(data.size()), BytesReader(data), c, nullptr);
  ASSERT_TRUE(b) << b.error().Message();
  auto store = std::make_shared<MemStore>();
  tx->SetStoreOps(store);
  auto w = tx->Write(Bg(), false);
  ASSERT_FALSE(w.err) << w.err.Message();
  auto [tx2, c2] = NewTransaction(store, nullptr, w.ref, nullptr);
  EXPECT_EQ(*FetchToBytes(Bg(), c2), data);
}

TEST(Build, ErrorsAndArgs) {
  Fixture f;
  BuildBlobOpts opts;
  opts.chunker_args.emplace().chunker_type = static_cast<ChunkerType>(5);
  auto [tx, c] = f.Open();
  std::string data = Random(800000);
  auto bad = BuildBlob(Bg(), static_cast<int64_t>(data.size()), BytesReader(data), c, &opts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "5: unknown chunker type");

  auto [cctx, cancel] = base::context::WithCancel(Bg());
  cancel();
  auto [tx2, c2] = f.Open();
  auto cancelled =
      BuildBlob(cctx, static_cast<int64_t>(data.size()), BytesReader(data), c2, nullptr);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), base::context::Canceled());

  // Rabin arguments replace stored keyed ones; onto default ones they keep them.
  ChunkerArgs jc;
  jc.chunker_type = ChunkerType_JC;
  jc.jc_args.emplace().key = "k";
  ChunkerArgs rabin;
  rabin.chunker_type = ChunkerType_RABIN;
  ChunkerArgs dst = jc;
  ApplyArgs(&dst, &rabin);
  EXPECT_EQ(dst.chunker_type, ChunkerType_RABIN);
  EXPECT_FALSE(dst.jc_args);
  ChunkerArgs def;
  def.jc_args.emplace().key = "k";
  ApplyArgs(&def, &rabin);
  EXPECT_EQ(def.chunker_type, ChunkerType_RABIN);
  EXPECT_EQ(def.jc_args->key, "k");
}

TEST(Build, Rabin) {
  Fixture f;
  BuildBlobOpts opts;
  opts.chunker_args.emplace().chunker_type = ChunkerType_RABIN;
  std::string data = Random(2500000, 11);
  auto ref = f.Store(data, &opts);
  auto b = f.Load(ref);
  ASSERT_EQ(b->index->rec.chunker_args->chunker_type, ChunkerType_RABIN);
  ASSERT_GE(b->index->chunks.size(), 3u);
  for (size_t i = 0; i + 1 < b->index->chunks.size(); i++) {
    EXPECT_GE(b->index->chunks[i]->rec.size, 256000u);
    EXPECT_LE(b->index->chunks[i]->rec.size, 786432u);
  }
  EXPECT_EQ(f.ReadAll(ref), data);
  opts.chunker_args->rabin_args.emplace().random_pol = true;
  EXPECT_EQ(f.ReadAll(f.Store(data, &opts)), data);
}

TEST(Reader, ReadsSeeksAndZeros) {
  Fixture f;
  Blob raw;
  raw.total_size = 5;
  raw.raw_data = "abc";
  auto [tx, c] = f.Open();
  c.SetBlock(std::make_shared<BlobBlock>(raw), true);
  auto r = *NewReader(Bg(), c);
  std::vector<uint8_t> buf(10);
  auto [n, err] = r->Read(buf);
  EXPECT_EQ(n, 3u);
  auto [n2, err2] = r->Read(buf);
  EXPECT_EQ(n2, 2u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(r->Read(buf).second, ErrEOF);
  EXPECT_EQ(r->Read(std::span<uint8_t>()).second, ErrEOF);
  EXPECT_EQ(*r->Seek(-2, 2), 3);
  EXPECT_EQ(*r->Seek(1, 7), 1);
  EXPECT_EQ(r->Seek(-1, 0).error().Message(), "seek to before start of blob");
}

// Positions are checked before they are added: a seek past the signed 64-bit range fails and
// leaves the position where it was.
TEST(Reader, SeekBeyondTheRangeFails) {
  Fixture f;
  auto [tx, c] = f.Open(f.Store("0123456789"));
  auto r = *NewReader(Bg(), c);
  ASSERT_EQ(*r->Seek(4, 0), 4);
  struct Case {
    int64_t offset;
    int whence;
  };
  for (const Case& tc :
       {Case{INT64_MAX, 1}, Case{INT64_MAX - 3, 1}, Case{INT64_MAX, 2}, Case{INT64_MAX - 9, 2}}) {
    SCOPED_TRACE(::testing::Message() << tc.offset << " from " << tc.whence);
    auto got = r->Seek(tc.offset, tc.whence);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrSeekOverflow);
  }
  std::vector<uint8_t> buf(3);
  ASSERT_EQ(r->Read(buf).first, 3u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "456");
  // The edges themselves are positions.
  EXPECT_EQ(*r->Seek(INT64_MAX - 7, 1), INT64_MAX);
  EXPECT_EQ(*r->Seek(INT64_MAX - 10, 2), INT64_MAX);
  EXPECT_EQ(r->Seek(INT64_MIN, 1).error().Message(), "seek to before start of blob");
}

TEST(Reader, ChunkedPastTheLastChunk) {
  Fixture f;
  // 1,000 bytes whose chunks cover 0 to 600.
  auto [tx, c] = f.Open();
  auto blob = std::make_shared<BlobBlock>();
  blob->rec.blob_type = BlobType_CHUNKED;
  c.SetBlock(blob, true);
  BuildBlobOpts opts;
  auto& ja = opts.chunker_args.emplace().jc_args.emplace();
  ja.chunking_min_size = 100;
  ja.chunking_target_size = 700;  // the 600 bytes are one chunk
  ja.chunking_max_size = 800;
  std::string data = Random(600, 4);
  ASSERT_FALSE(blob->WriteChunkIndex(Bg(), c, &opts, BytesReader(data)));
  blob->rec.total_size = 1000;
  auto w = tx->Write(Bg(), false);
  ASSERT_FALSE(w.err) << w.err.Message();
  auto [tx2, c2] = f.Open(w.ref);
  auto r = *NewReader(Bg(), c2);
  std::vector<uint8_t> buf(300);
  ASSERT_TRUE(r->Seek(500, 0));
  auto [n, err] = r->Read(buf);
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 100), data.substr(500, 100));
  auto [z, zerr] = r->Read(buf);
  EXPECT_EQ(z, 300u);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
  ASSERT_TRUE(r->Seek(1000, 0));
  EXPECT_EQ(r->Read(buf).second, ErrEOF);
  auto loaded = *LoadBlob(Bg(), c2);
  EXPECT_FALSE(ValidateFull(Bg(), loaded.get(), &c2));
}

// Counts the blocks read from the store beneath.
class CountingStore final : public StoreOps {
 public:
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override {
    gets++;
    return mem.GetBlock(ctx, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override {
    return mem.GetBlockExists(ctx, ref);
  }
  HashType GetHashType() const override { return mem.GetHashType(); }
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override {
    return mem.PutBlock(ctx, data, opts);
  }
  Error RmBlock(const Context& ctx, const BlockRef& ref) override { return mem.RmBlock(ctx, ref); }
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override {
    return mem.StatBlock(ctx, ref);
  }
  Result<bool> Sync(const Context& ctx) override { return mem.Sync(ctx); }

  MemStore mem;
  std::atomic<int> gets{0};
};

TEST(Reader, CacheAndReadAhead) {
  auto store = std::make_shared<CountingStore>();
  std::string data = Random(3000000, 6);
  RefPtr ref;
  {
    auto [tx, c] = NewTransaction(store, nullptr, nullptr, nullptr);
    ASSERT_TRUE(BuildBlob(Bg(), static_cast<int64_t>(data.size()), BytesReader(data), c, nullptr));
    ref = tx->Write(Bg(), false).ref;
  }
  auto [tx, c] = NewTransaction(store, nullptr, ref, nullptr);
  auto r = *NewReader(Bg(), c);
  r->SetChunkCacheLimit(0);
  std::vector<uint8_t> small(100);
  store->gets = 0;
  ASSERT_EQ(r->Read(small).first, 100u);
  ASSERT_EQ(r->Read(small).first, 100u);
  // The same chunk twice: one fetch (the root block was read when the reader opened).
  EXPECT_EQ(store->gets.load(), 1);
  // A large read starts the read-ahead; the whole stream reads back.
  ASSERT_TRUE(r->Seek(0, 0));
  std::string back;
  std::vector<uint8_t> big(65536);
  for (;;) {
    auto [n, err] = r->Read(big);
    back.append(reinterpret_cast<char*>(big.data()), n);
    if (err == ErrEOF) break;
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(back, data);
  r->Close();
}

TEST(Reader, WrongChunkLength) {
  Fixture f;
  auto put = f.store->PutBlock(Bg(), "four", nullptr);
  auto rec = Chunked({Chunk()}, 10);
  rec.chunk_index->chunks[0]->size = 10;
  rec.chunk_index->chunks[0]->data_ref = put->ref;
  auto [tx, c] = f.Open();
  c.SetBlock(std::make_shared<BlobBlock>(rec), true);
  auto w = tx->Write(Bg(), false);
  auto [tx2, c2] = f.Open(w.ref);
  auto out = FetchToBytes(Bg(), c2);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "expected chunk " + MarshalString(&put->ref) + " data len 10 but got 4");
}

// A fetch into memory checks the declared size before it reads: above the limit it is refused,
// and a chunked blob whose chunks stop short of it is refused too (a record of a few dozen bytes
// could otherwise ask for the limit in zeros).
TEST(FetchToBytes, DeclaredSizeIsBoundedAndBacked) {
  Fixture f;
  auto four = f.store->PutBlock(Bg(), "four", nullptr);
  auto chunked = [&](uint64_t total) {
    auto rec = Chunked({MakeChunk(0, 4)}, total, 4);
    rec.chunk_index->chunks[0]->data_ref = four->ref;
    return rec;
  };
  Blob raw;
  raw.total_size = 100;
  raw.raw_data = std::string(100, 'r');
  Blob no_index;
  no_index.blob_type = BlobType_CHUNKED;
  no_index.total_size = 10;
  struct Case {
    const char* name;
    Blob rec;
    uint64_t limit;
    Error want;
    std::string message;
  };
  const Case cases[] = {
      {"a tebibyte declared", chunked(uint64_t{1} << 40), 0, ErrFetchLimit,
       "1099511627776 bytes, limit 67108864: blob exceeds the fetch limit"},
      {"just above the default", chunked(kDefaultFetchLimit + 1), 0, ErrFetchLimit, ""},
      {"raw above the caller's limit", raw, 99, ErrFetchLimit,
       "100 bytes, limit 99: blob exceeds the fetch limit"},
      {"raw at the caller's limit", raw, 100, nullptr, ""},
      {"chunks end short of the size", chunked(10), 0, ErrSizeNotBacked,
       "size 10, chunks end at 4: blob size is not backed by its chunks"},
      {"chunked without an index", no_index, 0, ErrSizeNotBacked, ""},
      {"chunks cover the size", chunked(4), 4, nullptr, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [tx, c] = f.Open();
    c.SetBlock(std::make_shared<BlobBlock>(tc.rec), true);
    auto w = tx->Write(Bg(), false);
    ASSERT_FALSE(w.err) << w.err.Message();
    auto [tx2, c2] = f.Open(w.ref);
    auto out = FetchToBytes(Bg(), c2, tc.limit);
    if (!tc.want) {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(out->size(), tc.rec.total_size);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_TRUE(base::errors::Is(out.error(), tc.want)) << out.error().Message();
    if (!tc.message.empty()) {
      EXPECT_EQ(out.error().Message(), tc.message);
    }
    // Nothing is appended to a caller's buffer.
    std::string buf = "kept";
    EXPECT_TRUE(base::errors::Is(FetchToBuffer(Bg(), c2, buf, tc.limit), tc.want));
    EXPECT_EQ(buf, "kept");
  }
}

TEST(ValidateFull, Cases) {
  EXPECT_FALSE(ValidateFull(Bg(), nullptr, nullptr));
  Blob short_raw;
  short_raw.total_size = 5;
  short_raw.raw_data = "abcd";
  BlobBlock sr(short_raw);
  EXPECT_EQ(ValidateFull(Bg(), &sr, nullptr).Message(), "raw blob size mismatch: 4 != actual 5");
  Blob seven;
  seven.blob_type = static_cast<BlobType>(7);
  seven.total_size = 3;
  BlobBlock sv(seven);
  EXPECT_EQ(ValidateFull(Bg(), &sv, nullptr).Message(), "7: unknown blob type");
  BlobBlock nocursor(Chunked({MakeChunk(0, 100)}, 200));
  EXPECT_FALSE(ValidateFull(Bg(), &nocursor, nullptr));
  Blob empty_chunked;
  empty_chunked.blob_type = BlobType_CHUNKED;
  BlobBlock ec(empty_chunked);
  EXPECT_EQ(ValidateFull(Bg(), &ec, nullptr).Message(), "empty blobs must be of raw type");
}

TEST(Edit, AppendRaw) {
  Fixture f;
  for (auto [start, add, want] : {std::tuple{60000, 5000, BlobType_RAW},
                                  {60000, 6000, BlobType_CHUNKED},
                                  {0, 700000, BlobType_RAW}}) {
    auto [tx, c] = f.Open();
    std::string base = Random(static_cast<size_t>(start), 1);
    auto b = *BuildBlobWithBytes(Bg(), base, c);
    std::string more = Random(static_cast<size_t>(add), 2);
    ASSERT_FALSE(b->AppendData(Bg(), add, BytesReader(more), c, nullptr));
    EXPECT_EQ(b->rec.blob_type, want) << start << "+" << add;
    auto w = tx->Write(Bg(), false);
    ASSERT_FALSE(w.err) << w.err.Message();
    EXPECT_EQ(f.ReadAll(w.ref), base + more);
  }
  BlobBlock b;
  EXPECT_FALSE(b.AppendData(Bg(), 0, BytesReader(""), Cursor(), nullptr));
  EXPECT_EQ(b.AppendData(Bg(), -1, BytesReader(""), Cursor(), nullptr).Message(),
            "invalid blob append size");
}

TEST(Edit, AppendChunkedKeepsEarlierChunks) {
  Fixture f;
  std::string data = Random(2000000, 3);
  auto ref = f.Store(data);
  auto before = f.Load(ref);
  auto [tx, c] = f.Open(ref);
  auto b = *LoadBlob(Bg(), c);
  // A small append adds one chunk and keeps tail_start.
  uint64_t tail = b->index->rec.tail_start;
  size_t n_before = b->index->chunks.size();
  ASSERT_FALSE(b->AppendData(Bg(), 10, BytesReader("0123456789"), c, nullptr));
  EXPECT_EQ(b->index->chunks.size(), n_before + 1);
  EXPECT_EQ(b->index->chunks.back()->rec.size, 10u);
  EXPECT_EQ(b->index->rec.tail_start, tail);
  // A large one re-cuts from the tail; the chunks before it keep their references.
  std::string more = Random(1500000, 8);
  ASSERT_FALSE(
      b->AppendData(Bg(), static_cast<int64_t>(more.size()), BytesReader(more), c, nullptr));
  for (size_t i = 0; i + 1 < n_before; i++) {
    EXPECT_TRUE(
        b->index->chunks[i]->rec.data_ref->EqualVT(*before->index->chunks[i]->rec.data_ref));
  }
  EXPECT_FALSE(b->Validate());
  auto w = tx->Write(Bg(), false);
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(f.ReadAll(w.ref), data + "0123456789" + more);
}

TEST(Edit, GapsReadAsZeros) {
  Fixture f;
  std::string data = Random(1000000, 3);
  auto [tx, c] = f.Open(f.Store(data));
  auto b = *LoadBlob(Bg(), c);
  ASSERT_FALSE(b->Truncate(Bg(), c, nullptr, 1200000));  // grows: only total_size changes
  ASSERT_FALSE(b->AppendData(Bg(), 5, BytesReader("tail!"), c, nullptr));
  auto w = tx->Write(Bg(), false);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(f.ReadAll(w.ref), data + std::string(200000, '\0') + "tail!");
}

TEST(Edit, Truncate) {
  Fixture f;
  std::string data = Random(2000000, 4);
  auto ref = f.Store(data);
  {
    auto [tx, c] = f.Open(ref);
    auto b = *LoadBlob(Bg(), c);
    auto before = b->index->Record();
    ASSERT_FALSE(b->Truncate(Bg(), c, nullptr, 1000000));
    EXPECT_EQ(b->rec.total_size, 1000000u);
    EXPECT_EQ(b->index->GetEnd(), 1000000u);
    EXPECT_TRUE(b->index->chunks[0]->rec.EqualVT(*before.chunks[0]));
    auto w = tx->Write(Bg(), false);
    ASSERT_FALSE(w.err);
    EXPECT_EQ(f.ReadAll(w.ref), data.substr(0, 1000000));
  }
  {
    auto [tx, c] = f.Open(ref);
    auto b = *LoadBlob(Bg(), c);
    ASSERT_FALSE(b->Truncate(Bg(), c, nullptr, 786432));
    c.MarkDirty();
    EXPECT_EQ(b->rec.blob_type, BlobType_RAW);
    auto w = tx->Write(Bg(), false);
    EXPECT_EQ(f.ReadAll(w.ref), data.substr(0, 786432));
  }
  {
    auto [tx, c] = f.Open(ref);
    auto b = *LoadBlob(Bg(), c);
    ASSERT_FALSE(b->Truncate(Bg(), c, nullptr, 0));
    EXPECT_EQ(b->rec.blob_type, BlobType_RAW);
    EXPECT_EQ(b->index, nullptr);
    EXPECT_EQ(b->Truncate(Bg(), c, nullptr, -1).Message(), "negative blob size");
  }
  {
    // Extending a raw blob past the mark makes it chunked, zeros included.
    auto [tx, c] = f.Open();
    auto b = *BuildBlobWithBytes(Bg(), "abc", c);
    ASSERT_FALSE(b->Truncate(Bg(), c, nullptr, 800000));
    EXPECT_EQ(b->rec.blob_type, BlobType_CHUNKED);
    auto w = tx->Write(Bg(), false);
    EXPECT_EQ(f.ReadAll(w.ref), "abc" + std::string(800000 - 3, '\0'));
  }
}

}  // namespace
}  // namespace db::block::blob
