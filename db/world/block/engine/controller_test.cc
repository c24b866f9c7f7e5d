#include "db/world/block/engine/controller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "db/block/transform/all/all.h"
#include "db/bucket/lookup/lookup_test_util.h"
#include "db/bucket/objectref.h"
#include "db/coord/coord.h"
#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/prefixer/prefixer.h"
#include "db/q9db/testutil.h"
#include "db/volume/q9db/q9db.h"
#include "db/world/mock/mock.h"
#include "db/volume/volume.h"

namespace db::world::block::engine {
namespace {

using base::context::Background;
using bucket::lookup::testing::FakeHandle;
using bucket::lookup::testing::TestBus;

base::log::Logger QuietLog() { return base::log::Logger(std::make_shared<base::log::MemorySink>()); }

ObjectRef InBucket(std::string id) {
  ObjectRef r;
  r.bucket_id = std::move(id);
  return r;
}

// A bucket lookup over any block store (the disk volume's).
class StoreLookup final : public bucket::lookup::Lookup {
 public:
  explicit StoreLookup(bk::StorePtr s) : s_(std::move(s)) {}
  Result<bucket::lookup::LookupReadOperation> BeginReadOperation(const Context&) override {
    return bucket::lookup::LookupReadOperation{std::make_shared<StoreLookup>(s_), [] {}};
  }
  Result<std::optional<std::string>> LookupBlock(const Context& ctx, const bk::BlockRef& ref,
                                                 bucket::lookup::LookupOptions) override {
    return s_->GetBlock(ctx, ref);
  }
  Result<std::vector<bool>> LookupBlockExistsBatch(const Context& ctx,
                                                   std::span<const bk::BlockRef> refs,
                                                   bucket::lookup::LookupOptions) override {
    return s_->GetBlockExistsBatch(ctx, refs);
  }
  Result<std::optional<bk::StoredBlock>> LookupStoredBlock(
      const Context& ctx, const bk::BlockRef& ref, bucket::lookup::LookupOptions) override {
    return s_->GetStoredBlock(ctx, ref);
  }
  bucket::lookup::LookupPut PutBlock(const Context& ctx, std::string_view data,
                                     const bk::PutOpts* opts) override {
    auto put = s_->PutBlock(ctx, data, opts);
    if (!put) return {{}, false, put.error()};
    ObjectRef r;
    r.root_ref = put->ref;
    return {{ObjectRef(), r}, put->existed, nullptr};
  }

