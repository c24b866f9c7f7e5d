#include "kiln/plugin/host/scheduler/watch.h"

#include <gtest/gtest.h>

#include "base/task/task.h"
#include "db/world/testing/memworld.h"
#include "kiln/manifest/world/store.h"
#include "kiln/manifest/world/worldtest.h"
#include "kiln/plugin/host/scheduler/scripthost.h"

namespace kiln::plugin::host::scheduler {
namespace {

using namespace schedtest;  // NOLINT
namespace mw = kiln::manifest::world;
namespace mwt = kiln::manifest::world::worldtest;

constexpr std::string_view kHostObject = "plugin-host/test";

// A memory world holding the plugin host's manifest store, a scripted host published as the
// scheduler's host set, and one plugin instance that watches the world.
struct WorldFixture {
  std::shared_ptr<db::world::testing::MemWorld> world = db::world::testing::MemWorld::New();
  std::shared_ptr<ActivationClient> client = std::make_shared<ActivationClient>(false);
  std::shared_ptr<ScriptHost> host = std::make_shared<ScriptHost>("js", client);
  std::shared_ptr<InstanceEnv> env = std::make_shared<InstanceEnv>();
  std::shared_ptr<PluginInstance> inst;
  Context ctx;
  base::context::CancelFunc cancel;
  CContainer<bool> done;
  bool started = false;

  explicit WorldFixture(bool local_world = true) {
    EXPECT_TRUE(mw::CreateManifestStore(Background(), *world, kHostObject));
    env->conf.object_key = std::string(kHostObject);
    env->conf.local_manifest_world = local_world;
    env->conf.exec_backoff = QuickRestart();
    env->status = std::make_shared<StatusTable>();
    env->world = world;
    env->access = [w = world](const Context& c, const db::bucket::ObjectRef* r,
                              const db::world::AccessFn& fn) {
      return w->AccessWorldState(c, r, fn);
    };
    env->hosts = NewHostSetContainer();
    env->rollback = std::make_shared<ReleaseRollbackGuard>(false);
    PublishHosts(*env->hosts, base::log::Logger(), {}, {host});
    inst = PluginInstance::New(env, {"notes", "", ""});
  }
  ~WorldFixture() { Stop(); }
  void Start() {
    started = true;
    std::tie(ctx, cancel) = base::context::WithCancel(Background());
    base::task::Start([this] {
      (void)inst->Execute(ctx);
      done.SetValue(true);
    });
  }
  void Stop() {
    if (!started) return;
    cancel();
    (void)done.WaitValue(Background());
    started = false;
  }
  // Stores a manifest of the plugin and links it from the host object; its root text.
  std::string Store(uint64_t rev, std::string build = "release") {
    auto meta = mwt::Meta("notes", "js", rev, std::move(build));
    db::bucket::ObjectRef ref = mwt::PutManifest(*world, meta);
    std::string key = manifest::NewManifestArtifactKey(&ref);
    EXPECT_TRUE(mw::SetManifest(Background(), *world, key, &ref));
    mwt::Link(*world, kHostObject, key, "notes");
    return ManifestRootText(&ref);
  }
  StatusSnapshotPtr WaitStatus(const std::function<bool(const PluginStatus&)>& ok) {
    auto got = env->status->GetPluginStatusCtr()->WaitValueWithValidator(
        Background(), [&](const StatusSnapshotPtr& s) -> std::pair<bool, Error> {
          for (const auto& p : s ? s->plugins : decltype(s->plugins){}) {
            if (p->plugin_id == "notes" && ok(*p)) return {true, nullptr};
          }
          return {false, nullptr};
        });
    EXPECT_TRUE(got);
    return got ? *got : nullptr;
  }
};

TEST(SchedulerWorld, ARequestedPluginStartsFromStoredManifestsExitsRestartsAndUpdates) {
  WorldFixture fx;
  std::string r1 = fx.Store(1);
  fx.Start();

  HostRunPtr run = fx.host->Run(0);
  EXPECT_EQ(run->req.manifest_root, r1);
  fx.WaitStatus([](const PluginStatus& p) { return p.running; });
  auto snap = fx.env->status->GetPluginStatusCtr()->GetValue();
  ASSERT_EQ(snap->manifest_recovery.size(), 1u);
  EXPECT_FALSE(snap->manifest_recovery.front()->execute_manifest_ref.empty());

  // The plugin exits: restarted from the same manifest, and running again.
  run->exit.SetValue(1);
  HostRunPtr again = fx.host->Run(1);
  EXPECT_EQ(again->req.manifest_root, r1);
  fx.WaitStatus([](const PluginStatus& p) { return p.running; });

  // A newer revision lands in the world: it replaces the running one.
  std::string r2 = fx.Store(2);
  HostRunPtr updated = fx.host->Run(2);
  EXPECT_EQ(updated->req.manifest_root, r2);
  EXPECT_TRUE(again->ctx.Err());
  fx.WaitStatus([](const PluginStatus& p) { return p.running; });

  // The request goes away: the plugin stops and its status entry with it.
  fx.Stop();
  EXPECT_TRUE(updated->ended.GetValue());
  auto last = fx.env->status->GetPluginStatusCtr()->GetValue();
  EXPECT_TRUE(!last || last->plugins.empty());
}

TEST(SchedulerWorld, ReleaseManifestsOfAWorldThatIsNotLocalNeedAPinnedAuthorization) {
  WorldFixture fx(/*local_world=*/false);
  fx.Store(1);
  auto hosts = fx.env->hosts->GetValue();
  auto sel = SelectWorldManifest(Background(), *fx.inst, *fx.world, hosts);
  ASSERT_TRUE(sel) << sel.error().Message();
  EXPECT_FALSE(*sel);
  EXPECT_EQ(fx.inst->ExecuteState(), nullptr);

  // The same world marked local runs it.
  WorldFixture local;
  local.Store(1);
  sel = SelectWorldManifest(Background(), *local.inst, *local.world, local.env->hosts->GetValue());
  ASSERT_TRUE(sel);
  EXPECT_TRUE(*sel);
  ASSERT_TRUE(local.inst->ExecuteState());
}

TEST(SchedulerWorld, NoGoingBackBelowAReleaseRevisionAlreadyRun) {
  WorldFixture fx;
  fx.Store(3);
  fx.env->rollback->NoteRun(mwt::Meta("notes", "js", 5));
  auto hosts = fx.env->hosts->GetValue();
  auto sel = SelectWorldManifest(Background(), *fx.inst, *fx.world, hosts);
  ASSERT_TRUE(sel);
  EXPECT_FALSE(*sel);

  // Dev builds are not held to it.
  fx.Store(2, "dev");
  sel = SelectWorldManifest(Background(), *fx.inst, *fx.world, hosts);
  ASSERT_TRUE(sel);
  EXPECT_TRUE(*sel);
  EXPECT_EQ(fx.inst->ExecuteState()->snapshot->manifest->GetMeta().rev, 2u);
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler

namespace kiln::plugin::host::scheduler {
namespace {

TEST(ManifestCopyAccounting, SelectionIdentitiesAndSharedCounters) {
  manifest::ManifestSnapshot a;
  a.manifest_ref.emplace().root_ref = *db::block::BuildBlockRef("a", nullptr);
  a.manifest_ref->bucket_id = "dist/app";
  manifest::ManifestSnapshot b = a;
  b.manifest_ref->root_ref = *db::block::BuildBlockRef("b", nullptr);

  ManifestCopyTracker t;
  AccountingPtr r1 = t.SetSelection(&a, "dist/app", "world");
  EXPECT_EQ(r1->source_identity, "external");
  EXPECT_EQ(r1->destination_identity, "local");
  ASSERT_TRUE(t.StatusCtr()->GetValue());
  EXPECT_EQ(t.StatusCtr()->GetValue()->phase, "selected");
  EXPECT_EQ(t.StatusCtr()->GetValue()->copy_class, "immediate");

  // The same candidate again keeps the record; other buckets make a new one with the counters.
  EXPECT_EQ(t.SetSelection(&a, "dist/app", "world"), r1);
  AccountingPtr r2 = t.SetSelection(&a, "world", "world");
  EXPECT_NE(r2, r1);
  EXPECT_EQ(r2->counters, r1->counters);
  EXPECT_EQ(r2->source_identity, "local");
  // A stale record does not replace the current one, nor publish.
  EXPECT_EQ(t.UpdateBuckets(r1, "x", "y"), r1);
  EXPECT_EQ(t.Current(), r2);
  // Another candidate: fresh counters.
  AccountingPtr r3 = t.SetSelection(&b, "", "world");
  EXPECT_NE(r3->counters, r1->counters);
  EXPECT_EQ(r3->source_identity, "local");
  EXPECT_EQ(t.ForExecution(&b), r3);
  t.SetSelection(nullptr, "", "");
  EXPECT_EQ(t.Current(), nullptr);
}

TEST(ManifestCopyAccounting, CountersFoldEachCounterOnce) {
  ManifestCopyCounters c;
  auto [ctx1, rc1] = db::block::WithReadCounter(Background());
  auto [ctx2, rc2] = db::block::WithReadCounter(Background());
  rc1->RecordRead(std::chrono::nanoseconds(1), true, 100);
  c.Register(rc1);
  rc1->RecordRead(std::chrono::nanoseconds(1), true, 50);
  EXPECT_EQ(c.Snapshot(), (std::pair<uint64_t, uint64_t>{2, 150}));
  EXPECT_EQ(c.Snapshot(), (std::pair<uint64_t, uint64_t>{2, 150}));  // folded once
  c.Register(rc2);  // rc1 folded, rc2 counted from zero
  rc2->RecordRead(std::chrono::nanoseconds(1), true, 10);
  c.Finish(rc1);  // not active: nothing
  c.Finish(rc2);
  rc2->RecordRead(std::chrono::nanoseconds(1), true, 10);  // after its finish: not counted
  EXPECT_EQ(c.Snapshot(), (std::pair<uint64_t, uint64_t>{3, 160}));
}

TEST(SchedulerWorld, AnExecutionCountsItsDemandReadsIntoTheSelection) {
  WorldFixture fx;
  fx.Store(1);
  fx.Start();
  fx.host->Run(0);
  fx.WaitStatus([](const PluginStatus& p) { return p.running; });
  AccountingPtr rec = fx.inst->Copies().Current();
  ASSERT_TRUE(rec);
  EXPECT_GT(rec->Apply({}).DemandReadCount, 0);
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler
