#include "db/volume/q9db/q9db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "db/block/gc/keys.h"
#include "db/volume/controller/controller.h"
#include "db/volume/q9db/testutil.h"

namespace db::volume::q9db {
namespace {

using testutil::Quiet;
using testutil::TempPath;

namespace fs = std::filesystem;
using base::context::Background;

Config Conf(const std::string& path) {
  Config c;
  c.path = path;
  c.reserve_bytes = 1;
  c.volume_config.emplace().gc_interval_dur = "1h";
  return c;
}

block::PutOpts Known() {
  block::PutOpts o;
  o.refs_known = true;
  return o;
}

// Waits for a health snapshot that has sizes.
VolumeHealth Measured(common::kvtx::Volume& v) {
  for (;;) {
    auto [h, ch] = v.GetHealthSnapshotWithWait();
    if (h.sizes_known) return h;
    ch.Wait();
  }
}

TEST(DiskVolume, ValidationIsPermanent) {
  struct Case {
    Config conf;
    std::string want;
  };
  Config neg;
  neg.path = "x";
  neg.cache_bytes = -1;
  const Case cases[] = {
      {Config(), "path required"},
      {neg, "cache_bytes, checkpoint_max_bytes and commit_wait_bytes must not be negative"},
  };
  for (const auto& c : cases) {
    auto v = NewVolume(Background(), Quiet(), c.conf);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), c.want);
    EXPECT_TRUE(IsPermanent(v.error()));
  }
  // The generic controller gives up at once.
  auto b =
      bus::bus::inmem::NewBusWithLogger(bus::directive::controller::NewController(Background()));
  auto ctrl = NewController(Quiet(), Config(), *b);
  auto* vc = dynamic_cast<controller::Controller*>(ctrl.get());
  ASSERT_NE(vc, nullptr);
  EXPECT_FALSE(vc->Execute(Background()));
  auto got = vc->GetVolume(Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "path required");
  EXPECT_EQ(vc->ConstructionFailures(), 0);
  (void)b->Close();

  VolumeConfig vconf;
  EXPECT_EQ(vconf.GetConfigID(), "mirel/volume/q9db");
  EXPECT_EQ(vconf.Validate().Message(), "path required");
  Factory f(nullptr);
  EXPECT_EQ(f.GetConfigID(), "mirel/volume/q9db");
  EXPECT_EQ(f.GetVersion().String(), "0.0.1");
}

