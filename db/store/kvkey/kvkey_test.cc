#include "db/store/kvkey/kvkey.h"

#include <gtest/gtest.h>

namespace db::store::kvkey {
namespace {

TEST(KVKey, GoldenKeysOfTheDefaultAndEmptyLayouts) {
  KVKey def(std::make_shared<Config>(DefaultConfig()));
  KVKey none(nullptr);
  KVKey empty(std::make_shared<Config>());
  struct Case {
    std::string got, want;
  };
  for (const Case& c : std::vector<Case>{
           {def.GetBlockFullPrefix(), "h/b/"},
           {def.GetBlockKey(std::string("\x0a\x22\x08\x01", 4)),
            std::string("h/b/\x0a\x22\x08\x01", 8)},
           {def.GetFormatVersionKey(), "h/format"},
           {def.GetBucketConfigFullPrefix(), "h/bkt/c/"},
           {def.GetBucketConfigKey("ab"), "h/bkt/c/ab"},
           {def.GetPeerPrivKey(), "h/priv"},
           {def.GetObjectStoreFullPrefix(), "h/objs/"},
           {def.GetObjectStorePrefixByID("volume-gc"), "h/objs/volume-gc/"},
           {none.GetBlockKey("raw"), "raw"},
           {none.GetFormatVersionKey(), "format"},
           {none.GetBucketConfigKey("id"), "id"},
           {none.GetPeerPrivKey(), ""},
           {none.GetObjectStorePrefixByID("x"), "x/"},
           {empty.GetObjectStorePrefixByID("x"), "x/"},
           {empty.GetBlockFullPrefix(), ""},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(def.GetObjectStorePrefixByID("volume-gc").size(), 17u);
  EXPECT_EQ(def.GetBucketConfigKey("ab").size(), 10u);
}

TEST(KVKey, PrefixesOfTheDefaultLayoutDoNotOverlap) {
  KVKey k(std::make_shared<Config>(DefaultConfig()));
  auto covers = [](const std::string& prefix, const std::string& key) {
    return key.starts_with(prefix);
  };
  EXPECT_FALSE(covers(k.GetBlockFullPrefix(), k.GetBucketConfigKey("b1")));
  for (const auto& p : {k.GetBlockFullPrefix(), k.GetBucketConfigFullPrefix()}) {
    EXPECT_FALSE(covers(p, k.GetFormatVersionKey())) << p;
    EXPECT_FALSE(covers(p, k.GetPeerPrivKey())) << p;
  }
  EXPECT_FALSE(covers(k.GetObjectStorePrefixByID("a"), k.GetObjectStorePrefixByID("ab")));
  EXPECT_FALSE(covers(k.GetObjectStorePrefixByID("ab"), k.GetObjectStorePrefixByID("a")));
  // An id holding "/" falls inside another's range; the volume store refuses such ids.
  EXPECT_TRUE(covers(k.GetObjectStorePrefixByID("a"), k.GetObjectStorePrefixByID("a/b")));
}

TEST(KVKey, FollowsChangesOfItsConfiguration) {
  auto conf = std::make_shared<Config>();
  KVKey k(conf);
  EXPECT_EQ(k.GetPeerPrivKey(), "");
  conf->prefix = "p/";
  conf->peer_priv_key = "key";
  EXPECT_EQ(k.GetPeerPrivKey(), "p/key");
}

TEST(KVKeyConfig, JsonUsesBase64AndAcceptsSnakeCase) {
  Config c = DefaultConfig();
  auto json = c.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find("\"bucketConfigPrefix\":\"Ymt0L2Mv\""), std::string::npos) << *json;
  Config back;
  ASSERT_EQ(back.UnmarshalJSON(*json), nullptr);
  EXPECT_EQ(back, c);
  Config snake;
  ASSERT_EQ(snake.UnmarshalJSON(R"({"object_store_prefix":"b2Jqcy8="})"), nullptr);
  EXPECT_EQ(snake.object_store_prefix, "objs/");
  Config bin;
  ASSERT_EQ(bin.UnmarshalVT(c.MarshalVT()), nullptr);
  EXPECT_EQ(bin, c);
  EXPECT_EQ(Validate(nullptr), nullptr);
}

}  // namespace
}  // namespace db::store::kvkey