 private:
  bk::StorePtr s_;
};

// A bus answering BuildBucketLookup for bucket "w" over a store.
struct StoreBus {
  bus::directive::testing::Harness h;
  bus::directive::ReleaseFn rel;
  explicit StoreBus(bk::StorePtr store) {
    auto handle = std::make_shared<FakeHandle>(std::make_shared<StoreLookup>(std::move(store)),
                                               bucket::testing::TestConfig("w"));
    rel = *h.c->AddHandler(bus::directive::NewFuncHandler(
        [handle](const Context&, const bus::directive::InstancePtr& inst)
            -> Result<std::vector<bus::directive::ResolverPtr>> {
          auto* bl =
              dynamic_cast<const bucket::lookup::BuildBucketLookup*>(inst->GetDirective().get());
          if (!bl || bl->BuildBucketLookupBucketID() != "w") {
            return std::vector<bus::directive::ResolverPtr>{};
          }
          return std::vector<bus::directive::ResolverPtr>{bus::directive::NewFuncResolver(
              [handle](const Context&, const bus::directive::ResolverHandlerPtr& r) {
                r->AddValue(bus::directive::MakeValue(bucket::lookup::HandlePtr(handle)));
                return Error();
              })};
        }));
  }
  ~StoreBus() { rel(); }
};

WorldParams Params(std::shared_ptr<bus::directive::DirectiveController> bus, Config conf,
                   std::shared_ptr<kvtx::Store> store) {
  WorldParams p;
  p.le = QuietLog();
  p.conf = std::move(conf);
  p.store = std::move(store);
  p.store_id = "objects";
  p.lookup = mock::LookupMockOp;
  p.open_cursor = [bus](const Context& ctx, const ObjectRef& ref) {
    return bucket::lookup::BuildCursor(ctx, bus, std::nullopt,
                                       bk::transform::all::BuildFactorySet(), "", &ref, nullptr);
  };
  return p;
}

Config WorldConf() {
  Config c;
  c.engine_id = "test";
  c.init_head_ref = InBucket("w");
  c.object_store_id = "objects";
  return c;
}

// The published head, kept for comparisons.
const ObjectRef* RootOf(Engine& e) {
  static thread_local std::optional<ObjectRef> held;
  held = e.GetRootRef();
  return held ? &*held : nullptr;
}

void CreateObject(Engine& e, const std::string& key) {
  auto tx = e.NewBlockEngineTransaction(Background(), true);
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE((*tx)->CreateObject(Background(), key, nullptr));
  ASSERT_FALSE((*tx)->Commit(Background()));
}

std::vector<std::string> ObjectKeys(Engine& e) {
  auto tx = e.NewBlockEngineTransaction(Background(), false);
  EXPECT_TRUE(tx) << tx.error().Message();
  std::vector<std::string> out;
  auto it = (*tx)->IterateObjects(Background(), "", false);
  while (it->Next()) out.push_back(it->Key());
  EXPECT_FALSE(it->Err());
  it->Close();
  (*tx)->Discard();
  return out;
}

TEST(WorldHeadState, ReplaceComparesTheStoredHead) {
  ObjectRef a = InBucket("w");
  a.root_ref.emplace().hash.emplace().hash_type = net::hash::HashType_SHA256;
  a.root_ref->hash->hash = std::string(32, 'a');
  ObjectRef b = a;
  b.root_ref->hash->hash = std::string(32, 'b');
  HeadState st;
  st.head_ref = a;
  const std::string stored_a = st.MarshalVT();
  const ObjectRef no_root = InBucket("w");
  const struct {
    const char* name;
    std::optional<std::string> stored;
    const ObjectRef* expected;
    Error want;
  } cases[] = {
      {"nothing stored, nothing expected", std::nullopt, nullptr, nullptr},
      {"nothing stored, a rootless head expected", std::nullopt, &no_root, nullptr},
      {"nothing stored, a head expected", std::nullopt, &a, coord::ErrStaleGeneration()},
      {"the expected head stored", stored_a, &a, nullptr},
      {"another head stored", stored_a, &b, coord::ErrStaleGeneration()},
      {"a head stored, none expected", stored_a, nullptr, coord::ErrStaleGeneration()},
  };
  for (const auto& c : cases) {
    auto got = ReplaceHeadState(c.stored, c.expected, b);
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(base::errors::Is(got.error(), c.want)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    HeadState out;
    ASSERT_FALSE(out.UnmarshalVT(*got));
    EXPECT_TRUE(HeadRefsEqual(out.head_ref.get(), &b)) << c.name;
  }
  EXPECT_FALSE(ReplaceHeadState(std::string("\xff\xff"), nullptr, b));
}

TEST(WorldHeadState, KeysUnderThePrefix) {
  Config c;
  EXPECT_EQ(HeadKey(c), "world-head");
  c.object_store_prefix = "p/";
  EXPECT_EQ(FullHeadKey(c), "p/world-head");
  c.object_store_head_key = "h";
  EXPECT_EQ(FullHeadKey(c), "p/h");
}

// A new world is built and stored, commits reach the stored head through the sync task, and a
// second start finds them.
TEST(RunningWorld, PersistsAndRecoversItsHeadInMemory) {
  TestBus tb;
  tb.Add("w");
  auto kv = std::make_shared<kvtx::inmem::Store>();
  Config conf = WorldConf();
  conf.object_store_prefix = "p/";
  auto prefixed = std::make_shared<kvtx::prefixer::Prefixer>(kv, "p/");
  {
    auto w = RunningWorld::Open(Background(), Params(tb.Bus(), conf, prefixed));
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(*(*w)->Engine()->GetSeqno(Background()), 0u);
    auto stored = LoadHeadState(Background(), *kv, "p/world-head");
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE(HeadRefsEqual((*stored)->head_ref.get(), RootOf(*(*w)->Engine())));
    CreateObject(*(*w)->Engine(), "a");
    CreateObject(*(*w)->Engine(), "b");
    // The sync task makes the acknowledged commits durable without anyone calling Sync.
    ASSERT_EQ(*(*w)->WaitDurable(Background(), 2), 2u);
    auto mid = LoadHeadState(Background(), *kv, "p/world-head");
    EXPECT_TRUE(HeadRefsEqual((*mid)->head_ref.get(), RootOf(*(*w)->Engine())));
    ASSERT_FALSE((*w)->Close());
  }
  auto w = RunningWorld::Open(Background(), Params(tb.Bus(), conf, prefixed));
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(ObjectKeys(*(*w)->Engine()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*(*w)->Engine()->GetSeqno(Background()), 2u);
}

TEST(RunningWorld, StartsWithoutAStoreOrABucket) {
  TestBus tb;
  tb.Add("w");
  Config conf = WorldConf();
  conf.object_store_id.clear();
  auto w = RunningWorld::Open(Background(), Params(tb.Bus(), conf, nullptr));
  ASSERT_TRUE(w) << w.error().Message();
  CreateObject(*(*w)->Engine(), "a");
  EXPECT_FALSE((*w)->Close());

  conf.init_head_ref.reset();
  EXPECT_EQ(RunningWorld::Open(Background(), Params(tb.Bus(), conf, nullptr)).error(),
            ErrBucketIDUnset());
  conf.bucket_id = "w";
  EXPECT_TRUE(RunningWorld::Open(Background(), Params(tb.Bus(), conf, nullptr)));
}

// A stored head whose blocks are gone fails the start, unless recovery is on: then the world is
// built again and the stored head replaced.
TEST(RunningWorld, MissingPersistedBlocks) {
  TestBus tb;
  tb.Add("w");
  auto kv = std::make_shared<kvtx::inmem::Store>();
  ObjectRef lost = InBucket("w");
  lost.root_ref.emplace().hash.emplace().hash_type = net::hash::HashType_SHA256;
  lost.root_ref->hash->hash = std::string(32, 'x');
  ASSERT_FALSE(WriteHeadState(Background(), *kv, "world-head", nullptr, lost));

  Config conf = WorldConf();
  auto failed = RunningWorld::Open(Background(), Params(tb.Bus(), conf, kv));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::errors::Is(failed.error(), bk::ErrNotFound)) << failed.error().Message();

  conf.recover_missing_persisted_head = true;
  auto w = RunningWorld::Open(Background(), Params(tb.Bus(), conf, kv));
  ASSERT_TRUE(w) << w.error().Message();
  auto stored = LoadHeadState(Background(), *kv, "world-head");
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE(HeadRefsEqual((*stored)->head_ref.get(), RootOf(*(*w)->Engine())));
  EXPECT_FALSE(HeadRefsEqual((*stored)->head_ref.get(), &lost));
}

// The disk volume: blocks and the head state in one database file.
struct DiskWorld {
  volume::common::kvtx::VolumePtr vol;
  std::shared_ptr<kvtx::Store> objects;
  std::function<void()> release;
  std::unique_ptr<StoreBus> bus;

  explicit DiskWorld(const std::string& path) {
    volume::q9db::Config c;
    c.path = path;
    auto v = volume::q9db::NewVolume(Background(), QuietLog(), c);
    EXPECT_TRUE(v) << v.error().Message();
    vol = *v;
    auto os = vol->AccessObjectStore(Background(), "objects", nullptr);
    EXPECT_TRUE(os) << os.error().Message();
    objects = os->store;
    release = os->release;
    bus = std::make_unique<StoreBus>(vol);
  }
  ~DiskWorld() {
    bus.reset();
    objects.reset();
    if (release) release();
    if (vol) (void)vol->Close();
  }
  Result<std::unique_ptr<RunningWorld>> Open() {
    return RunningWorld::Open(Background(), Params(bus->h.c, WorldConf(), objects));
  }
};

TEST(RunningWorld, ReopensOnADiskVolume) {
  const std::string path = ::db::q9db::testutil::TempPath("world");
  {
    DiskWorld d(path);
    auto w = d.Open();
    ASSERT_TRUE(w) << w.error().Message();
    for (const char* k : {"a", "b", "c"}) CreateObject(*(*w)->Engine(), k);
    ASSERT_FALSE((*w)->Close());
  }
  DiskWorld d(path);
  auto w = d.Open();
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(ObjectKeys(*(*w)->Engine()), (std::vector<std::string>{"a", "b", "c"}));
}

// ---- the controller on a bus ----

class TestStoreHandle final : public volume::ObjectStoreHandle {
 public:
  explicit TestStoreHandle(std::shared_ptr<kvtx::Store> s) : s_(std::move(s)) {}
  const std::string& GetID() const override { return id_; }
  const std::shared_ptr<object::ObjectStore>& GetObjectStore() const override { return s_; }
  const volume::VolumePtr& GetVolume() const override { return vol_; }
  std::string GetVolumeId() const override { return "v"; }

 private:
  std::string id_ = "objects";
  std::shared_ptr<object::ObjectStore> s_;
  volume::VolumePtr vol_;
};

// The disk volume's blocks and object store on a bus, with a controller over them running its
// Execute in a thread of its own.
struct BusWorld {
  DiskWorld disk;
  bus::directive::ReleaseFn store_rel;
  std::shared_ptr<Controller> ctrl;
  bus::directive::ReleaseFn ctrl_rel;
  base::context::Context ctx;
  base::context::CancelFunc cancel;
  std::thread exec;
  Error exec_err;

  BusWorld(const std::string& path, Config conf) : disk(path) {
    auto handle = std::make_shared<TestStoreHandle>(disk.objects);
    store_rel = *disk.bus->h.c->AddHandler(bus::directive::NewFuncHandler(
        [handle](const Context&, const bus::directive::InstancePtr& inst)
            -> Result<std::vector<bus::directive::ResolverPtr>> {
          if (!dynamic_cast<const volume::BuildObjectStoreAPI*>(inst->GetDirective().get())) {
            return std::vector<bus::directive::ResolverPtr>{};
          }
          return std::vector<bus::directive::ResolverPtr>{bus::directive::NewFuncResolver(
              [handle](const Context&, const bus::directive::ResolverHandlerPtr& r) {
                r->AddValue(bus::directive::MakeValue(
                    std::shared_ptr<const volume::ObjectStoreHandle>(handle)));
                return Error();
              })};
        }));
    auto c = Controller::New(QuietLog(), disk.bus->h.c, std::move(conf),
                             bk::transform::all::BuildFactorySet());
    EXPECT_TRUE(c) << c.error().Message();
    ctrl = *c;
    ctrl_rel = *disk.bus->h.c->AddHandler(ctrl);
    std::tie(ctx, cancel) = base::context::WithCancel(Background());
    exec = std::thread([this] { exec_err = ctrl->Execute(ctx); });
  }
  // Shuts the execution down the way the bus does: cancel, wait, Close.
  Error Stop() {
    cancel();
    if (exec.joinable()) exec.join();
    ctrl_rel();
    return ctrl->Close();
  }
  ~BusWorld() {
    Stop();
    store_rel();
  }
};

TEST(BusController, PublishesItsEngineAndKeepsTheHead) {
  const std::string path = ::db::q9db::testutil::TempPath("bus");
  {
    BusWorld b(path, WorldConf());
    auto e = b.ctrl->GetWorldEngine(Background());
    ASSERT_TRUE(e) << e.error().Message();
    auto found = world::ExLookupWorldEngine(Background(), *b.disk.bus->h.c, false, "test", nullptr);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->engine, *e);
    found->reference->Release();
    auto tx = (*e)->NewTransaction(Background(), true);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->CreateObject(Background(), "a", nullptr));
    ASSERT_FALSE((*tx)->Commit(Background()));
    EXPECT_FALSE(b.Stop());
    EXPECT_FALSE(b.exec_err);
    // After shutdown GetWorldEngine waits again; the second Close gives the first one's result.
    auto [done, cancel] = base::context::WithCancel(Background());
    cancel();
    EXPECT_EQ(b.ctrl->GetWorldEngine(done).error(), base::context::Canceled());
    EXPECT_FALSE(b.ctrl->Close());
    EXPECT_FALSE(b.ctrl->Execute(Background()));
    EXPECT_EQ(b.ctrl->GetControllerInfo().id, "mirel/world/block/engine");
  }
  BusWorld b(path, WorldConf());
  auto e = b.ctrl->GetWorldEngine(Background());
  ASSERT_TRUE(e) << e.error().Message();
  auto tx = (*e)->NewTransaction(Background(), false);
  ASSERT_TRUE(tx);
  EXPECT_TRUE(*(*tx)->HasObject(Background(), "a"));
  (*tx)->Discard();
}

TEST(BusController, ReadOnlyWorldWithAMissingHead) {
  const std::string path = ::db::q9db::testutil::TempPath("ro");
  Config conf = WorldConf();
  conf.object_store_id.clear();
  conf.init_head_ref->root_ref.emplace().hash.emplace().hash_type = net::hash::HashType_SHA256;
  conf.init_head_ref->root_ref->hash->hash = std::string(32, 'r');
  BusWorld b(path, conf);
  auto e = b.ctrl->GetWorldEngine(Background());
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::errors::Is(e.error(), bk::ErrNotFound)) << e.error().Message();
  b.exec.join();
  EXPECT_FALSE(b.exec_err);
}

TEST(BusController, EngineIdsAndValidation) {
  const std::string path = ::db::q9db::testutil::TempPath("ids");
  Config conf = WorldConf();
  conf.engine_id.clear();
  BusWorld b(path, conf);
  ASSERT_TRUE(b.ctrl->GetWorldEngine(Background()));
  // Without an engine id the controller answers no lookup.
  auto found = world::ExLookupWorldEngine(Background(), *b.disk.bus->h.c, true, "", nullptr);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->engine, nullptr);
  if (found->reference) found->reference->Release();

  Config bad;
  bad.init_head_ref.emplace().root_ref.emplace().hash.emplace().hash_type =
      net::hash::HashType_SHA256;
  bad.init_head_ref->root_ref->hash->hash = "short";
  Error err = ValidateConfig(bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("init_head_ref: ")) << err.Message();
  EXPECT_FALSE(ValidateConfig(Config()));
  const ControllerConfig same(WorldConf());
  EXPECT_TRUE(ControllerConfig(WorldConf()).EqualsConfig(&same));
  EXPECT_FALSE(ControllerConfig(conf).EqualsConfig(&same));
}

// ---- the kill test ----
//
// A child process (this test binary again) commits objects "k<n>" one per transaction on a disk
// volume and reports on descriptor 3: "a <n>" once commit n is acknowledged, and "d <n>" once the
// sync task has made n durable (the child only waits for it, it never syncs itself). The parent
// kills it with SIGKILL at a random point, reopens the world and checks: every commit reported
// durable is there, nothing beyond the last acknowledged one is, and the objects found are exactly
// k1..k<seqno>. WORLD_KILLS sets the number of kills (default 6).

constexpr const char* kChildEnv = "OST_WORLD_KILL_CHILD";
constexpr int kReportFd = 3;

TEST(WorldKill, Child) {
  const char* path = std::getenv(kChildEnv);
  if (!path) GTEST_SKIP() << "run by WorldKill.AcknowledgedAndSyncedCommitsSurvive";
  DiskWorld d(path);
  auto w = d.Open();
  if (!w) std::_Exit(3);
  auto& e = *(*w)->Engine();
  uint64_t n = *e.GetSeqno(Background());
  for (;;) {
    ++n;
    auto tx = e.NewBlockEngineTransaction(Background(), true);
    if (!tx || !(*tx)->CreateObject(Background(), "k" + std::to_string(n), nullptr) ||
        (*tx)->Commit(Background())) {
      std::_Exit(4);
    }
    std::string line = "a " + std::to_string(n) + "\n";
    if (::write(kReportFd, line.data(), line.size()) < 0) std::_Exit(5);
    // Every few commits wait for the sync task to catch up, without syncing here.
    if (n % 4 == 0) {
      if (!(*w)->WaitDurable(Background(), n)) std::_Exit(6);
      line = "d " + std::to_string(n) + "\n";
      if (::write(kReportFd, line.data(), line.size()) < 0) std::_Exit(5);
    }
  }
}

