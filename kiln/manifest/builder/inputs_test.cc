#include "kiln/manifest/builder/inputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/tempdir.h"
#include "net/hash/hash.h"

namespace kiln::manifest::builder {
namespace {

namespace fs = std::filesystem;

std::string Sha(std::string_view data) {
  return net::hash::SumDigest(net::hash::HashType_SHA256, data).value();
}


TEST(InputIdentity, FilesAndDirectories) {
  base::testing::TempDir t("kiln-inputs");
  std::string empty = t.Write("empty", "");
  auto id = CaptureFileIdentity(empty);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->size_bytes, 0u);
  EXPECT_NE(id->mod_time_unix_nano, 0);
  EXPECT_EQ(id->sha256, Sha(""));

  fs::path dir = fs::path(t.path()) / "d";
  t.Write("d/b.js", "b");
  t.Write("d/a.js", "a");
  t.Write("d/notes.txt", "n");
  fs::create_directories(dir / "lib.js");
  auto did = CaptureDirIdentity(dir.string(), ".js");
  ASSERT_TRUE(did) << did.error().Message();
  EXPECT_EQ(did->size_bytes, 2u);
  EXPECT_EQ(did->mod_time_unix_nano, 0);
  EXPECT_EQ(did->sha256, Sha("a.js\nb.js\n"));
  auto none = CaptureDirIdentity(dir.string(), ".rs");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size_bytes, 0u);
  EXPECT_EQ(none->sha256, Sha(""));

  EXPECT_EQ(CaptureFileIdentity(dir.string()).error().Message(),
            "path is a directory: " + dir.string());
  EXPECT_FALSE(CaptureDirIdentity(empty, ""));

  // Matching compares digests only; a directory entry follows names, not content.
  File f;
  EXPECT_FALSE(MatchesPath(&f, (fs::path(t.path()) / "missing").string()).value());
  f.dir_suffix = ".js";
  f.identity = *did;
  EXPECT_TRUE(MatchesPath(&f, dir.string()).value());
  t.Write("d/a.js", "changed");
  EXPECT_TRUE(MatchesPath(&f, dir.string()).value());
  t.Write("d/c.js", "c");
  EXPECT_FALSE(MatchesPath(&f, dir.string()).value());
  EXPECT_FALSE(MatchesPath(&f, (fs::path(t.path()) / "missing").string()));

  FileIdentity fid = *CaptureFileIdentity(empty);
  EXPECT_TRUE(MatchesFile(&fid, empty).value());
  t.Write("empty", "now full");
  EXPECT_FALSE(MatchesFile(&fid, empty).value());
}

InputManifest WithFiles(std::vector<std::string> paths) {
  InputManifest m;
  for (auto& p : paths) m.files.emplace_back().emplace().path = p;
  return m;
}

StartupInput Input(InputManifest_StartupInputKind kind, std::string key, std::string val = "") {
  StartupInput s;
  s.kind = kind;
  s.key = std::move(key);
  s.string_value = std::move(val);
  return s;
}

TEST(InputManifest, Validate) {
  const auto env = InputManifest_StartupInputKind_ENV_VAR;
  const auto digest = InputManifest_StartupInputKind_CONTROLLER_CONFIG_DIGEST;
  struct Case {
    const char* name;
    InputManifest m;
    std::string want;
  } cases[] = {
      {"clean duplicate", WithFiles({"src/a.ts", "src//./a.ts"}),
       R"(files[1]: duplicate file path: "src/a.ts")"},
      {"backslash is no separator", WithFiles({"a\\b", "a/b"}), ""},
      {"dot-dot", WithFiles({"a/../b", "b"}), R"(files[1]: duplicate file path: "b")"},
      {"empty path", WithFiles({"x", ""}), "files[1]: file path cannot be empty"},
      {"empty identity",
       [] {
         auto m = WithFiles({"x"});
         m.files[0]->identity.emplace();
         return m;
       }(),
       "files[0]: identity cannot be empty"},
      {"same key, other kinds",
       [&] {
         InputManifest m;
         m.startup_inputs.emplace_back(Input(env, "HOME"));
         m.startup_inputs.emplace_back(Input(digest, "HOME"));
         return m;
       }(),
       ""},
      {"duplicate env var",
       [&] {
         InputManifest m;
         m.startup_inputs.emplace_back(Input(env, "HOME", "a"));
         m.startup_inputs.emplace_back(Input(env, "HOME", "b"));
         return m;
       }(),
       R"(startup_inputs[1]: duplicate startup input: "StartupInputKind_ENV_VAR:HOME")"},
      {"unnamed kind",
       [&] {
         InputManifest m;
         m.startup_inputs.emplace_back(Input(InputManifest_StartupInputKind(7), "k"));
         m.startup_inputs.emplace_back(Input(InputManifest_StartupInputKind(7), "k"));
         return m;
       }(),
       R"(startup_inputs[1]: duplicate startup input: "7:k")"},
      {"unknown kind",
       [&] {
         InputManifest m;
         m.startup_inputs.emplace_back(nullptr);
         return m;
       }(),
       "startup_inputs[0]: kind cannot be unknown"},
      {"empty key",
       [&] {
         InputManifest m;
         m.startup_inputs.emplace_back(Input(env, ""));
         return m;
       }(),
       "startup_inputs[0]: key cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Validate(&c.m);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
  EXPECT_FALSE(Validate(nullptr));
  EXPECT_EQ(CleanPath("/../a/./b/"), "/a/b");
  EXPECT_EQ(CleanPath("../x/.."), "..");
  EXPECT_EQ(CleanPath(""), ".");
}

TEST(InputManifest, OrderAndAdd) {
  const auto env = InputManifest_StartupInputKind_ENV_VAR;
  const auto digest = InputManifest_StartupInputKind_CONTROLLER_CONFIG_DIGEST;
  InputManifest m;
  AddStartupInput(&m, Input(digest, "a"));
  AddStartupInput(&m, Input(env, "z"));
  AddStartupInput(&m, Input(env, "z"));
  AddStartupInput(&m, Input(env, "z", "other"));
  AddStartupInput(&m, nullptr);
  AddStartupInput(nullptr, Input(env, "z"));
  ASSERT_EQ(m.startup_inputs.size(), 3u);
  SortStartupInputs(&m);
  EXPECT_EQ(m.startup_inputs[0]->kind, env);
  EXPECT_EQ(m.startup_inputs[1]->string_value, "other");
  EXPECT_EQ(m.startup_inputs[2]->kind, digest);

  InputManifest f = WithFiles({"b", "a/b", "a"});
  f.files.emplace_back(nullptr);
  SortFiles(&f);
  EXPECT_FALSE(f.files[0]);
  EXPECT_EQ(f.files[1]->path, "a");
  EXPECT_EQ(f.files[3]->path, "b");

  InputManifest kinds;
  std::string err;
  EXPECT_FALSE(kinds.UnmarshalJSON(R"({"startupInputs":[{"kind":"StartupInputKind_ENV_VAR"}]})"));
  EXPECT_EQ(kinds.startup_inputs[0]->kind, env);
  Error bad = kinds.UnmarshalJSON(R"({"startupInputs":[{"kind":"ENV"}]})");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.Message().find("enum: "), std::string::npos) << bad.Message();
}

}  // namespace
}  // namespace kiln::manifest::builder
