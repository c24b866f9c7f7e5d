#include "kiln/manifest/manifest.h"

#include <gtest/gtest.h>

#include "db/bucket/objectref.h"
#include "net/hash/hash.h"
#include "proto/testing/forms.h"

namespace kiln::manifest {
namespace {

using db::block::BlockRef;
using proto::testing::FormCase;
using proto::testing::Forms;

BlockRef Sha256Ref(size_t digest_len, char fill = 'x') {
  BlockRef ref;
  ref.hash = net::hash::NewHash(net::hash::HashType_SHA256, std::string(digest_len, fill));
  return ref;
}

ManifestMeta Meta(std::string id, uint64_t rev = 0) {
  ManifestMeta m;
  m.manifest_id = std::move(id);
  m.rev = rev;
  return m;
}

TEST(BuildType, NormalisesAliasesAndValidatesExactly) {
  struct Case {
    std::string_view in, normal;
    bool dev, release;
  } cases[] = {
      {"  DeVeLoPmEnT ", "dev", true, false},
      {"PROD", "release", false, true},
      {"", "dev", true, false},
      {"   ", "dev", true, false},
      {" Staging ", "staging", false, false},
      {"production", "release", false, true},
      {"Dev", "dev", true, false},
      {" release ", "release", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ToBuildType(c.in), c.normal);
    EXPECT_EQ(IsDev(c.in), c.dev);
    EXPECT_EQ(IsRelease(c.in), c.release);
  }
  EXPECT_FALSE(ValidateBuildType("dev", false));
  EXPECT_FALSE(ValidateBuildType("release", false));
  EXPECT_EQ(ValidateBuildType("development", true).Message(), "unknown build type: development");
  EXPECT_EQ(ValidateBuildType("Dev", true).Message(), "unknown build type: Dev");
  EXPECT_FALSE(ValidateBuildType("", true));
  EXPECT_EQ(ValidateBuildType("", false).Message(), "build type cannot be empty");
}

TEST(ManifestID, FollowsTheLabelRule) {
  for (std::string ok :
       {std::string("core"), std::string("a-1"), std::string("0x"), std::string(63, 'a')}) {
    EXPECT_FALSE(ValidateManifestID(ok, false)) << ok;
  }
  for (std::string_view bad : {"-a", "a-", "Core", "a.b", "a_b"}) {
    std::string text = ValidateManifestID(bad, false).Message();
    EXPECT_TRUE(text.starts_with("manifest_id: ")) << bad << ": " << text;
  }
  EXPECT_EQ((ValidateManifestID(std::string(64, 'a'), false)).Message(),
            "manifest_id: length 64 cannot be greater than 63");
  EXPECT_EQ(ValidateManifestID("", false).Message(), "manifest id cannot be empty");
  EXPECT_FALSE(ValidateManifestID("", true));
  EXPECT_EQ((Validate(static_cast<const ManifestMeta*>(nullptr), false)).Message(),
            "manifest id cannot be empty");
}

TEST(Manifest, ValidateReportsTheFirstFault) {
  auto base = [] {
    Manifest m;
    m.meta = Meta("core");
    m.entrypoint = "bin/core";
    return m;
  };
  struct Case {
    const char* name;
    void (*edit)(Manifest&);
    std::string want;
  } cases[] = {
      {"valid without trees", [](Manifest&) {}, ""},
      {"valid trees",
       [](Manifest& m) {
         m.dist_fs_ref = Sha256Ref(32);
         m.assets_fs_ref = BlockRef();
       },
       ""},
      {"no meta", [](Manifest& m) { m.meta = nullptr; }, "meta: manifest id cannot be empty"},
      {"short dist digest", [](Manifest& m) { m.dist_fs_ref = Sha256Ref(31); },
       "dist_fs_ref: expected hash length 32 != 31"},
      {"short assets digest", [](Manifest& m) { m.assets_fs_ref = Sha256Ref(20); },
       "assets_fs_ref: expected hash length 32 != 20"},
      {"no entrypoint", [](Manifest& m) { m.entrypoint.clear(); }, "entrypoint cannot be empty"},
      {"bad dep",
       [](Manifest& m) {
         m.deps = {"ok", ""};
       },
       "deps[1]: manifest id cannot be empty"},
      {"meta first",
       [](Manifest& m) {
         m.meta->manifest_id = "A";
         m.entrypoint.clear();
       },
       "meta: manifest_id: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = base();
    c.edit(m);
    std::string got = Validate(&m).Message();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ManifestMeta, LoggerAddsOnlySetFields) {
  auto sink = std::make_shared<base::log::MemorySink>();
  base::log::Logger le = base::log::Logger(sink).WithField("component", "t");
  ManifestMeta empty;
  EXPECT_EQ(Logger(&empty, le).Fields().size(), 1u);
  EXPECT_EQ(Logger(nullptr, le).Fields().size(), 1u);

  ManifestMeta m = Meta("core", 0);
  m.build_type = "Dev";
  m.description = "not logged";
  Logger(&m, le).Info("x");
  m.rev = 7;
  Logger(&m, le).Info("y");
  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(*entries[0].Get("manifest-id"), "core");
  EXPECT_EQ(*entries[0].Get("build-type"), "Dev");
  EXPECT_EQ(entries[0].Get("manifest-rev"), nullptr);
  EXPECT_EQ(entries[0].Get("platform-id"), nullptr);
  EXPECT_EQ(*entries[1].Get("manifest-rev"), "7");
}

// Resolve writes the platform out in full and leaves the record alone; the parser's refusals
// come back unchanged.
TEST(ManifestMeta, ResolveCanonicalisesThePlatform) {
  ManifestMeta m;
  m.manifest_id = "core";
  m.platform_id = "desktop";
  auto canonical = kiln::platform::ParsePlatform("desktop");
  ASSERT_TRUE(canonical);
  auto r = Resolve(m);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->meta.platform_id, (*canonical)->GetPlatformID());
  EXPECT_EQ(r->platform->GetPlatformID(), (*canonical)->GetPlatformID());
  EXPECT_EQ(r->meta.manifest_id, "core");
  EXPECT_EQ(m.platform_id, "desktop");
  for (const char* bad : {"", "nowhere/at/all"}) {
    m.platform_id = bad;
    auto refused = Resolve(m);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), kiln::platform::ParsePlatform(bad).error().Message());
  }
}

TEST(ManifestMeta, MarshalB58IsAKey) {
  ManifestMeta empty;
  EXPECT_EQ(MarshalB58(&empty), "");
  EXPECT_EQ(MarshalB58(nullptr), "");
  ManifestMeta a = Meta("core", 3), b = Meta("core", 3), c = Meta("core", 4);
  EXPECT_EQ(MarshalB58(&a), MarshalB58(&b));
  EXPECT_NE(MarshalB58(&a), MarshalB58(&c));
  EXPECT_FALSE(MarshalB58(&a).empty());
}

TEST(Manifest, ArtifactKeyIsTheRootHashAlone) {
  EXPECT_EQ(NewManifestArtifactKey(nullptr), "kiln/manifest/");
  db::bucket::ObjectRef no_root;
  no_root.bucket_id = "b";
  EXPECT_EQ(NewManifestArtifactKey(&no_root), "kiln/manifest/");

  db::bucket::ObjectRef a, b;
  a.root_ref = Sha256Ref(32);
  a.bucket_id = "one";
  b.root_ref = Sha256Ref(32);
  b.bucket_id = "two";
  b.transform_conf_ref = Sha256Ref(32, 'y');
  std::string key = NewManifestArtifactKey(&a);
  EXPECT_EQ(key, NewManifestArtifactKey(&b));
  EXPECT_EQ(key, "kiln/manifest/" + net::hash::MarshalString(a.root_ref->hash.get()));
  EXPECT_NE(key, "kiln/manifest/" + db::block::MarshalString(a.root_ref.get()));
}

TEST(Records, GoldenForms) {
  FormCase<ManifestMeta> metas[] = {
      {"id and rev", [](ManifestMeta& m) { m = Meta("core", 3); },
       Forms{.hex = "0A 04 63 6F 72 65 20 03",
             .json = R"({"manifestId":"core","rev":"3"})",
             .text = R"(ManifestMeta {manifest_id: "core" rev: 3})"}},
      {"lists and flags",
       [](ManifestMeta& m) {
         m.build_type = "dev";
         m.background = true;
         m.op_type_ids = {"o"};
       },
       Forms{.hex = "12 03 64 65 76 30 01 42 01 6F",
             .json = R"({"buildType":"dev","background":true,"opTypeIds":["o"]})",
             .text = R"(ManifestMeta {build_type: "dev" background: true op_type_ids: ["o"]})"}},
  };
  proto::testing::ExpectFormsTable(metas);

  FormCase<Manifest> manifests[] = {
      {"meta, entrypoint, deps",
       [](Manifest& m) {
         m.meta = Meta("a");
         m.entrypoint = "x";
         m.deps = {"b", "c"};
       },
       Forms{
           .hex = "0A 03 0A 01 61 12 01 78 2A 01 62 2A 01 63",
           .json = R"({"meta":{"manifestId":"a"},"entrypoint":"x","deps":["b","c"]})",
           .text =
               R"(Manifest {meta: ManifestMeta {manifest_id: "a"} entrypoint: "x" deps: ["b", "c"]})"}},
      {"present empty meta", [](Manifest& m) { m.meta.emplace(); },
       Forms{.hex = "0A 00", .json = R"({"meta":{}})", .text = "Manifest {meta: ManifestMeta {}}"}},
  };
  proto::testing::ExpectFormsTable(manifests);

  FormCase<ManifestRef> refs[] = {
      {"empty", [](ManifestRef&) {}, Forms{.hex = "", .json = "{}", .text = "ManifestRef {}"}},
      {"meta only", [](ManifestRef& r) { r.meta = Meta("core"); },
       Forms{.hex = "0A 06 0A 04 63 6F 72 65",
             .json = R"({"meta":{"manifestId":"core"}})",
             .text = R"(ManifestRef {meta: ManifestMeta {manifest_id: "core"}})"}},
      {"empty authorization", [](ManifestRef& r) { r.release_authorization.emplace(); },
       Forms{.hex = "1A 00",
             .json = R"({"releaseAuthorization":{}})",
             .text = "ManifestRef {release_authorization: SignedMsg {}}"}},
  };
  proto::testing::ExpectFormsTable(refs);

  FormCase<FetchManifestResponse> responses[] = {
      {"value id and idle",
       [](FetchManifestResponse& r) {
         r.value_id = 5;
         r.idle = 2;
       },
       Forms{.hex = "08 05 20 02",
             .json = R"({"valueId":5,"idle":2})",
             .text = "FetchManifestResponse {value_id: 5 idle: 2}"}},
      {"removed with empty value",
       [](FetchManifestResponse& r) {
         r.value_id = 1;
         r.value.emplace();
         r.removed = true;
       },
       Forms{.hex = "08 01 12 00 18 01", .json = R"({"valueId":1,"value":{},"removed":true})"}},
  };
  proto::testing::ExpectFormsTable(responses);
}

TEST(Records, NullListEntries) {
  ManifestBundle b;
  ASSERT_FALSE(b.UnmarshalJSON(R"({"manifestRefs":[null,{"meta":{"manifestId":"a"}}]})"));
  ASSERT_EQ(b.manifest_refs.size(), 2u);
  EXPECT_FALSE(b.manifest_refs[0]);
  EXPECT_EQ(
      b.String(),
      R"(ManifestBundle {manifest_refs: [ManifestRef {}, ManifestRef {meta: ManifestMeta {manifest_id: "a"}}]})");
  ManifestBundle c;
  ASSERT_FALSE(c.UnmarshalJSON(R"({"manifest_refs":null})"));
  EXPECT_TRUE(c.manifest_refs.empty());
}

TEST(Records, Equality) {
  ManifestRef a, b;
  a.meta = Meta("core");
  b.meta = Meta("core");
  EXPECT_EQ(a, b);
  b.release_authorization.emplace();
  EXPECT_NE(a, b);
  EXPECT_NE(a.String(), b.String());

  ManifestRef no_meta, empty_meta;
  empty_meta.meta.emplace();
  EXPECT_NE(no_meta, empty_meta);

  ManifestBundle x, y;
  x.manifest_refs.emplace_back(nullptr);
  y.manifest_refs.emplace_back(ManifestRef());
  EXPECT_EQ(x, y);
  y.manifest_refs.emplace_back(ManifestRef());
  EXPECT_NE(x, y);

  ManifestSnapshot s1, s2;
  s1.manifest_ref.emplace().root_ref = Sha256Ref(32);
  s1.manifest.emplace().entrypoint = "e";
  s2 = s1.CloneVT();
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(s1, s1);
  s2.manifest->entrypoint = "f";
  EXPECT_NE(s1, s2);
}

TEST(ManifestRef, ValidateAndEmpty) {
  ManifestRef r;
  r.meta = Meta("core");
  EXPECT_FALSE(Validate(&r));
  EXPECT_TRUE(GetEmpty(&r));
  r.manifest_ref.emplace().bucket_id = "bucket";
  EXPECT_TRUE(GetEmpty(&r));
  r.manifest_ref->root_ref = Sha256Ref(32);
  EXPECT_FALSE(GetEmpty(&r));
  EXPECT_FALSE(Validate(&r));
  r.manifest_ref->root_ref = Sha256Ref(31);
  EXPECT_EQ(Validate(&r).Message(), "manifest_ref: expected hash length 32 != 31");
  EXPECT_TRUE(GetEmpty(nullptr));
  EXPECT_EQ((Validate(static_cast<const ManifestRef*>(nullptr))).Message(),
            "meta: manifest id cannot be empty");
  r.meta->manifest_id = "A";
  EXPECT_TRUE(Validate(&r).Message().starts_with("meta: manifest_id: "));
}

TEST(ManifestBundle, Validate) {
  ManifestBundle b;
  EXPECT_FALSE(Validate(&b));
  ManifestRef ok;
  ok.meta = Meta("a");
  b.manifest_refs.emplace_back(ok);
  b.manifest_refs.emplace_back(ManifestRef());
  EXPECT_EQ(Validate(&b).Message(), "manifest_refs[1]: meta: manifest id cannot be empty");
  b.manifest_refs.pop_back();
  b.manifest_refs.emplace_back(nullptr);
  EXPECT_EQ(Validate(&b).Message(), "manifest_refs[1]: meta: manifest id cannot be empty");
  b.manifest_refs.pop_back();

  struct Case {
    int64_t seconds;
    int32_t nanos;
    std::string want;
  } cases[] = {
      {0, 0, ""},
      {1700000000, 999999999, ""},
      {-62135596800LL, 0, ""},
      {0, 1000000000, "timestamp has out-of-range nanos"},
      {-62135596801LL, 0, "timestamp before 0001-01-01"},
      {253402300800LL, 0, "timestamp after 9999-12-31"},
  };
  for (const auto& c : cases) {
    b.timestamp.emplace();
    b.timestamp->seconds = c.seconds;
    b.timestamp->nanos = c.nanos;
    EXPECT_EQ(Validate(&b).Message(), c.want) << c.seconds << "." << c.nanos;
  }
}

TEST(ManifestRef, CheckRefMetaRefusesACopiedMetaThatDiffers) {
  ManifestRef ref;
  ref.meta = Meta("core", 5);
  Manifest m;
  m.meta = Meta("core", 5);
  EXPECT_FALSE(CheckRefMeta(&ref, &m));
  ref.meta->rev = 9;
  EXPECT_TRUE(base::errors::Is(CheckRefMeta(&ref, &m), ErrRefMetaMismatch));
  ref.meta->rev = 5;
  ref.meta->platform_id = "js";
  EXPECT_TRUE(CheckRefMeta(&ref, &m));
}

TEST(Blocks, ManifestReferences) {
  ManifestBlock blk;
  auto refs = blk.GetBlockRefs();
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ(refs->at(3), nullptr);
  EXPECT_EQ(refs->at(4), nullptr);

  BlockRef r = Sha256Ref(32);
  EXPECT_FALSE(blk.ApplyBlockRef(3, &r));
  EXPECT_FALSE(blk.ApplyBlockRef(9, &r));
  EXPECT_FALSE(blk.ApplyBlockRef(4, nullptr));
  ASSERT_TRUE(blk.rec.dist_fs_ref);
  EXPECT_EQ(*blk.rec.dist_fs_ref, r);
  EXPECT_FALSE(blk.rec.assets_fs_ref);
  EXPECT_EQ(blk.GetBlockRefCtor(1), nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<ManifestBlock>(NewManifestBlock()));
  ASSERT_EQ(Types().size(), 2u);
  EXPECT_EQ(Types()[0].id, "kiln/manifest");
  EXPECT_EQ(Types()[1].id, "kiln/manifest-bundle");
}

TEST(Blocks, ManifestRefSubBlock) {
  ManifestRef rec;
  rec.manifest_ref.emplace().bucket_id = "b";
  ManifestRefBlock blk(&rec);
  EXPECT_EQ(blk.BlockAliasIdentity(), &rec.unknown_fields_);
  ManifestRef twin = rec;
  EXPECT_NE(ManifestRefBlock(&twin).BlockAliasIdentity(), blk.BlockAliasIdentity());

  auto subs = blk.GetSubBlocks();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<db::bucket::ObjectRefBlock>(subs.at(2))->Get(),
            rec.manifest_ref.get());

  EXPECT_EQ(blk.ApplySubBlock(2, std::make_shared<ManifestRefBlock>()),
            db::block::ErrUnexpectedType);
  EXPECT_TRUE(rec.manifest_ref);
  EXPECT_FALSE(blk.ApplySubBlock(1, nullptr));
  EXPECT_TRUE(rec.manifest_ref);
  EXPECT_FALSE(blk.ApplySubBlock(2, std::make_shared<db::bucket::ObjectRefBlock>(nullptr)));
  EXPECT_FALSE(rec.manifest_ref);

  EXPECT_EQ(blk.GetSubBlockCtor(1), nullptr);
  auto ctor = blk.GetSubBlockCtor(2);
  ASSERT_TRUE(ctor);
  ctor(true);
  EXPECT_TRUE(rec.manifest_ref);
}

TEST(Blocks, ManifestRefSetActsOnTheList) {
  ManifestBundleBlock bundle;
  auto& list = bundle.rec.manifest_refs;
  ManifestRef a;
  a.meta = Meta("a");
  list.emplace_back(a);
  list.emplace_back(nullptr);
  ManifestRefSet set(&list);
  EXPECT_EQ(set.Len(), 2);
  EXPECT_EQ(set.Get(2), nullptr);
  EXPECT_EQ(set.Get(-1), nullptr);
  EXPECT_TRUE(set.Get(1)->IsNil());
  EXPECT_EQ(std::dynamic_pointer_cast<ManifestRefBlock>(set.Get(0))->Get(), list[0].get());

  ManifestRef b;
  b.meta = Meta("b");
  set.Set(1, std::make_shared<ManifestRefBlock>(&b));
  ASSERT_TRUE(list[1]);
  EXPECT_EQ(list[1]->GetMeta().manifest_id, "b");
  set.Set(-1, nullptr);
  set.Set(2, nullptr);
  EXPECT_EQ(list.size(), 2u);
  set.Set(0, std::make_shared<db::bucket::ObjectRefBlock>(nullptr));
  EXPECT_FALSE(list[0]);

  set.Truncate(2);
  EXPECT_TRUE(list[1]);
  set.Truncate(0);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0]);
  EXPECT_FALSE(list[1]);

  EXPECT_EQ(NewManifestRefSet(nullptr, {}), nullptr);
  auto subs = bundle.GetSubBlocks();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<db::block::sbset::SubBlockSet>(subs.at(1))->Len(), 2);
  EXPECT_EQ(bundle.GetSubBlockCtor(2), nullptr);
  EXPECT_TRUE(bundle.GetSubBlockCtor(1)(false));
  EXPECT_EQ(bundle.BlockAliasIdentity(), &bundle.rec.unknown_fields_);
}

}  // namespace
}  // namespace kiln::manifest