TEST(WorldKill, AcknowledgedAndSyncedCommitsSurvive) {
  const char* kills_env = std::getenv("WORLD_KILLS");
  const int kills = kills_env ? std::atoi(kills_env) : 6;
  const std::string path = ::db::q9db::testutil::TempPath("kill");
  std::mt19937 rng(4101);
  uint64_t reported_durable = 0;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], kReportFd);
      if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1);
      ::setenv(kChildEnv, path.c_str(), 1);
      const char* argv[] = {"/proc/self/exe", "--gtest_filter=WorldKill.Child", nullptr};
      ::execv(argv[0], const_cast<char**>(argv));
      ::_exit(127);
    }
    ::close(p[1]);
    FILE* in = ::fdopen(p[0], "r");
    const int want = int(rng() % 20);
    uint64_t acked = 0, durable = 0;
    char kind;
    unsigned long long n;
    for (int lines = 0; lines < want && std::fscanf(in, " %c %llu", &kind, &n) == 2; ++lines) {
      (kind == 'a' ? acked : durable) = n;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (std::fscanf(in, " %c %llu", &kind, &n) == 2) (kind == 'a' ? acked : durable) = n;
    std::fclose(in);
    reported_durable = std::max(reported_durable, durable);

    DiskWorld d(path);
    auto w = d.Open();
    ASSERT_TRUE(w) << w.error().Message();
    auto& e = *(*w)->Engine();
    const uint64_t seqno = *e.GetSeqno(Background());
    EXPECT_GE(seqno, durable) << "a commit the sync task made durable is missing";
    EXPECT_LE(seqno, acked + 1) << "at most the commit in flight is extra";
    std::vector<std::string> want_keys;
    for (uint64_t i = 1; i <= seqno; ++i) want_keys.push_back("k" + std::to_string(i));
    std::sort(want_keys.begin(), want_keys.end());
    EXPECT_EQ(ObjectKeys(e), want_keys);
    ASSERT_FALSE((*w)->Close());
  }
  // The sync task made commits durable while the child only waited for it.
  if (kills >= 4) {
    EXPECT_GT(reported_durable, 0u);
  }
}

}  // namespace
}  // namespace db::world::block::engine
