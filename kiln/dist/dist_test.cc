#include "kiln/dist/dist.h"

#include <gtest/gtest.h>

#include "db/bucket/lookup/concurrent/concurrent.pb.h"
#include "net/hash/hash.h"
#include "util/base58/base58.h"
#include "util/s2/s2.h"

namespace kiln::dist {
namespace {

DistMeta DesktopRecord() {
  DistMeta m;
  m.project_id = "ostravine";
  m.platform_id = "desktop/windows/amd64";
  m.startup_plugins = {"ostravine-core"};
  auto& ref = m.dist_world_ref.emplace();
  ref.root_ref.emplace().hash.emplace() =
      net::hash::NewHash(net::hash::HashType_SHA256, std::string(32, '\x42'));
  ref.bucket_id = "dist/ostravine";
  ref.transform_conf.emplace().steps.emplace_back().emplace().id = "mirel/transform/s2";
  m.dist_object_key = "dist";
  m.entrypoint_role = "desktop";
  m.channel_key = "stable";
  m.manifest_id = "ostravine-desktop";
  m.manifest_rev = 248;
  m.update_guard_plugin_ids = {"ostravine-core"};
  return m;
}

TEST(DistMeta, TextFormRoundTrips) {
  DistMeta m = DesktopRecord();
  auto text = MarshalDistMetaB58(m);
  ASSERT_TRUE(text) << text.error().Message();
  auto back = UnmarshalDistMetaB58(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->EqualVT(m));
  EXPECT_FALSE(Validate(*back)) << Validate(*back).Message();
}

TEST(DistMeta, DecodeFailsAtTheFirstBrokenLayer) {
  auto bad58 = UnmarshalDistMetaB58("0abc");
  ASSERT_FALSE(bad58);
  EXPECT_TRUE(base::errors::Is(bad58.error(), ::util::base58::ErrInvalidDigit()))
      << bad58.error().Message();

  // Valid base58 of bytes that are no S2 block.
  auto bad_s2 = UnmarshalDistMetaB58(::util::base58::Encode(std::string_view("\xff\xff\xff")));
  ASSERT_FALSE(bad_s2);

  // An S2 block of a record whose field 1 has the wrong wire type.
  std::string raw = "\x08\x01";  // field 1, varint
  auto packed = ::util::s2::Encode(raw);
  ASSERT_TRUE(packed);
  auto bad_record = UnmarshalDistMetaB58(::util::base58::Encode(*packed));
  ASSERT_FALSE(bad_record);
  EXPECT_EQ(bad_record.error().Message(), "proto: wrong wireType = 0 for field ProjectId");

  EXPECT_FALSE(UnmarshalDistMetaB58(std::string(kMaxDistMetaTextLen + 1, '2')));
}

TEST(DistMeta, Validate) {
  struct Case {
    const char* name;
    void (*edit)(DistMeta&);
    std::string want;  // empty: valid; else the whole message, or its start when ending in "*"
  };
  const std::string label_err =
      "project_id: a DNS-1123 label must consist of lower case alphanumeric characters or '-'*";
  const Case cases[] = {
      {"desktop", [](DistMeta&) {}, ""},
      {"no role", [](DistMeta& m) { m.entrypoint_role.clear(); }, ""},
      {"no world ref", [](DistMeta& m) { m.dist_world_ref.reset(); }, ""},
      {"browser", [](DistMeta& m) { m.entrypoint_role = "browser"; }, ""},
      {"empty id", [](DistMeta& m) { m.project_id.clear(); }, label_err},
      {"upper id", [](DistMeta& m) { m.project_id = "Ostravine"; }, label_err},
      {"long id", [](DistMeta& m) { m.project_id = std::string(64, 'a'); },
       "project_id: length 64 cannot be greater than 63"},
      {"platform", [](DistMeta& m) { m.platform_id = "linux/amd64"; },
       "platform_id: unknown platform id: linux/amd64"},
      {"world ref",
       [](DistMeta& m) { m.dist_world_ref->root_ref->hash->hash_type = net::hash::HashType(99); },
       "dist_world_ref: *"},
      {"object key checked before role",
       [](DistMeta& m) {
         m.dist_object_key.clear();
         m.entrypoint_role = "Desktop";
       },
       "dist_object_key: object key cannot be empty"},
      {"role", [](DistMeta& m) { m.entrypoint_role = "Desktop"; },
       "entrypoint_role: invalid role \"Desktop\""},
  };
  for (const Case& c : cases) {
    DistMeta m = DesktopRecord();
    c.edit(m);
    Error err = Validate(m);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else if (c.want.ends_with("*")) {
      EXPECT_TRUE(err.Message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
}

TEST(DistMeta, BucketConfig) {
  auto conf = NewDistBucketConfig("ostravine");
  ASSERT_TRUE(conf) << conf.error().Message();
  EXPECT_EQ(conf->id, "dist/ostravine");
  EXPECT_EQ(conf->rev, 2u);
  EXPECT_EQ(conf->GetPutOpts().hash_type, net::hash::HashType_SHA256);
  const auto& ctrl = conf->GetLookup().GetController();
  EXPECT_EQ(ctrl.id, "mirel/lookup/concurrent");
  EXPECT_EQ(ctrl.rev, 2u);
  db::bucket::lookup::concurrent::Config lookup;
  ASSERT_FALSE(lookup.UnmarshalVT(ctrl.config));
  EXPECT_EQ(lookup.fallback_block_store_id, "entrypoint");
  EXPECT_EQ(lookup.put_block_behavior, db::bucket::lookup::concurrent::PutBlockBehavior_ALL);
  EXPECT_EQ(lookup.not_found_behavior, db::bucket::lookup::concurrent::NotFoundBehavior_NONE);
  EXPECT_FALSE(lookup.HasBucketConf());
}

TEST(DistMeta, PluginHostObjectKeyFollowsEveryField) {
  DistMeta a = DesktopRecord();
  auto ka = PluginHostObjectKey(&a);
  ASSERT_TRUE(ka);
  EXPECT_TRUE(ka->starts_with("plugin-host/"));
  EXPECT_EQ(*PluginHostObjectKey(&a), *ka);

  DistMeta b = a;
  b.manifest_rev = 249;
  EXPECT_NE(*PluginHostObjectKey(&b), *ka);
  DistMeta c = a;
  c.unknown_fields_ = std::string("\x78\x01", 2);  // field 15, varint 1
  EXPECT_NE(*PluginHostObjectKey(&c), *ka);

  net::hash::Hash h;
  ASSERT_FALSE(net::hash::ParseFromB58(&h, ka->substr(std::string("plugin-host/").size())));
  EXPECT_EQ(h.hash_type, net::hash::HashType_SHA256);
  EXPECT_EQ(*PluginHostObjectKey(nullptr), *PluginHostObjectKey(&*std::make_unique<DistMeta>()));
}

}  // namespace
}  // namespace kiln::dist
