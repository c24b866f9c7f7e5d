#include "kiln/plugin/host/scheduler/fetch.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "db/block/blockref.h"
#include "db/world/forward.h"
#include "kiln/manifest/world/store.h"
#include "kiln/manifest/world/worldtest.h"
#include "kiln/plugin/host/scheduler/schedtest.h"
#include "net/testing/keys.h"

namespace kiln::plugin::host::scheduler {
namespace {

using base::context::Background;
using db::world::testing::MemWorld;
using kiln::manifest::FetchManifestValue;
using kiln::manifest::FetchManifestValuePtr;
using schedtest::Host;
namespace mw = kiln::manifest::world;
namespace wt = kiln::manifest::world::worldtest;

mw::StartupManifestCandidateEligibility Candidate(std::string key) {
  mw::StartupManifestCandidateEligibility c;
  c.object_key = std::move(key);
  return c;
}

TEST(ManifestFetchState, AwaitingFetchHoldsUntilEveryAnnouncedKeyIsACandidate) {
  Config on;
  on.await_fetch_manifest = on.watch_fetch_manifest = true;
  const mw::EligibilityList ab{Candidate("a"), Candidate("b")};
  struct Case {
    const char* name;
    Config conf;
    bool pinned;
  };
  Config no_await = on, no_watch = on, direct = on;
  no_await.await_fetch_manifest = false;
  no_watch.watch_fetch_manifest = false;
  direct.disable_store_manifest = true;
  for (const Case& c : {Case{"no await", no_await, false}, Case{"no watch", no_watch, false},
                        Case{"direct mode", direct, false}, Case{"pinned", on, true}}) {
    ManifestFetchState st;
    EXPECT_FALSE(st.AwaitingFetch(c.conf, c.pinned, {})) << c.name;
    EXPECT_FALSE(st.Settled()) << c.name << ": only a real wait settles";
  }

  ManifestFetchState st;
  EXPECT_TRUE(st.AwaitingFetch(on, false, ab)) << "nothing announced yet";
  st.Announce({"a", "c"});
  EXPECT_TRUE(st.AwaitingFetch(on, false, ab)) << "c has not arrived";
  st.Announce({"b", "a"});
  EXPECT_FALSE(st.AwaitingFetch(on, false, ab));
  EXPECT_TRUE(st.Settled());
  // Settled for good: a later announcement of a key not in the world never holds back again.
  st.Announce({"z"});
  EXPECT_FALSE(st.AwaitingFetch(on, false, {}));

  ManifestFetchState empty;
  empty.Announce({});
  EXPECT_FALSE(empty.AwaitingFetch(on, false, {}));
  EXPECT_TRUE(empty.Settled());
}

TEST(AnnouncedManifestKeys, AbsentListRemovesTheValue) {
  AnnouncedManifestKeys k;
  k.Set(1, std::vector<std::string>{"a", "b"});
  k.Set(2, std::vector<std::string>{});
  k.Set(3, std::vector<std::string>{"c"});
  k.Set(3, std::nullopt);
  EXPECT_EQ(k.Keys(), (std::vector<std::string>{"a", "b"}));
}

// A world whose store operations wait until the test opens the gate, counting how many run at
// once.
class GatedWorld final : public db::world::ForwardingTx {
 public:
  explicit GatedWorld(std::shared_ptr<MemWorld> w) : ForwardingTx(*w), w_(std::move(w)) {}
  db::world::ApplyOutcome ApplyWorldOp(const Context& ctx, db::world::Operation* op,
                                       const db::world::PeerID& sender) override {
    {
      std::unique_lock l(mu);
      ++in_flight;
      max_in_flight = std::max(max_in_flight, in_flight);
      cv.notify_all();
      cv.wait(l, [&] { return open; });
    }
    auto out = ForwardingTx::ApplyWorldOp(ctx, op, sender);
    std::lock_guard l(mu);
    --in_flight;
    ++applied;
    cv.notify_all();
    return out;
  }
  Error Commit(const Context&) override { return nullptr; }
  void Discard() override {}
  void WaitInFlight(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return in_flight >= n; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, max_in_flight = 0, applied = 0;
  bool open = true;

 private:
  std::shared_ptr<MemWorld> w_;
};

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mw::CreateManifestStore(Background(), *w, "host"));
    env->conf.object_key = "host";
    env->conf.engine_id = "world";
    env->conf.watch_fetch_manifest = true;
    env->plugin_id = "notes";
    env->bus = dc;
    env->peer_id = *net::peer::IDFromPublicKey(*net::testing::NumberedKey(3).pub);
    env->status = std::make_shared<StatusTable>();
    env->world_state = [this](const Context&) -> Result<std::shared_ptr<db::world::WorldState>> {
      return std::shared_ptr<db::world::WorldState>(gated);
    };
    env->restart_watch = [this] {
      std::lock_guard l(mu);
      ++restarts;
      cv.notify_all();
    };
    remove_fetcher = *dc->AddHandler(bus::directive::NewFuncHandler(
        [this](const Context&, const bus::directive::InstancePtr& inst)
            -> bus::directive::Result<std::vector<bus::directive::ResolverPtr>> {
          auto fm = std::dynamic_pointer_cast<const manifest::FetchManifest>(inst->GetDirective());
          if (!fm) return std::vector<bus::directive::ResolverPtr>{};
          return std::vector<bus::directive::ResolverPtr>{bus::directive::NewFuncResolver(
              [this, fm](const Context& ctx, const bus::directive::ResolverHandlerPtr& h) -> Error {
                {
                  std::lock_guard l(mu);
                  asked = fm;
                  handler = h;
                  for (const auto& v : values) ids.push_back(h->AddValue(bus::directive::MakeValue(v)).first);
                }
                h->MarkIdle(true);
                base::wait::Select({ctx.OnDone()});
                return nullptr;
              })};
        }));
  }
  void TearDown() override {
    cancel();
    remove_fetcher();
  }

  manifest::ManifestRef Ref(uint64_t rev, std::string platform = "desktop/linux/amd64") {
    auto meta = wt::Meta("notes", platform, rev);
    return wt::RefOf(meta, wt::PutManifest(*w, meta));
  }
  static FetchManifestValuePtr Value(std::vector<manifest::ManifestRef> refs) {
    auto v = std::make_shared<FetchManifestValue>();
    for (auto& r : refs) v->manifest_refs.emplace_back(std::move(r));
    return v;
  }
  void WaitRestarts(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return restarts >= n; });
  }
  // Until n store operations have been applied.
  void WaitApplied(int n) {
    std::unique_lock l(gated->mu);
    gated->cv.wait(l, [&] { return gated->applied >= n; });
  }

  std::shared_ptr<MemWorld> w = MemWorld::New();
  std::shared_ptr<GatedWorld> gated = std::make_shared<GatedWorld>(w);
  std::shared_ptr<bus::directive::controller::Controller> dc =
      bus::directive::controller::NewController(Background());
  std::shared_ptr<ManifestFetchEnv> env = std::make_shared<ManifestFetchEnv>();
  std::shared_ptr<ManifestFetchState> state = std::make_shared<ManifestFetchState>();
  PluginHostSetPtr hosts = std::make_shared<const PluginHostSet>(
      PluginHostSet{{Host("web/js"), Host("desktop/linux/amd64")}, nullptr});
  std::pair<Context, base::context::CancelFunc> run = base::context::WithCancel(Background());
  base::context::CancelFunc cancel = run.second;
  std::function<void()> remove_fetcher;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<FetchManifestValuePtr> values;
  std::vector<uint32_t> ids;
  manifest::FetchManifestPtr asked;
  bus::directive::ResolverHandlerPtr handler;
  int restarts = 0;
};

TEST_F(FetchTest, StoreModeFilesValidRefsAnnouncesTheirKeysAndKeepsThemAfterRemoval) {
  manifest::ManifestRef first = Ref(1), invalid, third = Ref(3);
  invalid.meta = wt::Meta("", "desktop/linux/amd64", 2);
  values = {Value({first, invalid, third}), Value({invalid})};

  ASSERT_FALSE(ExecFetchWorldManifest(run.first, env, state, hosts));
  WaitRestarts(1);
  {
    std::lock_guard l(mu);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->GetManifestId(), "notes");
    EXPECT_EQ(asked->GetPlatformIds(), (std::vector<std::string>{"desktop/linux/amd64", "web/js"}));
    EXPECT_TRUE(asked->GetBuildTypes().empty());
    EXPECT_EQ(asked->GetRev(), 0u);
  }
  // The idle report announces the two valid keys; the value of only invalid refs has none.
  const std::string k1 = manifest::NewManifestArtifactKey(&first.GetManifestRef());
  const std::string k3 = manifest::NewManifestArtifactKey(&third.GetManifestRef());
  auto announced = state->Announced();
  ASSERT_TRUE(announced);
  EXPECT_EQ(*announced, (std::vector<std::string>{k1, k3}));

  WaitApplied(2);
  for (const auto& key : {k1, k3}) {
    // Unsigned references are stored as the manifest object itself.
    auto stored = mw::LookupManifest(Background(), *w, key);
    ASSERT_TRUE(stored) << key << ": " << stored.error().Message();
    EXPECT_EQ(stored->rec.GetMeta().rev, key == k1 ? 1u : 3u);
  }
  auto cands = mw::ListManifestCandidates(Background(), *w, {"host"});
  ASSERT_TRUE(cands);
  EXPECT_EQ(cands->size(), 2u);

  // A removed value leaves its manifests in the world.
  bus::directive::ResolverHandlerPtr h;
  {
    std::lock_guard l(mu);
    h = handler;
  }
  h->RemoveValue(ids[0]);
  EXPECT_TRUE(*w->HasObject(Background(), k1));
  cancel();
}

