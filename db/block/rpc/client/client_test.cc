#include "db/block/rpc/client/client.h"

#include <gtest/gtest.h>

#include "db/block/memstore.h"
#include "db/block/readstats.h"
#include "db/block/rpc/server/server.h"
#include "db/block/store/store.h"
#include "rpc/vrpc/server.h"

namespace db::block::rpc::client {
namespace {

using base::context::Background;
namespace wire = ::block::rpc;

// A client and a server over a memory store, joined by an in-process pipe.
struct Served {
  std::shared_ptr<MemStore> mem = std::make_shared<MemStore>();
  std::shared_ptr<::rpc::vrpc::Mux> mux = ::rpc::vrpc::NewMux();
  std::shared_ptr<::rpc::vrpc::Client> cc;
  explicit Served(server::ReadPolicy policy = {}) {
    EXPECT_FALSE(mux->Register(
        wire::NewVRPCBlockStoreHandler(server::NewBlockStoreWithPolicy(mem, policy), "")));
    cc = ::rpc::vrpc::NewClient(::rpc::vrpc::NewServerPipe(::rpc::vrpc::NewServer(mux)));
  }
  std::shared_ptr<BlockStore> Client(bool read_only = false) {
    return std::make_shared<BlockStore>(wire::NewVRPCBlockStoreClient(cc),
                                        net::hash::HashType_UNKNOWN, read_only);
  }
};

TEST(BlockStoreRpc, RoundTripsOverAPipe) {
  Served s;
  auto st = s.Client();
  PutOpts opts;
  opts.refs_known = true;
  auto put = st->PutBlock(Background(), "hello", &opts);
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_FALSE(put->existed);
  EXPECT_TRUE(st->PutBlock(Background(), "hello", nullptr)->existed);
  EXPECT_EQ(**st->GetBlock(Background(), put->ref), "hello");
  auto blk = st->GetStoredBlock(Background(), put->ref);
  ASSERT_TRUE(blk && *blk);
  EXPECT_TRUE((*blk)->RefsKnown);
  EXPECT_TRUE(*st->GetBlockExists(Background(), put->ref));

  BlockRef missing = *BuildBlockRef("missing", nullptr);
  EXPECT_FALSE(*st->GetBlock(Background(), missing));
  EXPECT_FALSE(*st->GetStoredBlock(Background(), missing));
  EXPECT_FALSE(*st->StatBlock(Background(), missing));
  auto stat = st->StatBlock(Background(), put->ref);
  ASSERT_TRUE(stat && *stat);
  EXPECT_EQ((*stat)->Size, -1);

  std::vector<PutBatchEntry> batch(2);
  batch[0].Data = "hello";
  batch[1].Data = "world";
  EXPECT_EQ(*st->PutBlockBatch(Background(), batch), (std::vector<bool>{true, false}));
  std::vector<BlockRef> refs{missing, put->ref};
  EXPECT_EQ(*st->GetBlockExistsBatch(Background(), refs), (std::vector<bool>{false, true}));
  EXPECT_FALSE(st->RmBlock(Background(), put->ref));
  EXPECT_FALSE(*st->GetBlockExists(Background(), put->ref));
  EXPECT_TRUE(*st->Sync(Background()));
  EXPECT_EQ(st->GetSupportedFeatures(), s.mem->GetSupportedFeatures());

  // A store failure crosses as its text alone.
  PutOpts forced;
  forced.force_block_ref = *BuildBlockRef("other", nullptr);
  auto bad = st->PutBlock(Background(), "mine", &forced);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), ErrBlockRefMismatch.Message());
  EXPECT_FALSE(base::errors::Is(bad.error(), ErrBlockRefMismatch));
}

TEST(BlockStoreRpc, ReadOnlyClientRefusesWritesWithoutACall) {
  Served s;
  auto st = s.Client(true);
  EXPECT_EQ(st->PutBlock(Background(), "x", nullptr).error(), store::ErrReadOnly);
  EXPECT_EQ(st->PutBlockBatch(Background(), {}).error(), store::ErrReadOnly);
  EXPECT_EQ(st->RmBlock(Background(), *BuildBlockRef("x", nullptr)), store::ErrReadOnly);
  EXPECT_EQ(s.mem->Len(), 0u);
  EXPECT_TRUE(s.Client()->PutBlockBatch(Background(), {})->empty());
}

// A service of scripted answers that records what it was sent.
class FakeClient final : public wire::VRPCBlockStoreClient {
 public:
  Result<wire::GetBlockResponse> GetBlock(const Context&,
                                          const wire::GetBlockRequest& in) override {
    reads.push_back(in);
    return wire::GetBlockResponse();
  }
  Result<wire::GetBlockExistsResponse> GetBlockExists(const Context&,
                                                      const wire::GetBlockExistsRequest&) override {
    return wire::GetBlockExistsResponse();
  }
  Result<wire::GetBlockExistsBatchResponse> GetBlockExistsBatch(
      const Context&, const wire::GetBlockExistsBatchRequest& in) override {
    wire::GetBlockExistsBatchResponse out;
    out.exists.assign(in.refs.size() + 1, true);
    return out;
  }
  Result<wire::GetHashTypeResponse> GetHashType(const Context&,
                                                const wire::GetHashTypeRequest&) override {
    return wire::GetHashTypeResponse();
  }
  Result<wire::GetSupportedFeaturesResponse> GetSupportedFeatures(
      const Context&, const wire::GetSupportedFeaturesRequest&) override {
    ++feature_calls;
    if (fail_features) return base::errors::Fail(base::errors::New("down"));
    wire::GetSupportedFeaturesResponse out;
    out.features = static_cast<StoreFeature>(3);
    return out;
  }
  Result<wire::PutBlockResponse> PutBlock(const Context&, const wire::PutBlockRequest&) override {
    return wire::PutBlockResponse();
  }
  Result<wire::PutBlockBatchResponse> PutBlockBatch(const Context&,
                                                    const wire::PutBlockBatchRequest& in) override {
    batches.push_back(in.entries.size());
    wire::PutBlockBatchResponse out;
    out.existed.assign(in.entries.size() - (short_answer ? 1 : 0), false);
    return out;
  }
  Result<wire::RmBlockResponse> RmBlock(const Context&, const wire::RmBlockRequest&) override {
    return wire::RmBlockResponse();
  }
  std::shared_ptr<::rpc::vrpc::Client> VRPCClient() const override { return nullptr; }
  Result<wire::StatBlockResponse> StatBlock(const Context&,
                                            const wire::StatBlockRequest&) override {
    return wire::StatBlockResponse();
  }
  Result<wire::SyncResponse> Sync(const Context&, const wire::SyncRequest&) override {
    wire::SyncResponse out;
    out.fenced = true;
    out.error = "disk gone";
    return out;
  }

  std::vector<wire::GetBlockRequest> reads;
  std::vector<size_t> batches;
  int feature_calls = 0;
  bool fail_features = false;
  bool short_answer = false;
};

// An entry whose counted size (encoded size + 10) is exactly n bytes.
PutBatchEntry EntryOfCountedSize(size_t n) {
  PutBatchEntry e;
  wire::PutBlockBatchEntry we;
  for (size_t len = n - 16; len < n - 10; ++len) {  // tag, length varint, data
    we.data.assign(len, 'x');
    if (we.SizeVT() + 10 == n) break;
  }
  EXPECT_EQ(we.SizeVT() + 10, n);
  e.Data = we.data;
  return e;
}

TEST(BlockStoreRpcClient, ReadsAreCheckedAgainstTheirReference) {
  // A far store that answers every read with other bytes.
  class Liar final : public StoreOps {
   public:
    Result<std::optional<std::string>> GetBlock(const Context&, const BlockRef&) override {
      return std::optional<std::string>("not the block");
    }
    Result<bool> GetBlockExists(const Context&, const BlockRef&) override { return true; }
    HashType GetHashType() const override { return net::hash::HashType_SHA256; }
    Result<PutResult> PutBlock(const Context&, std::string_view, const PutOpts*) override {
      return base::errors::Fail(base::errors::New("no"));
    }
    Error RmBlock(const Context&, const BlockRef&) override { return nullptr; }
    Result<std::optional<BlockStat>> StatBlock(const Context&, const BlockRef&) override {
      return std::optional<BlockStat>();
    }
    Result<bool> Sync(const Context&) override { return true; }
  };
  auto mux = ::rpc::vrpc::NewMux();
  ASSERT_FALSE(mux->Register(
      wire::NewVRPCBlockStoreHandler(server::NewBlockStore(std::make_shared<Liar>()), "")));
  auto cc = ::rpc::vrpc::NewClient(::rpc::vrpc::NewServerPipe(::rpc::vrpc::NewServer(mux)));
  BlockStore st(wire::NewVRPCBlockStoreClient(cc), net::hash::HashType_SHA256, true);
  BlockRef ref = *BuildBlockRef("the block", nullptr);
  for (bool stored : {false, true}) {
    Error err = stored ? st.GetStoredBlock(Background(), ref).error()
                       : st.GetBlock(Background(), ref).error();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("hash mismatch"), std::string::npos) << err.Message();
  }
}

TEST(BlockStoreRpcClient, BatchesSplitByCountedSize) {
  auto fake = std::make_shared<FakeClient>();
  BlockStore st(fake, net::hash::HashType_UNKNOWN, false);
  std::vector<PutBatchEntry> three(3, EntryOfCountedSize(2 << 20));
  EXPECT_EQ(st.PutBlockBatch(Background(), three)->size(), 3u);
  EXPECT_EQ(fake->batches, (std::vector<size_t>{2, 1}));

  fake->batches.clear();
  std::vector<PutBatchEntry> big{EntryOfCountedSize(5 << 20), PutBatchEntry()};
  big[1].Data = "small";
  EXPECT_EQ(st.PutBlockBatch(Background(), big)->size(), 2u);
  EXPECT_EQ(fake->batches, (std::vector<size_t>{1, 1}));

  fake->short_answer = true;
  EXPECT_EQ(st.PutBlockBatch(Background(), big).error(), ErrBatchResultCount);
  std::vector<BlockRef> refs(2);
  EXPECT_EQ(st.GetBlockExistsBatch(Background(), refs).error(), ErrExistsResultCount);

  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  EXPECT_TRUE(base::errors::Is(st.PutBlockBatch(ctx, three).error(), base::context::Canceled()));
}

TEST(BlockStoreRpcClient, FeaturesAskedOnceAndBackgroundReads) {
  for (bool read_only : {false, true}) {
    auto fake = std::make_shared<FakeClient>();
    BlockStore st(fake, net::hash::HashType_UNKNOWN, read_only);
    EXPECT_EQ(static_cast<int>(st.GetSupportedFeatures()), read_only ? 2 : 3);
    EXPECT_EQ(static_cast<int>(st.GetSupportedFeatures()), read_only ? 2 : 3);
    EXPECT_EQ(fake->feature_calls, 1);
  }
  auto fake = std::make_shared<FakeClient>();
  fake->fail_features = true;
  BlockStore st(fake, net::hash::HashType_BLAKE3, false);
  EXPECT_EQ(static_cast<int>(st.GetSupportedFeatures()), 0);
  fake->fail_features = false;
  EXPECT_EQ(static_cast<int>(st.GetSupportedFeatures()), 0);
  EXPECT_EQ(st.GetHashType(), net::hash::HashType_BLAKE3);

  BlockRef ref = *BuildBlockRef("r", nullptr);
  (void)st.GetBlock(Background(), ref);
  (void)st.GetBlock(WithReadClass(Background(), kReadClassBackground), ref);
  (void)st.GetStoredBlock(WithReadClass(Background(), 2), ref);
  ASSERT_EQ(fake->reads.size(), 3u);
  EXPECT_FALSE(fake->reads[0].background);
  EXPECT_TRUE(fake->reads[1].background);
  EXPECT_FALSE(fake->reads[2].background);
  EXPECT_TRUE(fake->reads[2].with_refs);

  auto synced = st.Sync(Background());
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().Message(), "disk gone");
}

TEST(BlockStoreRpcHandler, DispatchesByServiceAndMethod) {
  auto h = wire::NewVRPCBlockStoreHandler(server::NewBlockStore(std::make_shared<MemStore>()), "");
  EXPECT_EQ(h->GetServiceID(), "block.rpc.BlockStore");
  auto ids = h->GetMethodIDs();
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids.front(), "GetHashType");
  EXPECT_EQ(ids.back(), "Sync");
  EXPECT_FALSE(h->InvokeMethod("other.Service", "Sync", nullptr).first);
  EXPECT_FALSE(h->InvokeMethod("", "sync", nullptr).first);
}

}  // namespace
}  // namespace db::block::rpc::client
