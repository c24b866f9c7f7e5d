#include "kiln/manifest/fetch/world/controller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "db/world/testing/memengine.h"
#include "kiln/manifest/release.h"
#include "kiln/manifest/world/worldtest.h"
#include "bus/directive/handlers.h"
#include "kiln/plugin/plugin.h"
#include "net/testing/keys.h"
#include "rpc/vrpc/server.h"

namespace kiln::manifest::fetch::world {
namespace {

using base::context::Background;
using db::world::testing::MemEngine;
using db::world::testing::MemEngineController;
using db::world::testing::MemWorld;
using db::bucket::ObjectRef;
namespace mw = kiln::manifest::world;
namespace wt = kiln::manifest::world::worldtest;

// The values a directive holds and whether it is idle, waited on by the tests.
class FetchWatch final : public bus::directive::ReferenceHandler,
                         public std::enable_shared_from_this<FetchWatch> {
 public:
  void HandleValueAdded(const bus::directive::InstancePtr&,
                        const bus::directive::AttachedValuePtr& v) override {
    auto val = bus::directive::ValueAs<FetchManifestValuePtr>(v->GetValue());
    std::lock_guard l(mu_);
    if (val) values_[v->GetValueID()] = *val;
    cv_.notify_all();
  }
  void HandleValueRemoved(const bus::directive::InstancePtr&,
                          const bus::directive::AttachedValuePtr& v) override {
    std::lock_guard l(mu_);
    values_.erase(v->GetValueID());
    cv_.notify_all();
  }
  void HandleInstanceDisposed(const bus::directive::InstancePtr&) override {}

  void Idle(bool idle, const std::vector<Error>& errs) {
    std::lock_guard l(mu_);
    idle_ = idle;
    errs_ = errs;
    cv_.notify_all();
  }
  // The revisions of every reference of every value, once pred holds for them.
  std::vector<uint64_t> WaitRevs(const std::function<bool(const std::vector<uint64_t>&)>& pred) {
    std::unique_lock l(mu_);
    std::vector<uint64_t> revs;
    cv_.wait(l, [&] {
      revs.clear();
      for (const auto& [id, v] : values_) {
        for (const auto& r : v->manifest_refs) revs.push_back(r->GetMeta().rev);
      }
      return pred(revs);
    });
    return revs;
  }
  // As WaitRevs, giving up (false) after limit so that a model run reports its seed.
  bool WaitRevsFor(const std::function<bool(const std::vector<uint64_t>&)>& pred,
                   std::chrono::seconds limit, std::vector<uint64_t>* last) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      last->clear();
      for (const auto& [id, v] : values_) {
        for (const auto& r : v->manifest_refs) last->push_back(r->GetMeta().rev);
      }
      std::sort(last->begin(), last->end());
      return pred(*last);
    });
  }
  std::vector<Error> WaitErrors() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return idle_ && !errs_.empty(); });
    return errs_;
  }
  void WaitIdle() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return idle_; });
  }
  FetchManifestValuePtr OnlyValue() {
    std::lock_guard l(mu_);
    return values_.size() == 1 ? values_.begin()->second : nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, FetchManifestValuePtr> values_;
  bool idle_ = false;
  std::vector<Error> errs_;
};

// Hands each call to the authority the test currently names.
class ForwardingAuthority final : public VRPCReleaseAuthorityServer {
 public:
  explicit ForwardingAuthority(std::shared_ptr<StaticReleaseAuthority>* cur) : cur_(cur) {}
  Result<GetReleasePeerIdsResponse> GetReleasePeerIds(const Context& ctx,
                                                      const GetReleasePeerIdsRequest& in) override {
    return (*cur_)->GetReleasePeerIds(ctx, in);
  }

 private:
  std::shared_ptr<StaticReleaseAuthority>* cur_;
};

Config Local() {
  Config c;
  c.local_world = true;
  return c;
}

class WorldFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mw::CreateManifestStore(Background(), *w, "store")); }
  void TearDown() override {
    for (auto& [ref, release] : watches) {
      release();
      ref->Release();
    }
    (void)b->Close();
    for (const auto& inst : b->GetDirectives()) inst->Close();
  }

  void AddEngine() {
    auto got = b->AddController(
        Background(), std::make_shared<MemEngineController>("w", std::make_shared<MemEngine>(w)),
        nullptr);
    ASSERT_TRUE(got);
  }
  std::shared_ptr<Controller> Start(Config conf) {
    if (conf.engine_id.empty()) conf.engine_id = "w";
    if (conf.object_keys.empty()) conf.object_keys = {"store"};
    auto built = NewFactory(b)->Construct(Background(), std::make_shared<WorldFetchConfig>(conf),
                                          {});
    EXPECT_TRUE(built) << built.error().Message();
    auto ctrl = std::dynamic_pointer_cast<Controller>(*built);
    EXPECT_TRUE(b->AddController(Background(), ctrl, nullptr));
    return ctrl;
  }
  // A manifest object at key, linked from the store.
  ObjectRef Store(std::string key, const ManifestMeta& meta) {
    ObjectRef ref = wt::PutManifest(*w, meta);
    EXPECT_TRUE(mw::SetManifest(Background(), *w, key, &ref));
    wt::Link(*w, "store", key, meta.manifest_id);
    return ref;
  }
  std::shared_ptr<FetchWatch> Watch(std::string id, std::vector<std::string> platforms = {},
                                    uint64_t rev = 0) {
    auto watch = std::make_shared<FetchWatch>();
    auto added = b->AddDirective(Background(), NewFetchManifest(std::move(id), {}, platforms, rev),
                                 watch);
    EXPECT_TRUE(added);
    auto release = added->instance->AddIdleCallback(
        [watch](bool idle, const std::vector<Error>& errs) { watch->Idle(idle, errs); });
    watches.emplace_back(added->reference, release);
    return watch;
  }
  static bool Is(const std::vector<uint64_t>& got, std::vector<uint64_t> want) {
    return got == want;
  }

  std::shared_ptr<MemWorld> w = MemWorld::New();
  bus::bus::BusPtr b = bus::bus::inmem::NewBusWithLogger(
      bus::directive::controller::NewController(Background()), base::log::Logger());
  std::vector<std::pair<bus::directive::ReferencePtr, std::function<void()>>> watches;
};

TEST(WorldFetchController, FactoryValidatesAndNamesItself) {
  auto b = bus::bus::inmem::NewBusWithLogger(
      bus::directive::controller::NewController(Background()), base::log::Logger());
  auto f = NewFactory(b);
  EXPECT_EQ(f->GetConfigID(), "kiln/manifest/fetch/world");
  auto refused = f->Construct(Background(), std::make_shared<WorldFetchConfig>(Config()), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "engine id cannot be empty");
  Config bad_re = Local();
  bad_re.engine_id = "w";
  bad_re.fetch_manifest_id_re = "(";
  EXPECT_FALSE(f->Construct(Background(), std::make_shared<WorldFetchConfig>(bad_re), {}));
  // Built directly, a bad expression is dropped and every id is answered.
  auto direct = NewController(base::log::Logger(), b, bad_re);
  EXPECT_EQ(direct->GetControllerInfo().description, "fetches manifests via world");
  EXPECT_EQ(direct->GetControllerInfo().id, "kiln/manifest/fetch/world");
  (void)b->Close();
}

TEST_F(WorldFetchTest, IdleWithoutAnEngineThenTheLatestRevisionFollowsTheWorld) {
  Start(Local());
  auto watch = Watch("core", {"native"});
  // No engine: the directive is idle with nothing.
  watch->WaitIdle();
  EXPECT_EQ(watch->OnlyValue(), nullptr);

  Store("m3", wt::Meta("core", "native", 3));
  Store("m5", wt::Meta("core", "native", 5));
  Store("web", wt::Meta("core", "web/js", 9));
  Store("other", wt::Meta("other", "native", 8));
  AddEngine();
  EXPECT_EQ(watch->WaitRevs([](auto& r) { return !r.empty(); }), std::vector<uint64_t>{5});

  auto before = watch->OnlyValue();
  w->Bump();  // an unrelated change republishes nothing
  Store("m7", wt::Meta("core", "native", 7));
  EXPECT_EQ(watch->WaitRevs([](auto& r) { return Is(r, {7}); }), std::vector<uint64_t>{7});
  EXPECT_NE(watch->OnlyValue(), before);

  // A minimum revision above everything stored publishes nothing.
  auto high = Watch("core", {"native"}, 8);
  high->WaitIdle();
  EXPECT_EQ(high->OnlyValue(), nullptr);
}

TEST_F(WorldFetchTest, MatchRuleDecidesWhichIdsAreAnswered) {
  Config c = Local();
  c.fetch_manifest_id_re = "^ostravine-core$";
  Start(c);
  AddEngine();
  Store("a", wt::Meta("ostravine-core", "native", 1));
  Store("b", wt::Meta("ostravine-core-x", "native", 1));
  auto exact = Watch("ostravine-core");
  auto longer = Watch("ostravine-core-x");
  EXPECT_EQ(exact->WaitRevs([](auto& r) { return !r.empty(); }), std::vector<uint64_t>{1});
  longer->WaitIdle();
  EXPECT_EQ(longer->OnlyValue(), nullptr);
}

TEST_F(WorldFetchTest, DisabledWatchPublishesOnce) {
  Config c = Local();
  c.disable_watch = true;
  Start(c);
  AddEngine();
  Store("m1", wt::Meta("core", "native", 1));
  auto watch = Watch("core");
  EXPECT_EQ(watch->WaitRevs([](auto& r) { return !r.empty(); }), std::vector<uint64_t>{1});
  watch->WaitIdle();
  // The resolver has ended: a later manifest is not published to this directive.
  Store("m2", wt::Meta("core", "native", 2));
  auto fresh = Watch("core", {"native"});
  EXPECT_EQ(fresh->WaitRevs([](auto& r) { return Is(r, {2}); }), std::vector<uint64_t>{2});
  EXPECT_EQ(watch->OnlyValue()->manifest_refs[0]->GetMeta().rev, 1u);
}

TEST_F(WorldFetchTest, ReleaseWorldPublishesOnlyAuthorizedManifests) {
  auto release = net::testing::NumberedKey(1);
  Config c;
  c.release_peer_ids = {net::peer::IDFromPublicKey(*release.pub)->String()};
  Start(c);
  AddEngine();
  auto meta = wt::Meta("core", "native", 1);
  ObjectRef obj = wt::PutManifest(*w, meta);
  ManifestRef signed_ref = wt::RefOf(meta, obj);
  ASSERT_FALSE(SignReleaseAuthorization(&signed_ref, *release.priv));
  ASSERT_TRUE(mw::SetManifestRef(Background(), *w, "signed", signed_ref));
  wt::Link(*w, "store", "signed", "core");

  auto watch = Watch("core");
  EXPECT_EQ(watch->WaitRevs([](auto& r) { return !r.empty(); }), std::vector<uint64_t>{1});
  EXPECT_TRUE(watch->OnlyValue()->manifest_refs[0]->release_authorization);

  // A newer bare manifest object fails the resolver, and what it published is withdrawn.
  Store("bare", wt::Meta("core", "native", 2));
  watch->WaitRevs([](auto& r) { return r.empty(); });
  auto errs = watch->WaitErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Message(), "manifest bare: release authorization: missing authorization");
}

TEST_F(WorldFetchTest, ResolversShareOneCollectionPerSeqnoAndIdSet) {
  auto ctrl = Start(Local());
  AddEngine();
  Store("a", wt::Meta("a", "native", 1));
  Store("b", wt::Meta("b", "native", 1));
  auto wa = Watch("a");
  wa->WaitRevs([](auto& r) { return !r.empty(); });
  const uint64_t alone = ctrl->CollectionCount();
  auto wb = Watch("b");
  wb->WaitRevs([](auto& r) { return !r.empty(); });
  // A second id needs a collection of its own key; nothing else changed, so a reconcile of
  // either resolver now reuses it.
  const uint64_t both = ctrl->CollectionCount();
  EXPECT_GT(both, alone);
  auto seqno = *w->GetSeqno(Background());
  auto key = ctrl->KeyFor(seqno);
  EXPECT_EQ(key.manifest_ids, (std::vector<std::string>{"a", "b"}));
  auto snap = ctrl->CollectManifests(Background(), *w);
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)->key, key);
  EXPECT_EQ((*snap)->manifests.size(), 2u);
  EXPECT_EQ(ctrl->CollectionCount(), both);

  ASSERT_FALSE(ctrl->Close());
  auto closed = ctrl->CollectManifests(Background(), *w);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), base::context::Canceled());
  EXPECT_EQ(ctrl->CollectionCount(), both);
}

// The release authority plugin, loaded through LoadPlugin, names the pins.
TEST_F(WorldFetchTest, ReleaseAuthorityPluginNamesThePins) {
  auto release = net::testing::NumberedKey(1);
  auto mux = rpc::vrpc::NewMux();
  auto authority = std::make_shared<StaticReleaseAuthority>(std::vector<net::peer::ID>{});
  std::shared_ptr<StaticReleaseAuthority>* current = &authority;
  ASSERT_FALSE(mux->Register(NewVRPCReleaseAuthorityHandler(
      std::make_shared<ForwardingAuthority>(current))));
  auto client = rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux)));
  auto loader = b->AddHandler(bus::directive::NewFuncHandler(
      [client](const Context&, const bus::directive::InstancePtr& inst)
          -> Result<std::vector<bus::directive::ResolverPtr>> {
        auto lp = std::dynamic_pointer_cast<const kiln::plugin::LoadPlugin>(inst->GetDirective());
        if (!lp || lp->LoadPluginID() != "authority") return std::vector<bus::directive::ResolverPtr>{};
        return std::vector<bus::directive::ResolverPtr>{std::make_shared<bus::directive::FuncResolver>(
            [client](const Context& ctx, const bus::directive::ResolverHandlerPtr& h) -> Error {
              h->AddValue(kiln::plugin::NewRunningPlugin(client));
              base::wait::Select({ctx.OnDone()});
              return nullptr;
            })};
      }));
  ASSERT_TRUE(loader);
  Config c;
  c.release_authority_plugin_id = "authority";
  Start(c);
  AddEngine();
  auto meta = wt::Meta("core", "native", 1);
  ObjectRef obj = wt::PutManifest(*w, meta);
  ManifestRef signed_ref = wt::RefOf(meta, obj);
  ASSERT_FALSE(SignReleaseAuthorization(&signed_ref, *release.priv));
  ASSERT_TRUE(mw::SetManifestRef(Background(), *w, "signed", signed_ref));
  wt::Link(*w, "store", "signed", "core");

  // No pins: the resolver fails.
  auto none = Watch("core");
  auto errs = none->WaitErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Message(), "release authorization: missing launcher release peer pins");

  authority = std::make_shared<StaticReleaseAuthority>(
      std::vector<net::peer::ID>{*net::peer::IDFromPublicKey(*release.pub)});
  auto pinned = Watch("core", {"native"});
  EXPECT_EQ(pinned->WaitRevs([](auto& r) { return !r.empty(); }), std::vector<uint64_t>{1});
  (*loader)();
}

// Random stores and removals of manifests against a model of what the directive must hold: the
// latest revision of each platform among the manifests present. OST_WORLD_FETCH_MODEL_RUNS sets
// the number of runs.
TEST_F(WorldFetchTest, RandomWorldChangesMatchTheModel) {
  int runs = 6;
  if (const char* env = std::getenv("OST_WORLD_FETCH_MODEL_RUNS")) runs = std::atoi(env);
  Start(Local());
  AddEngine();
  const std::vector<std::string> platforms = {"native", "web/js", "desktop/linux/amd64"};
  uint64_t next_rev = 1;
  for (int run = 0; run < runs; ++run) {
    const uint32_t seed = 1000u + static_cast<uint32_t>(run);
    std::mt19937 rng(seed);
    const std::string id = "model-" + std::to_string(run);
    auto watch = Watch(id);
    // key -> (platform, rev) of the manifests present.
    std::map<std::string, std::pair<std::string, uint64_t>> present;
    for (int step = 0; step < 12; ++step) {
      if (present.empty() || rng() % 3 != 0) {
        const std::string platform = platforms[rng() % platforms.size()];
        const uint64_t rev = next_rev++;
        const std::string key = id + "/" + std::to_string(rev);
        Store(key, wt::Meta(id, platform, rev));
        present[key] = {platform, rev};
      } else {
        auto it = std::next(present.begin(), static_cast<long>(rng() % present.size()));
        ASSERT_FALSE(w->DeleteGraphQuad(Background(), mw::NewManifestQuad("store", it->first, id)));
        present.erase(it);
      }
      std::map<std::string, uint64_t> latest;
      for (const auto& [key, pr] : present) latest[pr.first] = std::max(latest[pr.first], pr.second);
      std::vector<uint64_t> want;
      for (const auto& [platform, rev] : latest) want.push_back(rev);
      std::sort(want.begin(), want.end());
      std::vector<uint64_t> got;
      ASSERT_TRUE(watch->WaitRevsFor([&](const std::vector<uint64_t>& r) { return r == want; },
                                     std::chrono::seconds(30), &got))
          << "seed " << seed << " step " << step << ": got " << ::testing::PrintToString(got)
          << " want " << ::testing::PrintToString(want);
    }
  }
}

TEST(WorldFetchKey, ObjectKeysSortedAndDeduplicated) {
  auto b = bus::bus::inmem::NewBusWithLogger(
      bus::directive::controller::NewController(Background()), base::log::Logger());
  Config c = {};
  c.engine_id = "w";
  c.object_keys = {"z", "a", "z", "m"};
  auto ctrl = NewController(base::log::Logger(), b, c);
  Config sorted = c;
  sorted.object_keys = {"a", "m", "z"};
  EXPECT_EQ(ctrl->KeyFor(4), NewController(base::log::Logger(), b, sorted)->KeyFor(4));
  EXPECT_EQ(ctrl->KeyFor(4).object_keys, sorted.object_keys);
  (void)b->Close();
}

}  // namespace
}  // namespace kiln::manifest::fetch::world
