#include "db/store/kvtx/kvtx.h"

#include <gtest/gtest.h>

#include <set>

#include "db/block/store_test_util.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/runner.h"
#include "db/q9db/db.h"
#include "db/q9db/memstorage.h"
#include "net/testing/keys.h"

namespace db::store::kvtx {
namespace {

using base::context::Background;
using BucketConf = bucket::Config;
namespace kv = ::db::kvtx;

// lookup.disable marks which of two configurations of one revision is stored.
BucketConf Bucket(std::string id, uint32_t rev, bool mark = false) {
  BucketConf c;
  c.id = std::move(id);
  c.rev = rev;
  c.lookup.emplace().disable = mark;
  return c;
}

std::shared_ptr<const kvkey::Config> Layout() {
  return std::make_shared<const kvkey::Config>(kvkey::DefaultConfig());
}

Error Put(kv::Store& store, const std::string& key, const std::string& value) {
  return kv::RunTransaction(Background(), store, true,
                            [&](const Context& c, kv::Tx& tx) { return tx.Set(c, key, value); });
}

std::optional<std::string> Get(kv::Store& store, const std::string& key) {
  auto tx = *store.NewTransaction(Background(), false);
  auto v = tx->Get(Background(), key);
  tx->Discard();
  EXPECT_TRUE(v.has_value());
  return v ? *v : std::nullopt;
}

class VolumeStoreTest : public testing::Test {
 protected:
  std::vector<std::string> Keys(const std::string& id) {
    auto obj = store_->AccessObjectStore(ctx_, id, nullptr);
    EXPECT_TRUE(obj.has_value());
    std::vector<std::string> out;
    if (!obj) return out;
    EXPECT_EQ(kv::RunTransaction(ctx_, *obj->store, false,
                                 [&](const Context& c, kv::Tx& tx) {
                                   return tx.ScanPrefixKeys(c, "", [&](std::string_view k) {
                                     out.emplace_back(k);
                                     return Error();
                                   });
                                 }),
              nullptr);
    return out;
  }
  void Write(const std::string& id, const std::string& key) {
    auto obj = store_->AccessObjectStore(ctx_, id, nullptr);
    ASSERT_TRUE(obj.has_value());
    ASSERT_EQ(Put(*obj->store, key, "v"), nullptr);
    obj->release();
  }
  std::vector<std::string> ListIds(const char* pattern) {
    std::unique_ptr<re2::RE2> re;
    if (pattern) re = std::make_unique<re2::RE2>(pattern);
    auto got = store_->ListBucketInfo(ctx_, re.get());
    EXPECT_TRUE(got.has_value());
    std::vector<std::string> ids;
    for (auto& info : *got) ids.push_back(info.config->id);
    return ids;
  }

  Context ctx_ = Background();
  std::shared_ptr<kv::inmem::Store> kv_ = std::make_shared<kv::inmem::Store>();
  std::shared_ptr<KVTx> store_ = NewKVTx(nullptr, Layout(), kv_);
};

TEST_F(VolumeStoreTest, ObjectStoresAreIsolated) {
  EXPECT_TRUE(Keys("objs").empty());
  Write("a", "k1");
  Write("ab", "k2");
  Write("a", "k3");
  EXPECT_EQ(Keys("a"), (std::vector<std::string>{"k1", "k3"}));
  EXPECT_EQ(Keys("ab"), (std::vector<std::string>{"k2"}));
  EXPECT_EQ(Get(*kv_, "h/objs/a/k1"), "v");
  // Two handles on one id see the same keys.
  auto h1 = *store_->AccessObjectStore(ctx_, "a", nullptr);
  auto h2 = *store_->AccessObjectStore(ctx_, "a", nullptr);
  ASSERT_EQ(Put(*h1.store, "k4", ""), nullptr);
  EXPECT_EQ(Get(*h2.store, "k4"), "");

  ASSERT_EQ(store_->DeleteObjectStore(ctx_, "a"), nullptr);
  EXPECT_TRUE(Keys("a").empty());
  EXPECT_EQ(Keys("ab"), (std::vector<std::string>{"k2"}));
  EXPECT_EQ(store_->DeleteObjectStore(ctx_, "never-used"), nullptr);
}

// Ids holding "/" get key ranges of their own: "a/b" never lies inside "a", so deleting one
// store leaves the others' keys, and the keys of ids without "/" keep the plain layout.
TEST_F(VolumeStoreTest, IdsWithASlashKeepTheirOwnRange) {
  const std::vector<std::string> ids = {"a", "a/b", "a/", "/", "", "a/b/c", "a\xFF"};
  for (const auto& id : ids) Write(id, "k-" + id);
  Write("a", "b/keep");
  EXPECT_EQ(Get(*kv_, "h/objs/a/b/keep"), "v");
  std::set<std::string> deleted;
  auto expect_alone = [&] {
    for (const auto& id : ids) {
      std::vector<std::string> want;
      if (id == "a") want.push_back("b/keep");
      want.push_back("k-" + id);
      if (deleted.count(id)) want.clear();
      EXPECT_EQ(Keys(id), want) << testing::PrintToString(id);
    }
  };
  expect_alone();
  for (const char* gone : {"a/b", "a", ""}) {
    SCOPED_TRACE(gone);
    ASSERT_EQ(store_->DeleteObjectStore(ctx_, gone), nullptr);
    deleted.insert(gone);
    expect_alone();
  }
}

TEST_F(VolumeStoreTest, BucketRevisionRules) {
  struct Case {
    const char* name;
    BucketConf conf;
    bool updated;
    std::optional<uint32_t> previous_rev;
    uint32_t current_rev;
    bool current_mark;
  };
  const Case cases[] = {
      {"first", Bucket("b", 5), true, std::nullopt, 5, false},
      {"same rev, other fields", Bucket("b", 5, true), false, 5, 5, false},
      {"lower", Bucket("b", 4, true), false, 5, 5, false},
      {"higher", Bucket("b", 6, true), true, 5, 6, true},
  };
  for (const Case& c : cases) {
    auto got = store_->ApplyBucketConfig(ctx_, c.conf);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->updated, c.updated) << c.name;
    EXPECT_EQ(got->previous ? std::optional<uint32_t>(got->previous->rev) : std::nullopt,
              c.previous_rev)
        << c.name;
    ASSERT_TRUE(got->current.has_value());
    EXPECT_EQ(got->current->rev, c.current_rev) << c.name;
    EXPECT_EQ(got->current->lookup->disable, c.current_mark) << c.name;
    if (!c.updated) {
      EXPECT_EQ(got->previous, got->current) << c.name;
    }
    EXPECT_EQ((*store_->GetBucketConfig(ctx_, "b"))->lookup->disable, c.current_mark) << c.name;
  }
  // The stored bytes are the configuration's binary encoding.
  EXPECT_EQ(Get(*kv_, "h/bkt/c/b"), Bucket("b", 6, true).MarshalVT());
  for (auto [conf, err] : std::vector<std::pair<BucketConf, std::string>>{
           {Bucket("  ", 1), "bucket id cannot be empty"},
           {Bucket("c", 0), "bucket rev cannot be empty"}}) {
    auto got = store_->ApplyBucketConfig(ctx_, conf);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), err);
  }
  EXPECT_EQ(*store_->GetBucketConfig(ctx_, "c"), std::nullopt);
}

TEST_F(VolumeStoreTest, ListingMatchesAnywhereInTheId) {
  EXPECT_TRUE(ListIds(nullptr).empty());
  for (auto id : {"a1", "b1", "b2"}) ASSERT_TRUE(store_->ApplyBucketConfig(ctx_, Bucket(id, 1)));
  EXPECT_EQ(ListIds(nullptr), (std::vector<std::string>{"a1", "b1", "b2"}));
  EXPECT_EQ(ListIds("^b"), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(ListIds("1"), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_TRUE(ListIds("zzz").empty());
  auto info = store_->GetBucketInfo(ctx_, "b2");
  ASSERT_TRUE(info.has_value() && info->has_value());
  EXPECT_EQ((*info)->config->id, "b2");
  EXPECT_EQ(*store_->GetBucketInfo(ctx_, "none"), std::nullopt);
}

TEST_F(VolumeStoreTest, UndecodableConfigurationFailsAndIsKept) {
  const std::string key = "h/bkt/c/bad";
  ASSERT_EQ(Put(*kv_, key, "\xff\xff"), nullptr);
  EXPECT_FALSE(store_->GetBucketConfig(ctx_, "bad").has_value());
  EXPECT_FALSE(store_->GetBucketInfo(ctx_, "bad").has_value());
  EXPECT_FALSE(store_->ListBucketInfo(ctx_, nullptr).has_value());
  EXPECT_FALSE(store_->ApplyBucketConfig(ctx_, Bucket("bad", 9)).has_value());
  EXPECT_EQ(Get(*kv_, key), "\xff\xff");
}

TEST_F(VolumeStoreTest, PeerKeyRoundTripsAsPem) {
  EXPECT_EQ(*store_->LoadPeerPriv(ctx_), nullptr);
  auto pair = net::testing::NumberedKey(3);
  ASSERT_EQ(store_->StorePeerPriv(ctx_, *pair.priv), nullptr);
  auto back = store_->LoadPeerPriv(ctx_);
  ASSERT_TRUE(back.has_value());
  ASSERT_NE(*back, nullptr);
  EXPECT_TRUE((*back)->Equals(*pair.priv));
  auto stored = Get(*kv_, "h/priv");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->starts_with("-----BEGIN LIBP2P PRIVATE KEY-----"));
  // An empty stored value is no key.
  ASSERT_EQ(Put(*kv_, "h/priv", ""), nullptr);
  EXPECT_EQ(*store_->LoadPeerPriv(ctx_), nullptr);
  EXPECT_EQ(store_->Execute(ctx_), nullptr);
}

// Blocks live at prefix ‖ block prefix ‖ encoded reference, holding their bytes unchanged; reads
// check the bytes against the reference unless the settings turn that off.
TEST_F(VolumeStoreTest, BlocksLiveUnderTheBlockPrefix) {
  EXPECT_EQ(store_->GetHashType(), net::hash::HashType_SHA256);
  auto put = store_->PutBlock(ctx_, "hello", nullptr);
  ASSERT_TRUE(put.has_value());
  const std::string key = "h/b/" + put->ref.MarshalVT();
  EXPECT_EQ(Get(*kv_, key), "hello");
  EXPECT_EQ(*store_->GetBlock(ctx_, put->ref), "hello");
  auto view = store_->BeginReadOperation(ctx_);
  ASSERT_TRUE(view.has_value());
  EXPECT_NE(dynamic_cast<Store*>(view->store.get()), nullptr) << "the view is a volume store";
  EXPECT_EQ(*view->store->GetBlock(ctx_, put->ref), "hello");
  view->release();

  ASSERT_EQ(Put(*kv_, key, "jello"), nullptr);
  EXPECT_FALSE(store_->GetBlock(ctx_, put->ref).has_value()) << "a corrupt block is refused";
  auto lax = std::make_shared<Config>();
  lax->disable_hash_get = true;
  lax->hash_type = net::hash::HashType_BLAKE3;
  auto vol = NewKVTx(lax, Layout(), kv_);
  EXPECT_EQ(*vol->GetBlock(ctx_, put->ref), "jello");
  EXPECT_EQ(vol->GetHashType(), net::hash::HashType_BLAKE3);
}

// A block store whose read view is another store, with a counted release, or that fails.
class ViewingStore final : public block::storetest::MemForwardingStore {
 public:
  Result<block::ReadOperation> BeginReadOperation(const Context&) override {
    if (fail) return base::errors::Fail(fail);
    return block::ReadOperation{view, [this] { ++released; }};
  }

  block::StorePtr view;
  int released = 0;
  Error fail;
};

TEST(VolumeStoreBlocks, ReadOperationsWrapTheBlockStoresView) {
  auto kv = std::make_shared<kv::inmem::Store>();
  auto blk = std::make_shared<ViewingStore>();
  auto inner = std::make_shared<block::MemStore>();
  auto ref = inner->PutBlock(Background(), "in the view", nullptr)->ref;
  blk->view = inner;
  KVTx vol(nullptr, kvkey::KVKey(Layout()), kv, blk);
  auto op = vol.BeginReadOperation(Background());
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(*op->store->GetBlock(Background(), ref), "in the view");
  EXPECT_EQ(*vol.GetBlock(Background(), ref), std::nullopt);
  // The view keeps the volume store's other parts.
  auto& view = dynamic_cast<KVTx&>(*op->store);
  ASSERT_TRUE(view.ApplyBucketConfig(Background(), Bucket("b", 1)).has_value());
  EXPECT_TRUE(*vol.GetBucketConfig(Background(), "b"));
  op->release();
  EXPECT_EQ(blk->released, 1) << "the block store's release, unchanged";

  blk->fail = base::errors::New("no view");
  auto failed = vol.BeginReadOperation(Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), blk->fail);
}

TEST(VolumeStoreBlocks, EveryBlockOperationReachesTheBlockStore) {
  auto kv = std::make_shared<kv::inmem::Store>();
  auto log = std::make_shared<block::storetest::LogStore>();
  log->features = block::STORE_FEATURE_NATIVE_BATCH_PUT;
  KVTx vol(nullptr, kvkey::KVKey(Layout()), kv, log);
  auto ctx = Background();
  auto put = vol.PutBlock(ctx, "data", nullptr);
  ASSERT_TRUE(put.has_value());
  EXPECT_FALSE(put->existed);
  EXPECT_TRUE(*vol.GetBlockExists(ctx, put->ref));
  EXPECT_EQ(*vol.GetBlockExistsBatch(ctx, std::vector{put->ref}), std::vector<bool>{true});
  EXPECT_EQ((*vol.GetStoredBlock(ctx, put->ref))->Data, "data");
  EXPECT_EQ((*vol.StatBlock(ctx, put->ref))->Size, 4);
  block::PutBatchEntry e;
  e.Ref = *block::BuildBlockRef("more", nullptr);
  e.Data = "more";
  EXPECT_EQ(*vol.PutBlockBatch(ctx, std::vector{e}), std::vector<bool>{false});
  EXPECT_EQ(vol.RmBlock(ctx, put->ref), nullptr);
  EXPECT_TRUE(*vol.Sync(ctx));
  vol.BeginDeferFlush();
  EXPECT_EQ(vol.EndDeferFlush(ctx), nullptr);
  EXPECT_EQ(vol.GetSupportedFeatures(), block::STORE_FEATURE_NATIVE_BATCH_PUT);
  EXPECT_EQ(log->TakeLog(),
            (std::vector<std::string>{"put", "exists", "exists", "get-stored", "batch:1", "rm",
                                      "sync", "begin-defer", "end-defer"}));
  EXPECT_EQ(Get(*kv, "h/b/" + put->ref.MarshalVT()), std::nullopt) << "blocks bypass KVTx";

  // A block store without deferred flushing: the pair does nothing.
  KVTx plain(nullptr, kvkey::KVKey(Layout()), kv, std::make_shared<block::MemStore>());
  plain.BeginDeferFlush();
  EXPECT_EQ(plain.EndDeferFlush(ctx), nullptr);
}

// Purging deletes every key from inside its own scan, which the database engine must allow.
TEST(VolumeStoreObjects, PurgeOverTheDatabaseEngine) {
  auto db = q9db::DB::OpenStorage(
      std::make_unique<q9db::MemStorage>(std::make_shared<q9db::MemDisk>()), q9db::Options{});
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  std::shared_ptr<kv::Store> engine = std::move(*db);
  auto vol = NewKVTx(nullptr, Layout(), engine);
  auto obj = *vol->AccessObjectStore(Background(), "o", nullptr);
  ASSERT_EQ(kv::RunTransaction(Background(), *obj.store, true,
                               [](const Context& c, kv::Tx& tx) {
                                 for (int i = 0; i < 500; i++) {
                                   if (Error e = tx.Set(c, "k" + std::to_string(i), "v")) return e;
                                 }
                                 return Error();
                               }),
            nullptr);
  ASSERT_EQ(Put(*engine, "h/objs/p/kept", "v"), nullptr);
  ASSERT_EQ(vol->DeleteObjectStore(Background(), "o"), nullptr);
  size_t left = 0;
  ASSERT_EQ(kv::RunTransaction(Background(), *engine, false,
                               [&](const Context& c, kv::Tx& tx) {
                                 return tx.ScanPrefixKeys(c, "", [&](std::string_view) {
                                   ++left;
                                   return Error();
                                 });
                               }),
            nullptr);
  EXPECT_EQ(left, 1u);
}

TEST(ResolveHashType, DefaultsToSha256) {
  EXPECT_EQ(ResolveHashType(nullptr), net::hash::HashType_SHA256);
  Config c;
  EXPECT_EQ(ResolveHashType(&c), net::hash::HashType_SHA256);
  c.hash_type = net::hash::HashType_BLAKE3;
  EXPECT_EQ(ResolveHashType(&c), net::hash::HashType_BLAKE3);
  auto json = c.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"hashType":"HashType_BLAKE3"})");
  Config back;
  ASSERT_EQ(back.UnmarshalJSON(R"({"hash_type":"HashType_SHA1","disable_hash_get":true})"),
            nullptr);
  EXPECT_EQ(back.hash_type, net::hash::HashType_SHA1);
  EXPECT_TRUE(back.disable_hash_get);
}

}  // namespace
}  // namespace db::store::kvtx