TEST(DiskVolume, ControllerRunsOverTheDatabaseFile) {
  std::string path = TempPath("ctrl");
  auto b =
      bus::bus::inmem::NewBusWithLogger(bus::directive::controller::NewController(Background()));
  auto ctrl = NewController(Quiet(), Conf(path), *b);
  ASSERT_EQ(ctrl->GetControllerInfo().description, "q9db@" + path);
  auto rel = b->AddController(Background(), ctrl, nullptr);
  ASSERT_TRUE(rel);
  auto* vc = dynamic_cast<controller::Controller*>(ctrl.get());
  auto got = vc->GetVolume(Background());
  ASSERT_TRUE(got) << got.error().Message();
  auto* vol = dynamic_cast<common::kvtx::Volume*>(got->get());
  ASSERT_NE(vol, nullptr);
  EXPECT_TRUE(vol->GetID().starts_with("mirel/volume/q9db/"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const Context ctx = Background();
  auto opts = Known();
  auto put = vol->PutBlock(ctx, "disk block", &opts);
  ASSERT_TRUE(put);
  EXPECT_EQ(**vol->GetBlock(ctx, put->ref), "disk block");
  EXPECT_TRUE(*vol->GetBlockExists(ctx, put->ref));
  EXPECT_EQ((*vol->StatBlock(ctx, put->ref))->Size, 10);
  auto owned = vol->PrepareOwnedBlock(ctx, "bkt", std::string(4096, 'o'), &opts);
  ASSERT_TRUE(owned);
  ASSERT_FALSE(vol->RmBlock(ctx, put->ref));
  EXPECT_FALSE(*vol->GetBlockExists(ctx, put->ref));

  // The default key layout.
  auto tx = vol->GetKvtxStore()->NewTransaction(ctx, false);
  ASSERT_TRUE(tx);
  std::set<std::string> prefixes;
  ASSERT_FALSE((*tx)->ScanPrefixKeys(ctx, "", [&](std::string_view k) {
    if (k.starts_with("h/b/")) prefixes.insert("h/b/");
    if (k == "h/priv" || k == "h/format") prefixes.insert(std::string(k));
    return Error();
  }));
  (*tx)->Discard();
  EXPECT_EQ(prefixes, (std::set<std::string>{"h/b/", "h/format", "h/priv"}));

  auto stats = vol->GetStorageStats(ctx);
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->total_bytes, 0u);
  EXPECT_GT(stats->block_count, 0u);
  auto flows = vol->GetFlows();
  ASSERT_EQ(flows.Values.size(), 4u);
  EXPECT_EQ(flows.Values[0].Family, "block");
  EXPECT_EQ(flows.Values[3].Family, "other");
  EXPECT_GT(flows.Values[0].Written, 0u);
  auto h = Measured(*vol);
  EXPECT_EQ(h.reserve_bytes, 1u);
  EXPECT_GT(h.file_bytes, 0u);
  EXPECT_EQ(h.write_state, VOLUME_WRITE_STATE_WRITABLE);
  (*rel)();
  (void)b->Close();
}

TEST(DiskVolume, ReserveDefaultsToTheCollectSize) {
  struct Case {
    int64_t reserve;
    bool collect;
  };
  for (const auto& c : {Case{0, true}, Case{-5, false}}) {
    Config conf = Conf(TempPath("reserve"));
    conf.reserve_bytes = c.reserve;
    auto v = NewVolume(Background(), Quiet(), conf);
    ASSERT_TRUE(v) << v.error().Message();
    auto h = Measured(**v);
    if (c.collect) {
      EXPECT_GT(h.reserve_bytes, 0u);
    } else {
      EXPECT_EQ(h.reserve_bytes, 0u);
    }
    ASSERT_FALSE((*v)->Delete());
    EXPECT_FALSE(fs::exists(conf.path));
  }
}

// --- other processes
// ------------------------------------------------------------------------------

// The test binary runs again as a child with a role in the environment.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's standard output
  int in = -1;          // the child's standard input

  static Child Start(const std::string& role, const std::string& path, int64_t start = 0) {
    int to[2], from[2];
    EXPECT_EQ(pipe(to), 0);
    EXPECT_EQ(pipe(from), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[1]);
      close(from[0]);
      setenv("OST_DISKVOL_ROLE", role.c_str(), 1);
      setenv("OST_DISKVOL_PATH", path.c_str(), 1);
      setenv("OST_DISKVOL_START", std::to_string(start).c_str(), 1);
      execl("/proc/self/exe", "child", "--gtest_filter=DiskVolumeChild.Run", nullptr);
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    c.in = to[1];
    c.out = fdopen(from[0], "r");
    return c;
  }
  // The next line the child said; the test framework's own output is skipped.
  std::string Line() {
    char buf[512];
    while (fgets(buf, sizeof buf, out)) {
      std::string s(buf);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      if (s.starts_with("@ ")) return s.substr(2);
    }
    return {};
  }
  void Kill() {
    ::kill(pid, SIGKILL);
    Reap();
  }
  void Reap() {
    if (in >= 0) close(in);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) fclose(out);
    in = -1;
    out = nullptr;
  }
};

void Say(const std::string& line) {
  std::string l = "@ " + line + "\n";
  ASSERT_EQ(write(1, l.data(), l.size()), static_cast<ssize_t>(l.size()));
}

std::string KillBlock(int64_t i) {
  return "kill block " + std::to_string(i) + std::string(i % 7 * 300, 'k');
}

// The child's part: "hold" keeps the file open until its input ends; "write" puts blocks, moves
// a named bucket root to each and pins it, acknowledging puts and roots once they are durable.
TEST(DiskVolumeChild, Run) {
  const char* role = std::getenv("OST_DISKVOL_ROLE");
  if (!role) GTEST_SKIP() << "runs only as a child";
  std::string path = std::getenv("OST_DISKVOL_PATH");
  const Context ctx = Background();
  if (std::string_view(role) == "hold") {
    auto db = db::q9db::DB::Open(path, {});
    ASSERT_TRUE(db);
    Say("ready");
    char c;
    while (read(0, &c, 1) > 0) {
    }
    _exit(0);
  }
  Config conf = Conf(path);
  auto v = NewVolume(ctx, Quiet(), conf);
  if (!v) {
    Say("error " + v.error().Message());
    _exit(1);
  }
  common::kvtx::Volume& vol = **v;
  auto opts = Known();
  block::ReleaseFunc pinned;
  for (uint64_t i = std::strtoull(std::getenv("OST_DISKVOL_START"), nullptr, 10);; ++i) {
    auto put = vol.PrepareOwnedBlock(ctx, "kill", KillBlock(i), &opts);
    if (!put) _exit(2);
    if (!vol.Sync(ctx)) _exit(3);
    Say("put " + std::to_string(i));
    if (vol.SetBucketRoots(ctx, "kill", {}, std::vector<block::NamedRoot>{{"head", put->ref}})) {
      _exit(4);
    }
    if (!vol.Sync(ctx)) _exit(5);
    Say("root " + std::to_string(i));
    // A reader of the new root pins it; the pin outlives this process when it is killed.
    auto pin = vol.PinBucketRoot(ctx, put->ref);
    if (!pin) _exit(6);
    if (pinned) pinned();
    pinned = std::move(*pin);
  }
}

TEST(DiskVolume, MigrationWaitsForOtherProcesses) {
  std::string path = TempPath("migrate");
  {
    // A store of format 4, as an older program left it.
    auto db = db::q9db::DB::Open(path, {});
    ASSERT_TRUE(db);
    auto tx = (*db)->NewTransaction(Background(), true);
    ASSERT_FALSE((*tx)->Set(Background(), "h/format", "4"));
    ASSERT_FALSE((*tx)->Commit(Background()));
    ASSERT_FALSE((*db)->Close());
  }
  Child holder = Child::Start("hold", path);
  ASSERT_EQ(holder.Line(), "ready");
  auto v = NewVolume(Background(), Quiet(), Conf(path));
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::errors::Is(v.error(), ErrMigrationShared()));
  EXPECT_FALSE(IsPermanent(v.error()));
  holder.Reap();
  // With the other process gone the migration runs, and the file opens again right after.
  auto again = NewVolume(Background(), Quiet(), Conf(path));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->FormatVersion(), 6u);
}

TEST(DiskVolume, KillKeepsEveryAcknowledgedWrite) {
  int kills = 3;
  if (const char* n = std::getenv("OST_DISKVOL_KILLS")) kills = std::atoi(n);
  std::string path = TempPath("kill");
  std::mt19937_64 rng(std::random_device{}());
  int64_t last_put = -1, last_root = -1;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    Child c = Child::Start("write", path, std::max(last_put, last_root) + 1);
    int want = 1 + static_cast<int>(rng() % 40);
    for (int n = 0; n < want; ++n) {
      std::string line = c.Line();
      ASSERT_FALSE(line.empty() || line.starts_with("error")) << line;
      std::istringstream in(line);
      std::string what;
      int64_t i = 0;
      in >> what >> i;
      (what == "put" ? last_put : last_root) = i;
    }
    c.Kill();

    auto v = NewVolume(Background(), Quiet(), Conf(path));
    ASSERT_TRUE(v) << v.error().Message();
    const Context ctx = Background();
    for (int64_t i = 0; i <= last_put; ++i) {
      auto ref = block::BuildBlockRef(KillBlock(i), nullptr);
      auto ex = (*v)->GetBlockExists(ctx, *ref);
      ASSERT_TRUE(ex && *ex) << "lost acknowledged block " << i;
    }
    auto graph = (*v)->GetRefGraph();
    if (last_root >= 0) {
      // The root names the last acknowledged root block or a later one (the child may have gone
      // on past the acknowledgements read before the kill), never an older one.
      auto head = graph->GetOutgoingRefs(ctx, common::kvtx::RootOwnerIRI("kill", "head"));
      ASSERT_TRUE(head);
      ASSERT_EQ(head->size(), 1u);
      auto ref = block::gc::ParseBlockIRI(head->front());
      ASSERT_TRUE(ref);
      auto data = (*v)->GetBlock(ctx, *ref);
      ASSERT_TRUE(data && *data) << "the root block is missing";
      std::istringstream in(**data);
      std::string kill, word;
      int64_t j = -1;
      in >> kill >> word >> j;
      EXPECT_GE(j, last_root) << "root moved back";
    }
    // Reaping looks at the killed process's pin owner; which owners it can take depends on the
    // database's file locks of the dead process, so only its outcome is checked here.
    ASSERT_FALSE((*v)->ReapRootPins(ctx));
    ASSERT_FALSE((*v)->Close());
  }
  EXPECT_GE(last_put, 0);
}

}  // namespace
}  // namespace db::volume::q9db
