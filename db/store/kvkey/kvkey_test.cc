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
}

// No object store's range holds another's keys, whatever bytes the ids hold: "a/b" is not inside
// "a", and neither are ids that spell out the escape.
TEST(KVKey, ObjectStoreRangesNeverNest) {
  KVKey k(std::make_shared<Config>(DefaultConfig()));
  const std::vector<std::string> ids = {"",
                                        "a",
                                        "ab",
                                        "a/",
                                        "a/b",
                                        "a//b",
                                        "/",
                                        "//",
                                        "a\xFF",
                                        "a\xFF\x01"
                                        "b",
                                        "a\xFF\xFF",
                                        "a\x01",
                                        "\xFF",
                                        "\xFF\x01",
                                        "plugin-volume/k/p/",
                                        "plugin-volume/k/p/x",
                                        "plugin-volume/k/p/x/y",
                                        "plugin-volume%2Fk"};
  for (const auto& a : ids) {
    std::string pa = k.GetObjectStorePrefixByID(a);
    for (const auto& b : ids) {
      if (a == b) continue;
      EXPECT_FALSE(k.GetObjectStorePrefixByID(b).starts_with(pa))
          << testing::PrintToString(a) << " covers " << testing::PrintToString(b);
    }
  }
  // Ids of text without "/" keep the plain layout; "/" and 0xFF are escaped.
  EXPECT_EQ(k.GetObjectStorePrefixByID("volume-gc"), "h/objs/volume-gc/");
  EXPECT_EQ(k.GetObjectStorePrefixByID("a%2Fb"), "h/objs/a%2Fb/");
  EXPECT_EQ(k.GetObjectStorePrefixByID("p/a/"), std::string("h/objs/p\xFF\x01"
                                                            "a\xFF\x01/"));
  EXPECT_EQ(k.GetObjectStorePrefixByID("\xFF"), std::string("h/objs/\xFF\xFF/"));
  EXPECT_EQ(EncodeObjectStoreID("x/\xFF"), std::string("x\xFF\x01\xFF\xFF"));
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
