#include "kiln/plugin/host/scheduler/copy.h"

#include <gtest/gtest.h>

#include <atomic>

#include "db/block/transform/all/all.h"
#include "db/bucket/lookup/lookup_test_util.h"
#include "db/world/forward.h"
#include "kiln/manifest/world/store.h"
#include "kiln/manifest/world/worldtest.h"
#include "net/testing/keys.h"

namespace kiln::plugin::host::scheduler {
namespace {

using base::context::Background;
using db::bucket::lookup::testing::TestBus;
using db::world::testing::MemWorld;
namespace mw = kiln::manifest::world;
namespace wt = kiln::manifest::world::worldtest;

// The scheduler's world over a memory world whose storage is the bucket "world" of a test bus.
class BucketWorld final : public db::world::ForwardingTx {
 public:
  BucketWorld(std::shared_ptr<MemWorld> w, TestBus& tb) : ForwardingTx(*w), w_(std::move(w)), tb_(tb) {}
  Result<db::world::StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    db::bucket::ObjectRef ref;
    ref.bucket_id = "world";
    auto c = db::bucket::lookup::BuildCursor(ctx, tb_.Bus(), std::nullopt,
                                             db::block::transform::all::BuildFactorySet(), "",
                                             &ref, nullptr);
    if (!c) return base::errors::Fail(c.error());
    return std::make_shared<db::world::StorageCursor>(std::move(*c));
  }
  Result<db::world::WorldStagePtr> StageWorldState(const Context&) override {
    return db::world::WorldStagePtr(std::make_shared<Stage>(this));
  }
  Result<bool> Sync(const Context&) override {
    ++syncs;
    return durable.load();
  }
  Error Commit(const Context&) override { return nullptr; }
  void Discard() override {}

  std::atomic<int> syncs{0};
  std::atomic<bool> durable{true};

 private:
  class Stage final : public db::world::WorldStage {
   public:
    explicit Stage(BucketWorld* w) : w_(w) {}
    Error AccessWorldState(const Context& ctx, const db::bucket::ObjectRef* ref,
                           const db::world::AccessFn& fn) override {
      return w_->AccessWorldState(ctx, ref, fn);
    }
    Result<db::world::StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
      return w_->BuildStorageCursor(ctx);
    }
    void Release() override {}
    Error ReleaseRoots(const Context&, const std::vector<db::block::BlockRef>&) override {
      return nullptr;
    }

   private:
    BucketWorld* w_;
  };
  std::shared_ptr<MemWorld> w_;
  TestBus& tb_;
};

class StaticGate final : public ManifestCopyGate {
 public:
  bool IsReady() const override { return ready.load(); }
  Error WaitReady(const Context& ctx) override {
    auto got = open->WaitValue(ctx);
    return got ? nullptr : got.error();
  }
  void Open() {
    ready = true;
    open->SetValue(true);
  }
  std::atomic<bool> ready{false};
  std::shared_ptr<::util::ccontainer::CContainer<bool>> open =
      std::make_shared<::util::ccontainer::CContainer<bool>>();
};

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_bucket = &tb.Add("world");
    tb.Add("src");
    ASSERT_TRUE(mw::CreateManifestStore(Background(), *mem, "host"));
    env->conf.object_key = "host";
    env->conf.engine_id = "world-engine";
    env->plugin_id = "notes";
    env->peer_id = *net::peer::IDFromPublicKey(*net::testing::NumberedKey(4).pub);
    env->status = std::make_shared<StatusTable>();
    env->world_state = [this](const Context&) -> Result<std::shared_ptr<db::world::WorldState>> {
      return std::shared_ptr<db::world::WorldState>(world);
    };
    env->gate = [this] {
      std::lock_guard l(mu);
      return gate;
    };
    env->execute_state = [this] {
      std::lock_guard l(mu);
      return exec;
    };
    env->running = running;
    env->run_job = [this](const Context& ctx, const std::string& key,
                          db::background::JobFunc fn) -> Error {
      {
        std::lock_guard l(mu);
        job_keys.push_back(key);
      }
      return jobs.RunJob(ctx, key, fn, [](const db::background::JobState&) {});
    };
  }

  // A manifest stored in the source bucket.
  ManifestSnapshot SourceManifest(uint64_t rev = 1) {
    db::bucket::ObjectRef ref;
    ref.bucket_id = "src";
    auto cur = db::bucket::lookup::BuildCursor(Background(), tb.Bus(), std::nullopt,
                                               db::block::transform::all::BuildFactorySet(), "",
                                               &ref, nullptr);
    EXPECT_TRUE(cur);
    manifest::Manifest m;
    m.meta = wt::Meta("notes", "desktop/linux/amd64", rev);
    m.entrypoint = "main.js";
    auto put = cur->PutBlock(Background(), m.MarshalVT(), nullptr);
    EXPECT_TRUE(put) << put.error().Message();
    cur->Release();
    ManifestSnapshot snap;
    snap.manifest_ref = db::bucket::ObjectRef();
    snap.manifest_ref->root_ref = put->ref;
    snap.manifest_ref->bucket_id = "src";
    snap.manifest = m;
    return snap;
  }
  CopyStatusPtr WaitPhase(std::string_view phase) {
    auto got = tracker.StatusCtr()->WaitValueWithValidator(
        Background(), [&](const CopyStatusPtr& st) -> std::pair<bool, Error> {
          return {st && st->phase == phase, nullptr};
        });
    EXPECT_TRUE(got);
    return got ? *got : nullptr;
  }

  TestBus tb;
  TestBus::Buckets* world_bucket = nullptr;
  std::shared_ptr<MemWorld> mem = MemWorld::New();
  std::shared_ptr<BucketWorld> world = std::make_shared<BucketWorld>(mem, tb);
  std::shared_ptr<ManifestCopyEnv> env = std::make_shared<ManifestCopyEnv>();
  ManifestCopyTracker tracker;
  db::background::JobRunner jobs{base::log::Logger(), db::background::Config()};
  std::shared_ptr<::util::ccontainer::CContainer<RunningPluginPtr>> running =
      std::make_shared<::util::ccontainer::CContainer<RunningPluginPtr>>();
  std::mutex mu;
  ManifestCopyGatePtr gate;
  ArgsPtr exec;
  std::vector<std::string> job_keys;
};

TEST_F(CopyTest, CopiesIntoTheWorldBucketStoresTheLocalManifestAndSyncs) {
  ManifestSnapshot snap = SourceManifest();
  ManifestDownload dl(env, tracker);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  dl.SetContext(ctx);
  tracker.SetSelection(&snap, "src", "world");
  EXPECT_TRUE(dl.SetDownloadManifestState(snap, "world"));
  EXPECT_FALSE(dl.SetDownloadManifestState(snap, "world")) << "same snapshot: no change";
  CopyStatusPtr done = WaitPhase(kCopyPhaseDone);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->copy_class, kCopyImmediate);
  EXPECT_EQ(done->source_bucket_id, "src");
  EXPECT_EQ(done->destination_bucket_id, "world");
  EXPECT_GE(done->stats.BlocksCopied, 1);
  EXPECT_TRUE(done->stats.DestinationDurableBytesKnown);
  EXPECT_EQ(done->stats.DestinationDurableBytes, done->stats.LogicalSourceBytes);
  EXPECT_EQ(world->syncs.load(), 1);

  // The block now lies in the world's bucket, and the world holds the local manifest.
  db::bucket::ObjectRef local_ref;
  local_ref.root_ref = snap.manifest_ref->root_ref;
  local_ref.bucket_id = "world";
  const std::string key = manifest::NewManifestArtifactKey(&local_ref);
  // A manifest object whose root is the copy in the world's bucket.
  EXPECT_EQ(wt::TypeOf(*mem, key), "kiln/manifest");
  auto os = mem->GetObject(Background(), key);
  ASSERT_TRUE(os && *os);
  auto root = (*os)->GetRootRef(Background());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->ref->bucket_id, "world");
  EXPECT_TRUE(root->ref->GetRootRef().EqualVT(snap.manifest_ref->GetRootRef()));
  db::world::ReleaseObjectState(os->get());
  auto block = world_bucket->all->GetBlock(Background(), snap.manifest_ref->GetRootRef());
  ASSERT_TRUE(block && *block) << "the block was copied into the world's bucket";
  auto cands = mw::ListManifestCandidates(Background(), *mem, {"host"});
  ASSERT_TRUE(cands);
  EXPECT_EQ(*cands, std::vector<std::string>{key});
  {
    std::lock_guard l(mu);
    ASSERT_EQ(job_keys.size(), 1u);
    EXPECT_TRUE(job_keys[0].starts_with("kiln/plugin-manifest-copy/0x")) << job_keys[0];
    EXPECT_TRUE(job_keys[0].ends_with("/" + db::bucket::MarshalB58(snap.manifest_ref.get())));
  }
  cancel();
}

TEST_F(CopyTest, ClassificationTable) {
  ManifestSnapshot snap = SourceManifest();
  ManifestSnapshot other = SourceManifest(2);
  env->conf.no_copy_bucket_ids = {"vault"};
  ManifestSnapshot vault = snap;
  vault.manifest_ref->bucket_id = "vault";
  auto g = std::make_shared<StaticGate>();
  auto same = std::make_shared<ExecutePluginArgs>();
  same->snapshot = snap;
  auto different = std::make_shared<ExecutePluginArgs>();
  different->snapshot = other;

  struct Case {
    const char* name;
    const ManifestSnapshot* snap;
    bool with_gate, gate_ready;
    ArgsPtr exec;
    bool running;
    std::string_view want;
  };
  const Case cases[] = {
      {"no snapshot", nullptr, true, false, same, false, kCopyImmediate},
      {"no-copy bucket", &vault, true, false, same, false, kCopySuppressed},
      {"gate not ready", &snap, true, false, same, false, kCopyAfterStartupGroupReady},
      {"no gate, same build not running", &snap, false, false, same, false, kCopyAfterExecuteReady},
      {"gate ready, same build running", &snap, true, true, same, true, kCopyImmediate},
      {"another build executes", &snap, false, false, different, false, kCopyImmediate},
      {"nothing executes", &snap, false, false, nullptr, false, kCopyImmediate},
  };
  ManifestDownload dl(env, tracker);
  for (const Case& c : cases) {
    g->ready = c.gate_ready;
    {
      std::lock_guard l(mu);
      gate = c.with_gate ? g : nullptr;
      exec = c.exec;
    }
    running->SetValue(c.running ? kiln::plugin::NewRunningPlugin(nullptr) : nullptr);
    EXPECT_EQ(dl.Classify(c.snap), c.want) << c.name;
  }
}

TEST_F(CopyTest, SuppressedAndDisabledCopiesNeverRun) {
  ManifestSnapshot snap = SourceManifest();
  env->conf.no_copy_bucket_ids = {"src"};
  {
    ManifestDownload dl(env, tracker);
    auto [ctx, cancel] = base::context::WithCancel(Background());
    dl.SetContext(ctx);
    dl.SetDownloadManifestState(snap, "world");
    CopyStatusPtr st = tracker.StatusCtr()->GetValue();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->phase, kCopyPhaseSuppressed);
    EXPECT_EQ(st->copy_class, kCopySuppressed);
    EXPECT_FALSE(dl.State());
    cancel();
  }
  env->conf.no_copy_bucket_ids.clear();
  env->conf.disable_copy_manifest = true;
  ManifestDownload dl(env, tracker);
  EXPECT_FALSE(dl.SetDownloadManifestState(snap, "world"));
  EXPECT_FALSE(dl.State());
  EXPECT_FALSE(dl.ExecDownloadManifest(Background(), snap));
  EXPECT_TRUE(job_keys.empty());
}

TEST_F(CopyTest, WaitsForTheStartupGroupThenCopies) {
  ManifestSnapshot snap = SourceManifest();
  auto g = std::make_shared<StaticGate>();
  gate = g;
  ManifestDownload dl(env, tracker);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  dl.SetContext(ctx);
  tracker.SetSelection(&snap, "src", "world");
  dl.SetDownloadManifestState(snap, "world");
  ASSERT_TRUE(WaitPhase(kCopyPhaseWaitingForStartupGroup));
  EXPECT_EQ(world->syncs.load(), 0);
  g->Open();
  ASSERT_TRUE(WaitPhase(kCopyPhaseDone));
  cancel();
}

TEST_F(CopyTest, WaitsUntilThePluginRunningTheSameBuildIsUp) {
  ManifestSnapshot snap = SourceManifest();
  auto same = std::make_shared<ExecutePluginArgs>();
  same->snapshot = snap;
  exec = same;
  ManifestDownload dl(env, tracker);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  dl.SetContext(ctx);
  tracker.SetSelection(&snap, "src", "world");
  dl.SetDownloadManifestState(snap, "world");
  auto waiting = WaitPhase(kCopyPhaseWaitingForRunning);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->copy_class, kCopyAfterExecuteReady);
  running->SetValue(kiln::plugin::NewRunningPlugin(nullptr));
  ASSERT_TRUE(WaitPhase(kCopyPhaseDone));
  cancel();
}

TEST_F(CopyTest, AStaleAttemptWritesNothingAndRecordsNoError) {
  ManifestSnapshot snap = SourceManifest(), newer = SourceManifest(2);
  ManifestDownload dl(env, tracker);
  // Not started: the routine's state is the newer snapshot, the attempt is for the older one.
  dl.SetDownloadManifestState(newer, "world");
  Error err = dl.CopyManifest(Background(), snap, std::string(kCopyImmediate), snap.manifest->GetMeta());
  EXPECT_EQ(err, base::context::Canceled());
  EXPECT_EQ(world->syncs.load(), 0);
  auto cands = mw::ListManifestCandidates(Background(), *mem, {"host"});
  ASSERT_TRUE(cands);
  EXPECT_TRUE(cands->empty());
  auto st = env->status->GetPluginStatusCtr()->GetValue();
  EXPECT_TRUE(!st || st->plugins.empty() || st->plugins[0]->last_error_message.empty());
}

TEST_F(CopyTest, WithoutStoringOnlyBlocksAreCopiedAndSynced) {
  ManifestSnapshot snap = SourceManifest();
  snap.manifest.reset();  // no metadata: not needed when nothing is stored
  env->conf.disable_store_manifest = true;
  world->durable = false;
  ManifestDownload dl(env, tracker);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  dl.SetContext(ctx);
  tracker.SetSelection(&snap, "src", "world");
  dl.SetDownloadManifestState(snap, "world");
  CopyStatusPtr done = WaitPhase(kCopyPhaseDone);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->stats.DestinationDurableBytesKnown) << "the sync did not report durable";
  EXPECT_EQ(world->syncs.load(), 1);
  auto cands = mw::ListManifestCandidates(Background(), *mem, {"host"});
  ASSERT_TRUE(cands);
  EXPECT_TRUE(cands->empty());
  cancel();
}

TEST_F(CopyTest, ErrorsOfTheAttemptAndTheRoutine) {
  ManifestSnapshot snap = SourceManifest();
  ManifestDownload dl(env, tracker);
  ManifestSnapshot empty_root = snap;
  empty_root.manifest_ref->root_ref.reset();
  EXPECT_EQ(dl.ExecDownloadManifest(Background(), empty_root).Message(),
            "manifest ref has empty root block ref");
  ManifestSnapshot bad_meta = snap;
  bad_meta.manifest->meta->manifest_id = "";
  EXPECT_TRUE(dl.ExecDownloadManifest(Background(), bad_meta).Message().starts_with(
      "manifest snapshot metadata: "));

  // A failing copier fails the attempt, which the job retries; the status says failed.
  std::atomic<int> tries{0};
  env->materialize = [&](const Context&, const db::bucket::lookup::Cursor&,
                         const db::bucket::lookup::Cursor&, int concurrency) {
    EXPECT_EQ(concurrency, 2);
    ++tries;
    db::bucket::lookup::ObjectCopyResult r;
    r.err = base::errors::New("plugin gone");
    return r;
  };
  dl.SetDownloadManifestState(snap, "world");
  tracker.SetSelection(&snap, "src", "world");
  Error err = dl.CopyManifest(Background(), snap, std::string(kCopyImmediate),
                              snap.manifest->GetMeta());
  EXPECT_EQ(err.Message(), "copy manifest block DAG: plugin gone");
  EXPECT_EQ(tracker.StatusCtr()->GetValue()->phase, kCopyPhaseFailed);
  EXPECT_EQ(tries.load(), 1);
}

TEST(BucketMountWake, EachUnmountedBucketIsWatchedOnceAndWakes) {
  TestBus tb;
  std::atomic<int> wakes{0};
  auto [ctx, cancel] = base::context::WithCancel(Background());
  BucketMountWake wake(ctx, tb.Bus(), [&] { ++wakes; });
  mw::EligibilityList cands(3);
  cands[0].unmounted_bucket_id = "later";
  cands[1].unmounted_bucket_id = "later";
  EXPECT_FALSE(wake.Watch(cands));
  EXPECT_EQ(wake.Watched(), 1u);
  EXPECT_EQ(tb.References(), 1u);
  cancel();
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler
