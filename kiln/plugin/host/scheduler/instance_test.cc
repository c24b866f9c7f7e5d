#include "kiln/plugin/host/scheduler/instance.h"
#include "kiln/plugin/host/scheduler/volume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <random>

#include "base/task/task.h"
#include "db/world/testing/memworld.h"
#include "kiln/manifest/world/worldtest.h"
#include "kiln/plugin/host/server.h"
#include "kiln/plugin/host/scheduler/scripthost.h"

namespace kiln::plugin::host::scheduler {
namespace {

using base::context::Background;
using util::ccontainer::CContainer;
using namespace schedtest;  // NOLINT
namespace mwt = kiln::manifest::world::worldtest;

// A memory world with stored manifests, the instance under test and its routine on a task.
struct InstanceFixture {
  std::shared_ptr<db::world::testing::MemWorld> world = db::world::testing::MemWorld::New();
  std::shared_ptr<InstanceEnv> env = std::make_shared<InstanceEnv>();
  std::shared_ptr<PluginInstance> inst;
  Context ctx;
  base::context::CancelFunc cancel;
  CContainer<bool> done;
  Error result;
  std::vector<std::string> stored;  // manifest ids the executions filed
  std::mutex stored_mu;

  explicit InstanceFixture(PluginReference ref = {"notes", "", ""}) {
    env->conf.exec_backoff = QuickRestart();
    env->status = std::make_shared<StatusTable>();
    env->access = [w = world](const Context& c, const db::bucket::ObjectRef* r,
                              const db::world::AccessFn& fn) {
      return w->AccessWorldState(c, r, fn);
    };
    env->store_manifest = [this](const Context&, const manifest::ManifestRef& r) -> Error {
      std::lock_guard l(stored_mu);
      stored.push_back(r.GetMeta().manifest_id);
      return nullptr;
    };
    inst = PluginInstance::New(env, std::move(ref));
  }
  void Start() {
    std::tie(ctx, cancel) = base::context::WithCancel(Background());
    base::task::Start([this] {
      result = inst->Execute(ctx);
      done.SetValue(true);
    });
  }
  ~InstanceFixture() { Stop(); }
  void Stop() {
    cancel();
    if (ctx.Err()) (void)done.WaitValue(Background());
  }

  ArgsPtr Args(uint64_t rev, PluginHostPtr host, std::string entry = "main.js") {
    auto a = std::make_shared<ExecutePluginArgs>();
    auto meta = mwt::Meta("notes", "js", rev);
    a->snapshot.emplace();
    a->snapshot->manifest_ref = mwt::PutManifest(*world, meta, std::move(entry));
    a->snapshot->manifest.emplace().meta = meta;
    a->host = std::move(host);
    return a;
  }
  PluginStatus Status() {
    auto snap = env->status->GetPluginStatusCtr()->GetValue();
    if (!snap || snap->plugins.empty()) return {};
    return *snap->plugins.front();
  }
  // Waits for the status to reach state.
  PluginStatus WaitStatus(PluginState state) {
    auto got = env->status->GetPluginStatusCtr()->WaitValueWithValidator(
        Background(), [state](const StatusSnapshotPtr& s) -> std::pair<bool, Error> {
          return {s && !s->plugins.empty() && s->plugins.front()->state == state, nullptr};
        });
    EXPECT_TRUE(got);
    return got && *got ? *(*got)->plugins.front() : PluginStatus();
  }
  RunningPluginPtr WaitRunning() {
    auto got = inst->GetRunningPluginCtr()->WaitValue(Background());
    EXPECT_TRUE(got);
    return got ? *got : nullptr;
  }
};

TEST(PluginInstanceTest, StartsFromTheWorldExitsAndRestartsWithTheStatusFollowing) {
  InstanceFixture fx;
  auto client = std::make_shared<ActivationClient>(false);
  auto host = std::make_shared<ScriptHost>("js", client);
  fx.Start();
  EXPECT_EQ(fx.WaitStatus(PluginState_REQUESTED).plugin_id, "notes");

  ArgsPtr args = fx.Args(3, host, "bin/notes.js");
  std::string root = ManifestRootText(&*args->snapshot->manifest_ref);
  ASSERT_TRUE(fx.inst->SetExecutePluginState(args));
  HostRunPtr first = host->Run(0);
  EXPECT_EQ(first->req.plugin_id, "notes");
  EXPECT_EQ(first->req.entrypoint, "bin/notes.js");
  EXPECT_EQ(first->req.manifest_root, root);
  EXPECT_EQ(first->req.execution_key, "/generation/" + root);
  EXPECT_TRUE(first->req.dist && first->req.assets);
  RunningPluginPtr p1 = fx.WaitRunning();
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->GetRpcClient(), client);
  PluginStatus running = fx.WaitStatus(PluginState_RUNNING);
  EXPECT_TRUE(running.running);
  EXPECT_EQ(fx.inst->GetPluginLoadStateCtr()->GetValue().GetManifestRoot(), root);
  // Not from an installation and storing is not turned off: the world watch keeps it.
  EXPECT_TRUE(fx.stored.empty());

  // The plugin exits: it is restarted after the backoff and its status follows.
  first->exit.SetValue(2);
  HostRunPtr second = host->Run(1);
  EXPECT_FALSE(second->ctx.Err());
  RunningPluginPtr p2 = fx.WaitRunning();
  EXPECT_NE(p2, p1);
  EXPECT_TRUE(fx.WaitStatus(PluginState_RUNNING).running);
  EXPECT_TRUE(first->ended.GetValue());

  // The routine ends with its context: the run stops and the status entry goes.
  fx.Stop();
  EXPECT_TRUE(second->ended.WaitValue(Background()));
  EXPECT_TRUE(base::errors::Is(fx.result, base::context::Canceled()));
  auto snap = fx.env->status->GetPluginStatusCtr()->GetValue();
  EXPECT_TRUE(!snap || snap->plugins.empty());
  EXPECT_EQ(fx.inst->GetRunningPluginCtr()->GetValue(), nullptr);
  // Nothing ran at either start: no activation check.
  EXPECT_TRUE(client->Calls().empty());
}

TEST(PluginInstanceTest, FallbackStartsWhenTheFirstCandidateFailsAndTheErrorStaysUntilExposed) {
  InstanceFixture fx;
  auto broken = std::make_shared<ScriptHost>("desktop/linux/amd64", nullptr);
  broken->FailNext(base::errors::New("no such binary"));
  auto js = std::make_shared<ScriptHost>("js", std::make_shared<ActivationClient>(false));
  js->SetComplete(false);
  auto args = std::const_pointer_cast<ExecutePluginArgs>(fx.Args(2, broken));
  args->fallbacks.push_back(*fx.Args(1, js));
  fx.Start();
  ASSERT_TRUE(fx.inst->SetExecutePluginState(args));
  HostRunPtr run = js->Run(0);
  ASSERT_TRUE(fx.inst->GetPluginLoadStateCtr()->WaitValueWithValidator(
      Background(), [](const PluginLoadState& s) -> std::pair<bool, Error> {
        return {s.GetRpcClient() != nullptr, nullptr};
      }));
  // The fallback starting does not clear the first candidate's error ...
  PluginStatus st = fx.Status();
  EXPECT_EQ(st.state, PluginState_REQUESTED);
  EXPECT_EQ(st.last_error_message, "prepare plugin: no such binary");
  EXPECT_EQ(broken->count.GetValue(), 1);
  // ... the plugin being exposed does.
  run->req.finish_registration(true);
  fx.WaitRunning();
  EXPECT_EQ(fx.WaitStatus(PluginState_RUNNING).last_error_message, "");
}

TEST(PluginInstanceTest, APluginThatNeverRegistersIsNeverExposed) {
  InstanceFixture fx;
  auto client = std::make_shared<ActivationClient>(false);
  auto host = std::make_shared<ScriptHost>("js", client);
  host->SetComplete(false);
  fx.Start();
  ASSERT_TRUE(fx.inst->SetExecutePluginState(fx.Args(1, host)));
  host->Run(0);
  auto st = fx.inst->GetPluginLoadStateCtr()->WaitValueWithValidator(
      Background(), [](const PluginLoadState& s) -> std::pair<bool, Error> {
        return {s.GetRpcClient() != nullptr, nullptr};
      });
  ASSERT_TRUE(st);
  EXPECT_EQ(st->GetInitialCapabilityRegistrationState(),
            InitialCapabilityRegistrationState::kPending);
  EXPECT_EQ(fx.inst->GetRunningPluginCtr()->GetValue(), nullptr);
  EXPECT_EQ(fx.Status().state, PluginState_REQUESTED);
}

TEST(PluginInstanceTest, AStartupProtocolMismatchMarksTheManifestAndEndsTheLoadState) {
  InstanceFixture fx;
  auto host = std::make_shared<ScriptHost>("js", std::make_shared<ActivationClient>(false));
  Error mismatch = NewStartupProtocolError("host-7", "plugin-3", base::errors::New("too old"));
  host->FailNext(mismatch);
  ArgsPtr bad = fx.Args(1, host);
  fx.Start();
  ASSERT_TRUE(fx.inst->SetExecutePluginState(bad));
  auto st = fx.inst->GetPluginLoadStateCtr()->WaitValueWithValidator(
      Background(), [](const PluginLoadState& s) -> std::pair<bool, Error> {
        return {s.GetStartupError() != nullptr, nullptr};
      });
  ASSERT_TRUE(st);
  EXPECT_NE(base::errors::As<StartupProtocolError>(st->GetStartupError()), nullptr);
  // Another manifest runs; by then the failed candidate's run has returned and marked its
  // manifest, and only that one.
  ArgsPtr good = fx.Args(2, host);
  ASSERT_TRUE(fx.inst->SetExecutePluginState(good));
  host->Run(1);
  fx.WaitRunning();
  EXPECT_TRUE(fx.inst->IncompatibleManifest(&*bad->snapshot->manifest_ref));
  EXPECT_FALSE(fx.inst->IncompatibleManifest(&*good->snapshot->manifest_ref));
  EXPECT_EQ(host->count.GetValue(), 2);
}

// A second candidate while a plugin runs: replace (no activation service), hand over (Check and
// Activate answer), or keep the old one (Activate fails).
TEST(PluginInstanceTest, HandOverKeepsTheOldPluginUntilTheNewOneIsActivated) {
  enum Mode { kReplace, kHandOver, kActivateFails };
  for (Mode mode : {kReplace, kHandOver, kActivateFails}) {
    SCOPED_TRACE(mode);
    InstanceFixture fx;
    auto client = std::make_shared<ActivationClient>(
        mode != kReplace, mode == kActivateFails ? base::errors::New("not ready") : Error());
    auto host = std::make_shared<ScriptHost>("js", client);
    fx.Start();
    ASSERT_TRUE(fx.inst->SetExecutePluginState(fx.Args(1, host)));
    HostRunPtr old_run = host->Run(0);
    RunningPluginPtr old_plugin = fx.WaitRunning();
    host->SetComplete(false);
    ASSERT_TRUE(fx.inst->SetExecutePluginState(fx.Args(2, host)));
    HostRunPtr new_run = host->Run(1);
    if (mode == kReplace) {
      // The old one stops before the new one starts.
      EXPECT_TRUE(old_run->ctx.Err());
      new_run->req.finish_registration(true);
      EXPECT_EQ(client->Calls(), (std::vector<std::string>{"Check"}));
    } else {
      // The old one still serves while the new one starts.
      EXPECT_FALSE(old_run->ctx.Err());
      EXPECT_EQ(fx.inst->GetRunningPluginCtr()->GetValue(), old_plugin);
      new_run->req.finish_registration(true);
    }
    if (mode == kActivateFails) {
      // The successor is stopped unadmitted; the old one serves on; the error is recorded.
      EXPECT_TRUE(new_run->ended.WaitValue(Background()));
      EXPECT_FALSE(old_run->ctx.Err());
      EXPECT_EQ(fx.inst->GetRunningPluginCtr()->GetValue(), old_plugin);
      EXPECT_TRUE(fx.env->status->GetPluginStatusCtr()->WaitValueWithValidator(
          Background(), [](const StatusSnapshotPtr& s) -> std::pair<bool, Error> {
            return {s && !s->plugins.empty() &&
                        s->plugins.front()->last_error_message == "prepare plugin: not ready",
                    nullptr};
          }));
      continue;
    }
    if (mode == kHandOver) {
      // Once the new one is ready it is activated and the old one goes.
      EXPECT_TRUE(old_run->ended.WaitValue(Background()));
      EXPECT_EQ(client->Calls(), (std::vector<std::string>{"Check", "Activate"}));
    }
    auto now = fx.inst->GetRunningPluginCtr()->WaitValueWithValidator(
        Background(), [&](const RunningPluginPtr& p) -> std::pair<bool, Error> {
          return {p && p != old_plugin, nullptr};
        });
    ASSERT_TRUE(now);
    EXPECT_FALSE(new_run->ctx.Err());
  }
}

TEST(PluginInstanceTest, StoresTheManifestOfAnInstallationAndServesAssetsWithoutAProcess) {
  InstanceFixture fx;
  auto host = std::make_shared<ScriptHost>("js", std::make_shared<ActivationClient>(false));
  auto inst_refs = std::make_shared<InstalledManifests>();
  auto args = std::const_pointer_cast<ExecutePluginArgs>(fx.Args(1, host));
  args->installation = inst_refs;
  fx.Start();
  ASSERT_TRUE(fx.inst->SetExecutePluginState(args));
  host->Run(0);
  fx.WaitRunning();
  {
    std::lock_guard l(fx.stored_mu);
    EXPECT_EQ(fx.stored, (std::vector<std::string>{"notes"}));
  }

  // Files only: the root is set, the trees are served, no run starts.
  auto files = std::const_pointer_cast<ExecutePluginArgs>(fx.Args(4, nullptr));
  files->serve_assets = true;
  std::string root = ManifestRootText(&*files->snapshot->manifest_ref);
  ASSERT_TRUE(fx.inst->SetExecutePluginState(files));
  auto st = fx.inst->GetPluginLoadStateCtr()->WaitValueWithValidator(
      Background(), [&](const PluginLoadState& s) -> std::pair<bool, Error> {
        return {s.GetManifestRoot() == root, nullptr};
      });
  ASSERT_TRUE(st);
  EXPECT_EQ(st->GetRunningPlugin(), nullptr);
  auto [dist, assets] = fx.inst->ActiveTrees();
  EXPECT_TRUE(dist && assets);
  EXPECT_EQ(host->count.GetValue(), 1);
}

TEST(PluginInstanceTest, AssetsDemandReselectsOnFirstAndLast) {
  InstanceFixture fx;
  int reselects = 0;
  auto again = [&] { ++reselects; };
  auto r1 = fx.inst->AddAssetsDemand(again);
  auto r2 = fx.inst->AddAssetsDemand(again);
  EXPECT_EQ(reselects, 1);
  r1();
  r1();
  EXPECT_EQ(fx.inst->AssetsDemand(), 1);
  EXPECT_EQ(reselects, 1);
  r2();
  EXPECT_EQ(reselects, 2);
  EXPECT_EQ(fx.inst->AssetsDemand(), 0);
}

TEST(LoadStateCellTest, TransitionsAndPublishingOfEqualStates) {
  int published = 0;
  LoadStateCell cell(nullptr, [&](const PluginLoadState&) { ++published; });
  auto client = std::make_shared<ActivationClient>(false);
  using R = InitialCapabilityRegistrationState;

  cell.SetManifestRoot("root1");
  cell.UpdateRpcClient(client);
  PluginLoadState s = cell.Ctr()->GetValue();
  EXPECT_EQ(s.GetManifestRoot(), "root1");
  EXPECT_EQ(s.GetInitialCapabilityRegistrationState(), R::kPending);
  EXPECT_EQ(cell.RunningCtr()->GetValue(), nullptr);  // not exposed before registration

  cell.FinishRegistration(true);
  RunningPluginPtr exposed = cell.RunningCtr()->GetValue();
  ASSERT_TRUE(exposed);
  EXPECT_EQ(exposed->GetRpcClient(), client);

  // The same root again: publishing runs, the stored state stays the same object state.
  int before = published;
  PluginLoadState held = cell.Ctr()->GetValue();
  cell.SetManifestRoot("root1");
  EXPECT_EQ(published, before + 1);
  EXPECT_EQ(cell.Ctr()->GetValue(), held);

  // The client going away ends a complete registration.
  cell.UpdateRpcClient(nullptr);
  EXPECT_EQ(cell.Ctr()->GetValue().GetInitialCapabilityRegistrationState(), R::kFailed);
  EXPECT_EQ(cell.RunningCtr()->GetValue(), nullptr);

  // The budget mark survives a new registration and the end of the execution.
  cell.Update([](const PluginLoadState& c) { return c.WithStartupBudgetExhausted(); });
  cell.BeginRegistration();
  EXPECT_TRUE(cell.Ctr()->GetValue().GetStartupBudgetExhausted());
  EXPECT_EQ(cell.Ctr()->GetValue().GetManifestRoot(), "");
  const Error exit_err = base::errors::New("exit 3");
  cell.FinishExecution(exit_err);
  s = cell.Ctr()->GetValue();
  EXPECT_EQ(s.GetStartupError(), exit_err);
  EXPECT_TRUE(s.GetStartupBudgetExhausted());
  EXPECT_EQ(s.GetInitialCapabilityRegistrationState(), R::kFailed);
}

TEST(PluginVolume, PrefixesAndWhoSeesTheWholeVolume) {
  struct Case {
    std::string key, plugin, prefix;
  };
  for (const Case& c : std::vector<Case>{
           {"", "core", "plugin-volume//core/"},
           {"a", "b", "plugin-volume/a/b/"},
           {"a/b", "c", "plugin-volume/a%2Fb/c/"},
           {"k y", "p?x", "plugin-volume/k%20y/p%3Fx/"},
       }) {
    EXPECT_EQ(PluginVolumePrefix(c.key, c.plugin), c.prefix);
  }
  // Instance key a/b never shares a prefix with instance key a and plugin id b.
  EXPECT_FALSE(PluginVolumePrefix("a/b", "c").starts_with(PluginVolumePrefix("a", "b")));

  Config conf;
  conf.host_export_plugin_ids = {"core"};
  EXPECT_TRUE(PluginSeesWholeHostVolume(conf, "core"));
  EXPECT_FALSE(PluginSeesWholeHostVolume(conf, "downloaded"));
  conf.instance_key = "profile-1";
  EXPECT_FALSE(PluginSeesWholeHostVolume(conf, "core"));
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler

namespace kiln::plugin::host::scheduler {
namespace {

using namespace schedtest;  // NOLINT

// Random sequences of new candidates, registrations and exits against a model of which run is
// current and whether it is exposed. The host never registers by itself, so every step ends in a
// state the model can name. OST_INSTANCE_MODEL_RUNS sets the number of sequences.
TEST(InstanceModel, RandomSequencesMatchTheModel) {
  int runs = 30;
  if (const char* env = std::getenv("OST_INSTANCE_MODEL_RUNS")) runs = std::atoi(env);
  std::mt19937 rng(4242);
  for (int r = 0; r < runs; ++r) {
    SCOPED_TRACE("sequence " + std::to_string(r));
    InstanceFixture fx;
    auto host = std::make_shared<ScriptHost>("js", std::make_shared<ActivationClient>(false));
    host->SetComplete(false);
    fx.Start();
    // The model.
    int started = 0;      // runs the host has seen
    bool have_run = false;
    bool exposed = false;
    std::string root;     // root of the current candidate
    uint64_t rev = 0;
    for (int step = 0; step < 15; ++step) {
      int op = have_run ? static_cast<int>(rng() % 3) : 0;
      SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
      if (op == 0) {  // a newer candidate replaces whatever runs
        HostRunPtr prev = have_run ? host->Run(started - 1) : nullptr;
        ArgsPtr a = fx.Args(++rev, host);
        root = ManifestRootText(&*a->snapshot->manifest_ref);
        ASSERT_TRUE(fx.inst->SetExecutePluginState(a));
        HostRunPtr run = host->Run(started++);
        EXPECT_EQ(run->req.manifest_root, root);
        if (prev) {
          EXPECT_TRUE(prev->ctx.Err());
        }
        have_run = true;
        exposed = false;
      } else if (op == 1) {  // the current run completes its registration
        HostRunPtr run = host->Run(started - 1);
        run->req.finish_registration(true);
        exposed = true;
      } else {  // the current run exits, cleanly or not: the same candidate starts again
        HostRunPtr run = host->Run(started - 1);
        run->exit.SetValue(1 + static_cast<int>(rng() % 2));
        HostRunPtr next = host->Run(started++);
        EXPECT_EQ(next->req.manifest_root, root);
        EXPECT_TRUE(run->ended.GetValue());
        EXPECT_EQ(fx.inst->GetRunningPluginCtr()->GetValue(), nullptr);
        exposed = false;
      }
      // Exposed exactly as the model says, and the status agrees.
      if (exposed) {
        ASSERT_TRUE(fx.WaitRunning());
        EXPECT_TRUE(fx.WaitStatus(PluginState_RUNNING).running);
      } else {
        EXPECT_EQ(fx.inst->GetRunningPluginCtr()->GetValue(), nullptr);
        EXPECT_EQ(fx.WaitStatus(PluginState_REQUESTED).state, PluginState_REQUESTED);
      }
      EXPECT_EQ(host->count.GetValue(), started);
    }
  }
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler
