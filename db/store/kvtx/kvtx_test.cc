#include "db/store/kvtx/kvtx.h"

#include <gtest/gtest.h>

#include "db/kvtx/inmem/inmem.h"
#include "db/store/kvtx/testconf.pb.h"
#include "net/testing/keys.h"

namespace db::store::kvtx {
namespace testconf {

// The validation rules of bucket configurations.
base::errors::Error Validate(const Config* c) {
  std::string_view id = c->id;
  if (id.find_first_not_of(' ') == std::string_view::npos) {
    return base::errors::New("bucket id cannot be empty");
  }
  if (c->rev == 0) return base::errors::New("bucket rev cannot be empty");
  return nullptr;
}

}  // namespace testconf

namespace {

using base::context::Background;
using Conf = testconf::Config;
using Store = KVTx<Conf, testconf::BucketInfo>;

Conf Bucket(std::string id, uint32_t rev, std::string note = {}) {
  Conf c;
  c.id = std::move(id);
  c.rev = rev;
  c.note = std::move(note);
  return c;
}

class VolumeStoreTest : public testing::Test {
 protected:
  std::vector<std::string> Keys(const std::string& id) {
    auto obj = store_.AccessObjectStore(ctx_, id, nullptr);
    EXPECT_TRUE(obj.has_value());
    std::vector<std::string> out;
    EXPECT_EQ(::db::kvtx::RunTransaction(ctx_, *obj->store, false,
                                         [&](const Context& c, ::db::kvtx::Tx& tx) {
                                           return tx.ScanPrefixKeys(c, "", [&](std::string_view k) {
                                             out.emplace_back(k);
                                             return Error();
                                           });
                                         }),
              nullptr);
    return out;
  }
  void Write(const std::string& id, const std::string& key) {
    auto obj = store_.AccessObjectStore(ctx_, id, nullptr);
    ASSERT_TRUE(obj.has_value());
    ASSERT_EQ(::db::kvtx::RunTransaction(
                  ctx_, *obj->store, true,
                  [&](const Context& c, ::db::kvtx::Tx& tx) { return tx.Set(c, key, "v"); }),
              nullptr);
    obj->release();
  }
  std::vector<std::string> ListIds(const char* pattern) {
    std::unique_ptr<re2::RE2> re;
    if (pattern) re = std::make_unique<re2::RE2>(pattern);
    auto got = store_.ListBucketInfo(ctx_, re.get());
    EXPECT_TRUE(got.has_value());
    std::vector<std::string> ids;
    for (auto& info : *got) ids.push_back(info.config->id);
    return ids;
  }

  Context ctx_ = Background();
  std::shared_ptr<::db::kvtx::inmem::Store> kv_ = std::make_shared<::db::kvtx::inmem::Store>();
  Store store_{nullptr, kvkey::KVKey(std::make_shared<kvkey::Config>(kvkey::DefaultConfig())), kv_};
};

TEST_F(VolumeStoreTest, ObjectStoresAreIsolated) {
  EXPECT_TRUE(Keys("objs").empty());
  Write("a", "k1");
  Write("ab", "k2");
  Write("a", "k3");
  EXPECT_EQ(Keys("a"), (std::vector<std::string>{"k1", "k3"}));
  EXPECT_EQ(Keys("ab"), (std::vector<std::string>{"k2"}));
  // Two handles on one id see the same keys.
  auto h1 = *store_.AccessObjectStore(ctx_, "a", nullptr);
  auto h2 = *store_.AccessObjectStore(ctx_, "a", nullptr);
  ASSERT_EQ(::db::kvtx::RunTransaction(
                ctx_, *h1.store, true,
                [](const Context& c, ::db::kvtx::Tx& tx) { return tx.Set(c, "k4", ""); }),
            nullptr);
  auto t2 = *h2.store->NewTransaction(ctx_, false);
  EXPECT_TRUE(*t2->Exists(ctx_, "k4"));

  ASSERT_EQ(store_.DeleteObjectStore(ctx_, "a"), nullptr);
  EXPECT_TRUE(Keys("a").empty());
  EXPECT_EQ(Keys("ab"), (std::vector<std::string>{"k2"}));
  EXPECT_EQ(store_.DeleteObjectStore(ctx_, "never-used"), nullptr);
}

TEST_F(VolumeStoreTest, IdsWithASlashAreRefused) {
  Write("a", "keep");
  for (const char* id : {"a/b", "/", "a/"}) {
    EXPECT_EQ(store_.AccessObjectStore(ctx_, id, nullptr).error(), ErrObjectStoreID()) << id;
    EXPECT_EQ(store_.DeleteObjectStore(ctx_, id), ErrObjectStoreID()) << id;
  }
  EXPECT_EQ(Keys("a"), (std::vector<std::string>{"keep"}));
}

TEST_F(VolumeStoreTest, BucketRevisionRules) {
  struct Case {
    Conf conf;
    bool updated;
    std::optional<uint32_t> previous_rev;
    uint32_t current_rev;
    std::string current_note;
  };
  const std::vector<Case> cases = {
      {Bucket("b", 5, "first"), true, std::nullopt, 5, "first"},
      {Bucket("b", 5, "same rev"), false, 5, 5, "first"},
      {Bucket("b", 4, "lower"), false, 5, 5, "first"},
      {Bucket("b", 6, "higher"), true, 5, 6, "higher"},
  };
  for (const auto& c : cases) {
    auto got = store_.ApplyBucketConfig(ctx_, c.conf);
    ASSERT_TRUE(got.has_value()) << c.conf.note;
    EXPECT_EQ(got->updated, c.updated) << c.conf.note;
    EXPECT_EQ(got->previous ? std::optional<uint32_t>(got->previous->rev) : std::nullopt,
              c.previous_rev)
        << c.conf.note;
    ASSERT_TRUE(got->current.has_value());
    EXPECT_EQ(got->current->rev, c.current_rev) << c.conf.note;
    EXPECT_EQ(got->current->note, c.current_note) << c.conf.note;
    EXPECT_EQ((*store_.GetBucketConfig(ctx_, "b"))->note, c.current_note) << c.conf.note;
  }
  for (auto [conf, err] :
       std::vector<std::pair<Conf, std::string>>{{Bucket("  ", 1), "bucket id cannot be empty"},
                                                 {Bucket("c", 0), "bucket rev cannot be empty"}}) {
    auto got = store_.ApplyBucketConfig(ctx_, conf);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), err);
  }
  EXPECT_EQ(*store_.GetBucketConfig(ctx_, "c"), std::nullopt);
}

TEST_F(VolumeStoreTest, ListingMatchesAnywhereInTheId) {
  EXPECT_TRUE(ListIds(nullptr).empty());
  for (auto id : {"a1", "b1", "b2"}) ASSERT_TRUE(store_.ApplyBucketConfig(ctx_, Bucket(id, 1)));
  EXPECT_EQ(ListIds(nullptr), (std::vector<std::string>{"a1", "b1", "b2"}));
  EXPECT_EQ(ListIds("^b"), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(ListIds("1"), (std::vector<std::string>{"a1", "b1"}));
  EXPECT_TRUE(ListIds("zzz").empty());
  auto info = store_.GetBucketInfo(ctx_, "b2");
  ASSERT_TRUE(info.has_value() && info->has_value());
  EXPECT_EQ((*info)->config->id, "b2");
  EXPECT_EQ(*store_.GetBucketInfo(ctx_, "none"), std::nullopt);
}

TEST_F(VolumeStoreTest, UndecodableConfigurationFailsAndIsKept) {
  kvkey::KVKey k(std::make_shared<kvkey::Config>(kvkey::DefaultConfig()));
  ASSERT_EQ(::db::kvtx::RunTransaction(ctx_, *kv_, true,
                                       [&](const Context& c, ::db::kvtx::Tx& tx) {
                                         return tx.Set(c, k.GetBucketConfigKey("bad"), "\xff\xff");
                                       }),
            nullptr);
  EXPECT_FALSE(store_.GetBucketConfig(ctx_, "bad").has_value());
  EXPECT_FALSE(store_.ListBucketInfo(ctx_, nullptr).has_value());
  EXPECT_FALSE(store_.ApplyBucketConfig(ctx_, Bucket("bad", 9)).has_value());
  auto tx = *kv_->NewTransaction(ctx_, false);
  EXPECT_EQ(*tx->Get(ctx_, k.GetBucketConfigKey("bad")), std::optional<std::string>("\xff\xff"));
}

TEST_F(VolumeStoreTest, PeerKeyRoundTripsAsPem) {
  EXPECT_EQ(*store_.LoadPeerPriv(ctx_), nullptr);
  auto pair = net::testing::NumberedKey(3);
  ASSERT_EQ(store_.StorePeerPriv(ctx_, *pair.priv), nullptr);
  auto back = store_.LoadPeerPriv(ctx_);
  ASSERT_TRUE(back.has_value());
  ASSERT_NE(*back, nullptr);
  EXPECT_TRUE((*back)->Equals(*pair.priv));
  auto tx = *kv_->NewTransaction(ctx_, false);
  auto stored = *tx->Get(ctx_, "h/priv");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->starts_with("-----BEGIN LIBP2P PRIVATE KEY-----"));
  tx->Discard();
  // An empty stored value is no key.
  ASSERT_EQ(::db::kvtx::RunTransaction(
                ctx_, *kv_, true,
                [](const Context& c, ::db::kvtx::Tx& t) { return t.Set(c, "h/priv", ""); }),
            nullptr);
  EXPECT_EQ(*store_.LoadPeerPriv(ctx_), nullptr);
  EXPECT_EQ(store_.Execute(ctx_), nullptr);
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

// The store over the bucket records answers as a bucket store.
TEST(BucketKVTx, IsTheBucketStore) {
  auto kv = std::make_shared<::db::kvtx::inmem::Store>();
  BucketKVTx kvtx(nullptr, kvkey::KVKey(std::make_shared<kvkey::Config>(kvkey::DefaultConfig())),
                  kv);
  bucket::store::Store& store = kvtx;
  auto first = store.ApplyBucketConfig(Background(), *bucket::NewConfig("b", 2, nullptr));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->updated);
  EXPECT_FALSE(first->previous);
  auto lower = store.ApplyBucketConfig(Background(), *bucket::NewConfig("b", 1, nullptr));
  EXPECT_FALSE(lower->updated);
  EXPECT_EQ(lower->previous->rev, 2u);
  EXPECT_EQ(lower->current->rev, 2u);
  EXPECT_EQ((*store.GetBucketInfo(Background(), "b"))->config->rev, 2u);
  EXPECT_FALSE(*store.GetBucketConfig(Background(), "unknown"));
  EXPECT_EQ(store.ListBucketInfo(Background(), nullptr)->size(), 1u);
  EXPECT_EQ(store.ApplyBucketConfig(Background(), bucket::Config()).error(),
            bucket::ErrBucketIDEmpty);
}

}  // namespace
}  // namespace db::store::kvtx