TEST_F(FetchTest, StoresOfOneValueAreBounded) {
  env->conf.fetch_store_concurrency = 2;
  std::vector<manifest::ManifestRef> refs;
  for (uint64_t rev = 1; rev <= 6; ++rev) refs.push_back(Ref(rev));
  values = {Value(refs)};
  {
    std::lock_guard l(gated->mu);
    gated->open = false;
  }
  ASSERT_FALSE(ExecFetchWorldManifest(run.first, env, state, hosts));
  gated->WaitInFlight(2);
  gated->Open();
  WaitApplied(6);
  EXPECT_EQ(gated->max_in_flight, 2);
  cancel();
}

TEST_F(FetchTest, NoHostSetAddsNoDirective) {
  ASSERT_FALSE(ExecFetchWorldManifest(run.first, env, state, nullptr));
  EXPECT_TRUE(dc->GetDirectives().empty());
}

// The direct handler's decisions, recorded.
struct DirectRecord {
  std::vector<std::string> events;
  ArgsPtr execute;
  bool download = false;
};

std::shared_ptr<ManifestFetchEnv> DirectEnv(DirectRecord& rec) {
  auto env = std::make_shared<ManifestFetchEnv>();
  env->conf.disable_store_manifest = true;
  env->conf.engine_id = "world";
  env->plugin_id = "notes";
  env->execute_state = [&rec] { return rec.execute; };
  env->set_execute_state = [&rec](ArgsPtr a) {
    rec.events.push_back(a ? "execute " + db::block::MarshalString(a->snapshot->GetManifestRef().root_ref.get())
                           : std::string("execute none"));
    rec.execute = std::move(a);
    return true;
  };
  env->has_download_state = [&rec] { return rec.download; };
  env->set_download_state = [&rec](const std::optional<ManifestSnapshot>& s,
                                   const std::string& dest) {
    rec.events.push_back(std::string(s ? "download" : "download none") + " to " + dest);
    rec.download = s.has_value();
    return true;
  };
  return env;
}

TEST(DirectFetchHandler, ChoosesTheNativeBuildAndKeepsATargetWhenValuesGo) {
  auto meta_w = wt::Meta("notes", "web/js", 9), meta_n = wt::Meta("notes", "desktop/windows/amd64", 1);
  auto w = MemWorld::New();
  auto web = wt::RefOf(meta_w, wt::PutManifest(*w, meta_w));
  auto native = wt::RefOf(meta_n, wt::PutManifest(*w, meta_n));
  auto hosts = std::make_shared<const PluginHostSet>(
      PluginHostSet{{Host("web/js"), Host("desktop/windows/amd64")}, nullptr});
  const std::string native_root = db::block::MarshalString(native.GetManifestRef().root_ref.get());

  DirectRecord rec;
  DirectFetchHandler h(DirectEnv(rec), hosts);
  FetchManifestValue v;
  v.manifest_refs.emplace_back(web);
  v.manifest_refs.emplace_back(native);
  h.ValueAdded(Background(), 4, v);
  ASSERT_EQ(rec.events, (std::vector<std::string>{"execute " + native_root, "download to world"}));
  EXPECT_FALSE(rec.execute->serve_assets);

  // The last value goes while a target runs: the target stays.
  rec.events.clear();
  h.ValueRemoved(4);
  EXPECT_TRUE(rec.events.empty());

  // A value of only invalid refs still has an entry: the target is stopped.
  FetchManifestValue bad;
  manifest::ManifestRef empty;
  bad.manifest_refs.emplace_back(empty);
  h.ValueAdded(Background(), 5, bad);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"execute none", "download none to world"}));

  // Without a target, losing the last value hands none on.
  rec.events.clear();
  h.ValueRemoved(5);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"execute none", "download none to world"}));
}

TEST(DirectFetchHandler, RefsForPlatformsWithoutAHostStopTheTarget) {
  auto meta = wt::Meta("notes", "desktop/darwin/arm64", 3);
  auto w = MemWorld::New();
  auto ref = wt::RefOf(meta, wt::PutManifest(*w, meta));
  auto hosts = std::make_shared<const PluginHostSet>(
      PluginHostSet{{Host("desktop/windows/amd64")}, nullptr});
  DirectRecord rec;
  rec.execute = std::make_shared<ExecutePluginArgs>();
  rec.download = true;
  DirectFetchHandler h(DirectEnv(rec), hosts);
  FetchManifestValue v;
  v.manifest_refs.emplace_back(ref);
  h.ValueAdded(Background(), 1, v);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"execute none", "download none to world"}));
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler
