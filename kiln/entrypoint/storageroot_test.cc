#include "kiln/entrypoint/storageroot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>

#include "kiln/cli/entrypoint/statepath.h"
#include "kiln/entrypoint/testing/testing.h"
#include "kiln/entrypoint/worldconfig.h"

namespace kiln::entrypoint {
namespace {

namespace fs = std::filesystem;
namespace testing_dir = kiln::entrypoint::testing;

// Sets (or unsets, for nullopt) variables for one test and puts the old values back.
class RootEnv {
 public:
  explicit RootEnv(std::map<std::string, std::optional<std::string>> vars) {
    for (const auto& [name, value] : vars) {
      vars_.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    }
  }

 private:
  std::vector<std::unique_ptr<testing::ScopedEnv>> vars_;
};

TEST(StorageRoot, ProjectIDPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"ostravine", "OSTRAVINE"}, {"a b-c", "AB_C"}, {"my.app", "MYAPP"}, {"", ""},
      {"x_y-z", "X_Y_Z"},         {"é-1", "_1"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(ProjectIDPrefix(id), want) << id;
}

TEST(StorageRoot, DetermineStorageRoot) {
  struct Case {
    std::optional<std::string> state, data;
    std::string project, want;
  };
  const Case cases[] = {
      {"/s", "/d", "ostravine", "/s"},
      {"", "/d", "ostravine", "/d"},
      {std::nullopt, "rel/data", "ostravine", "rel/data"},
      {std::nullopt, std::nullopt, "ostravine", "/cfg/home/ostravine"},
      {"", "", "ostravine", "/cfg/home/ostravine"},
  };
  for (const Case& c : cases) {
    RootEnv env({{"OSTRAVINE_STATE_PATH", c.state},
                 {"OSTRAVINE_DATA_DIR", c.data},
                 {"XDG_CONFIG_HOME", "/cfg/home/"}});
    auto root = DetermineStorageRoot(c.project);
    ASSERT_TRUE(root) << root.error().Message();
    EXPECT_EQ(*root, c.want);
  }
  RootEnv env({{"_STATE_PATH", std::nullopt},
               {"_DATA_DIR", std::nullopt},
               {"XDG_CONFIG_HOME", "/cfg/home"}});
  EXPECT_EQ(*DetermineStorageRoot(""), "/cfg/home");
  EXPECT_EQ(*DetermineConfigDir("ostravine"), "/cfg/home/ostravine");
}

TEST(StorageRoot, NoConfigFolderFallsBack) {
  RootEnv env({{"OSTRAVINE_STATE_PATH", std::nullopt},
               {"OSTRAVINE_DATA_DIR", std::nullopt},
               {"XDG_CONFIG_HOME", std::nullopt},
               {"HOME", std::nullopt}});
  EXPECT_FALSE(DetermineStorageRoot("ostravine"));
  EXPECT_EQ(cli::entrypoint::DefaultStatePath("ostravine"), ".ostravine");
  EXPECT_EQ(cli::entrypoint::DefaultStatePath(""), ".kiln");
}

TEST(StorageRoot, StatePathEnvVars) {
  EXPECT_EQ(
      cli::entrypoint::StatePathEnvVars("ostravine"),
      (std::vector<std::string>{"OSTRAVINE_STATE_PATH", "OSTRAVINE_DATA_DIR", "KILN_STATE_PATH"}));
  EXPECT_EQ(cli::entrypoint::StatePathEnvVars(""), (std::vector<std::string>{"KILN_STATE_PATH"}));
  RootEnv env({{"OSTRAVINE_STATE_PATH", std::optional<std::string>("/from/env")}});
  EXPECT_EQ(cli::entrypoint::DefaultStatePath("ostravine"), "/from/env");
}

TEST(StorageRoot, ResolveStatePath) {
  std::string tmp = testing_dir::MakeTestDir("root-test");
  std::string cwd = fs::current_path().string();
  fs::current_path(tmp);
  {
    RootEnv env({{"OSTRAVINE_STATE_PATH", std::nullopt}, {"OSTRAVINE_SOCKET_PATH", std::nullopt}});
    auto dir = ResolveStatePath("ostravine", "a/./b/../c", "", false);
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, tmp + "/a/c");
    EXPECT_TRUE(fs::is_directory(*dir));
    // Every folder made for the root is the owner's alone.
    for (std::string made : {tmp + "/a", tmp + "/a/c"}) {
      EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    }
    EXPECT_EQ(std::getenv("OSTRAVINE_STATE_PATH"), nullptr);
    EXPECT_EQ(std::getenv("OSTRAVINE_SOCKET_PATH"), nullptr);

    auto again = ResolveStatePath("ostravine", "x", "rel.sock", true);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::string(std::getenv("OSTRAVINE_STATE_PATH")), tmp + "/x");
    EXPECT_EQ(std::string(std::getenv("OSTRAVINE_SOCKET_PATH")), "rel.sock");
    EXPECT_EQ(*DetermineStorageRoot("ostravine"), tmp + "/x");

    auto cwd_dir = ResolveStatePath("ostravine", "", "", false);
    ASSERT_TRUE(cwd_dir) << cwd_dir.error().Message();
    EXPECT_EQ(*cwd_dir, tmp);

    // A file in the way fails.
    std::FILE* f = std::fopen((tmp + "/file").c_str(), "w");
    std::fclose(f);
    EXPECT_FALSE(ResolveStatePath("ostravine", "file/sub", "", false));
  }
  fs::current_path(cwd);
  fs::remove_all(tmp);
}

// The entry-point world: one id for engine, bucket and object store, the given volume, no change
// log, and a head without a root block whose blocks are S2-compressed.
TEST(WorldConfig, EntrypointWorld) {
  auto conf = NewWorldConfig("ostravine", "vol-1");
  ASSERT_TRUE(conf) << conf.error().Message();
  EXPECT_EQ(conf->engine_id, "entrypoint/ostravine");
  EXPECT_EQ(conf->bucket_id, "entrypoint/ostravine");
  EXPECT_EQ(conf->object_store_id, "entrypoint/ostravine");
  EXPECT_EQ(conf->volume_id, "vol-1");
  EXPECT_TRUE(conf->disable_changelog);
  EXPECT_FALSE(conf->disable_lookup);
  EXPECT_FALSE(conf->recover_missing_persisted_head);
  EXPECT_FALSE(conf->state_transform_conf);
  ASSERT_TRUE(conf->init_head_ref);
  EXPECT_EQ(conf->init_head_ref->bucket_id, "entrypoint/ostravine");
  EXPECT_FALSE(conf->init_head_ref->root_ref);
  ASSERT_TRUE(conf->init_head_ref->transform_conf);
  ASSERT_EQ(conf->init_head_ref->transform_conf->steps.size(), 1u);
  EXPECT_EQ(conf->init_head_ref->transform_conf->steps[0]->id, "mirel/transform/s2");
}

}  // namespace
}  // namespace kiln::entrypoint
