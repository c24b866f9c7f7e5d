#include "kiln/manifest/builder/result.h"

#include <gtest/gtest.h>

#include <functional>

#include "db/block/blockref.h"
#include "db/world/registry.h"

namespace kiln::manifest::builder {
namespace {

using db::block::BlockRef;

BlockRef Ref(std::string_view data) { return *db::block::BuildBlockRef(data, nullptr); }

ManifestMeta Meta(std::string id) {
  ManifestMeta m;
  m.manifest_id = std::move(id);
  return m;
}

BuilderResult Good(std::string id = "core") {
  BuilderResult r;
  Manifest m;
  m.meta = Meta(id);
  m.entrypoint = "bin/" + id;
  r.manifest = std::move(m);
  ManifestRef ref;
  ref.meta = Meta(id);
  r.manifest_ref = std::move(ref);
  return r;
}

db::block::transform::Config Steps() {
  db::block::transform::Config conf;
  db::block::transform::StepConfig step;
  step.id = "mirel/transform/s2";
  conf.steps.push_back(std::move(step));
  return conf;
}

TEST(BuilderResult, ValidateReportsTheFirstFault) {
  struct Case {
    const char* name;
    std::function<void(BuilderResult&)> edit;
    std::string err;
  } cases[] = {
      {"good", [](BuilderResult&) {}, ""},
      {"no manifest", [](BuilderResult& r) { r.manifest = nullptr; },
       "manifest: meta: manifest id cannot be empty"},
      {"bad ref meta", [](BuilderResult& r) { r.manifest_ref->meta->manifest_id = "Core"; },
       "manifest_ref: meta: manifest_id: "},
      {"description differs", [](BuilderResult& r) { r.manifest_ref->meta->description = "other"; },
       "manifest meta must match manifest ref meta"},
      {"node type order differs",
       [](BuilderResult& r) {
         r.manifest->meta->node_type_ids = {"a", "b"};
         r.manifest_ref->meta->node_type_ids = {"b", "a"};
       },
       "manifest meta must match manifest ref meta"},
      {"bucket only source", [](BuilderResult& r) { r.source_ref.emplace().bucket_id = "b"; }, ""},
      {"root and bucket",
       [](BuilderResult& r) {
         auto& s = r.source_ref.emplace();
         s.root_ref = Ref("src");
         s.bucket_id = "b";
       },
       "source_ref must retain a local source DAG"},
      {"only a configuration ref",
       [](BuilderResult& r) { r.source_ref.emplace().transform_conf_ref = Ref("conf"); },
       "source_ref must retain a local source DAG"},
      {"root and inline configuration",
       [](BuilderResult& r) {
         auto& s = r.source_ref.emplace();
         s.root_ref = Ref("src");
         s.transform_conf = Steps();
       },
       ""},
      {"step without id",
       [](BuilderResult& r) {
         auto& s = r.source_ref.emplace();
         s.root_ref = Ref("src");
         s.transform_conf.emplace().steps.emplace_back();
       },
       "source_ref: step[0]: config invalid: "},
      {"bad input",
       [](BuilderResult& r) {
         InputManifest in;
         File f;
         f.path = "";
         in.files.push_back(std::move(f));
         r.input_manifest = std::move(in);
       },
       "input_manifest: files[0]: file path cannot be empty"},
      {"empty key", [](BuilderResult& r) { r.sub_manifest_results[""] = Good("sub"); },
       R"(sub_manifest_results[""]: manifest id cannot be empty)"},
      {"absent sub-result", [](BuilderResult& r) { r.sub_manifest_results["a"] = nullptr; },
       R"(sub_manifest_results["a"]: result cannot be nil)"},
      {"absent two levels down",
       [](BuilderResult& r) {
         BuilderResult a = Good("a");
         a.sub_manifest_results["b"] = nullptr;
         r.sub_manifest_results["a"] = std::move(a);
       },
       R"(sub_manifest_results["a"]: sub_manifest_results["b"]: result cannot be nil)"},
      {"good sub-result", [](BuilderResult& r) { r.sub_manifest_results["a"] = Good("a"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuilderResult r = Good();
    c.edit(r);
    std::string text = Validate(&r).Message();
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.err)) << text;
    } else {
      EXPECT_EQ(text, c.err);
    }
  }
}

TEST(BuilderResult, AbsentSubResultsSurviveTheWireAsEmptyOnes) {
  BuilderResult r = Good();
  r.sub_manifest_results["a"] = nullptr;
  std::string bytes = r.MarshalVT();
  BuilderResult back;
  ASSERT_FALSE(back.UnmarshalVT(bytes));
  ASSERT_EQ(back.sub_manifest_results.count("a"), 1u);
  ASSERT_TRUE(back.sub_manifest_results["a"]);
  EXPECT_EQ(Validate(&back).Message(),
            R"(sub_manifest_results["a"]: manifest: meta: manifest id cannot be empty)");

  // An entry written with a key and no value field decodes to an absent result.
  std::string key_only = std::string("\x22\x03\x0a\x01z", 5);
  BuilderResult raw = Good();
  BuilderResult decoded;
  ASSERT_FALSE(decoded.UnmarshalVT(raw.MarshalVT() + key_only));
  ASSERT_EQ(decoded.sub_manifest_results.count("z"), 1u);
  EXPECT_EQ(Validate(&decoded).Message(), R"(sub_manifest_results["z"]: result cannot be nil)");
}

TEST(BuilderResult, BlockFormDeclaresTheSourceReferences) {
  BuilderResultBlock blk;
  auto empty = blk.GetBlockRefs();
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 2u);
  EXPECT_EQ(empty->at(5), nullptr);
  EXPECT_EQ(empty->at(6), nullptr);

  BlockRef conf = Ref("conf");
  EXPECT_FALSE(blk.ApplyBlockRef(6, &conf));
  ASSERT_TRUE(blk.rec.source_ref);
  auto refs = blk.GetBlockRefs();
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->at(5), nullptr);
  ASSERT_NE(refs->at(6), nullptr);
  EXPECT_EQ(*refs->at(6), conf);

  BuilderResult before = blk.rec;
  BlockRef other = Ref("x");
  EXPECT_FALSE(blk.ApplyBlockRef(3, &other));
  EXPECT_FALSE(blk.ApplyBlockRef(4, &other));
  EXPECT_EQ(blk.rec, before);

  BlockRef root = Ref("root");
  EXPECT_FALSE(blk.ApplyBlockRef(5, &root));
  EXPECT_EQ(*blk.GetBlockRefs()->at(5), root);
  EXPECT_TRUE(blk.GetBlockRefCtor(6));
  EXPECT_FALSE(blk.GetBlockRefCtor(4));

  const auto& types = BuilderResultTypes();
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].id, "kiln/manifest-build-result");
  EXPECT_FALSE(types[0].as_op(types[0].make()));
}

}  // namespace
}  // namespace kiln::manifest::builder
