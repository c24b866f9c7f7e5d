#include "kiln/dist/entrypoint/bootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "bus/controller/controller.h"
#include "db/world/types/types.h"
#include "kiln/dist/dist.h"
#include "kiln/manifest/world/store.h"

namespace kiln::dist::entrypoint {
namespace {

using base::context::Background;
namespace fs = std::filesystem;

struct BootFixture {
  fs::path root;
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  DistMeta meta;
  std::shared_ptr<base::log::MemorySink> sink = std::make_shared<base::log::MemorySink>();
  std::shared_ptr<MemoryAssetFS> assets =
      std::make_shared<MemoryAssetFS>(std::map<std::string, std::string_view, std::less<>>{});

  BootFixture() {
    root = fs::temp_directory_path() / ("bootstrap-test-" + std::to_string(std::random_device{}()));
    meta.project_id = "boot";
    meta.platform_id = "desktop/linux/amd64";
    meta.dist_object_key = "dist";
  }
  ~BootFixture() { fs::remove_all(root); }

  Result<std::shared_ptr<DistBus>> Build(const Context& ctx, const Composition* comp,
                                         bus::controller::configset::proto::ConfigSet set,
                                         std::vector<DistBusHook> hooks) {
    return BuildDistBus(ctx, base::log::Logger(sink), &meta, root.string(), std::move(set),
                        NewStaticBlockStoreReaderBuilder(assets, std::nullopt), comp, hooks);
  }

  // An early hook that records its call and, at release, whether the distribution had already
  // been cancelled.
  DistBusHook RecordingHook(std::string name) {
    return [this,
            name](const std::shared_ptr<DistBus>& d) -> Result<std::vector<std::function<void()>>> {
      log->push_back(name + " called, volume " + (d->GetVolume() ? "set" : "unset"));
      Context ctx = d->GetContext();
      auto log_ref = log;
      return std::vector<std::function<void()>>{[log_ref, name, ctx] {
        log_ref->push_back(name + " released, context " + (ctx.IsDone() ? "done" : "live"));
      }};
    };
  }
};

// A factory of controllers for "test/<name>" whose construction runs fn.
class FuncFactory final : public bus::controller::Factory {
 public:
  using Fn = std::function<Result<bus::controller::ControllerPtr>(const Context&)>;
  FuncFactory(std::string id, Fn fn) : id_(std::move(id)), fn_(std::move(fn)) {}
  Result<bus::controller::ControllerPtr> Construct(const Context& ctx,
                                                   const bus::config::ConfigPtr&,
                                                   const bus::controller::ConstructOpts&) override {
    return fn_(ctx);
  }
  bus::config::ConfigPtr ConstructConfig() override { return std::make_shared<Conf>(id_); }
  std::string GetConfigID() const override { return id_; }
  bus::controller::Version GetVersion() const override {
    return bus::controller::MustParseVersion("0.0.1");
  }

 private:
  struct Conf final : bus::config::RecordConfig<Conf, DistMeta> {
    explicit Conf(std::string id) : id(std::move(id)) {}
    std::string GetConfigID() const override { return id; }
    std::string id;
  };
  std::string id_;
  Fn fn_;
};

bus::controller::configset::proto::ConfigSet OneEntrySet(std::string key, std::string id) {
  bus::controller::configset::proto::ConfigSet set;
  auto& cc = set.configs[key].emplace();
  cc.id = std::move(id);
  cc.rev = 1;
  return set;
}

TEST(BuildDistBus, BuildsAndReleasesOnceInOrder) {
  BootFixture f;
  auto d = f.Build(Background(), nullptr, {}, {f.RecordingHook("early")});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_NE((*d)->GetVolume(), nullptr);
  EXPECT_EQ((*d)->GetStorageID(), "default");
  EXPECT_EQ((*d)->GetDistPlatformID(), "desktop/linux/amd64");
  for (const char* id :
       {"kiln/plugin/load", "kiln/plugin/forward-rpc-service", "mirel/lookup/concurrent",
        "mirel/node", "cindermoor/background", "kiln/plugin/host/process",
        "kiln/plugin/host/brisel-quickjs", "mirel/unixfs/world/access",
        "mirel/world/block/engine", "mirel/volume/rpc/client", "mirel/volume/rpc/server",
        "kiln/manifest/fetch/plugin", "mirel/block/store/bucket", "mirel/block/store/rpc",
        "mirel/block/store/rpc/lookup", "mirel/block/store/rpc/server",
        "mirel/block/store/s3/lookup", "kiln/storage/volume"}) {
    EXPECT_TRUE((*d)->GetStaticResolver()->GetConfigCtorByID(Background(), id)) << id;
  }
  EXPECT_TRUE(fs::exists(f.root / "state.q9fern"));
  EXPECT_TRUE((*d)->GetPluginHosts().ProcessHost);
  EXPECT_TRUE((*d)->GetPluginHosts().QuickjsHost);
  for (const char* sub : {"p", "p/d", "p/s"}) {
    EXPECT_EQ(fs::status(f.root / sub).permissions() & fs::perms::all, fs::perms::owner_all) << sub;
  }
  (*d)->AddRelease([log = f.log] { log->push_back("late released"); });
  (*d)->Release();
  (*d)->Release();
  EXPECT_EQ(*f.log, (std::vector<std::string>{"early called, volume unset",
                                              "early released, context done", "late released"}));
  EXPECT_TRUE((*d)->GetContext().IsDone());
  // Added after the release: runs at once, once.
  (*d)->AddRelease([log = f.log] { log->push_back("after released"); });
  (*d)->Release();
  EXPECT_EQ(f.log->back(), "after released");
  EXPECT_EQ(f.log->size(), 4u);
}

// The entry-point world runs in the state volume with the plugin host's manifest store in it, and
// a second start over the same state root finds both again.
TEST(BuildDistBus, EntrypointWorldKeepsTheManifestStoreAcrossStarts) {
  BootFixture f;
  for (int start = 0; start < 2; start++) {
    SCOPED_TRACE(start);
    auto d = f.Build(Background(), nullptr, {}, {});
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ((*d)->GetWorldEngineID(), "entrypoint/boot");
    EXPECT_EQ((*d)->GetEngineBucketID(), "entrypoint/boot");
    EXPECT_EQ((*d)->GetEngineObjectStoreID(), "entrypoint/boot");
    EXPECT_EQ((*d)->GetPeerID(), (*d)->GetVolume()->GetPeerID());
    ASSERT_NE((*d)->GetWorldEngine(), nullptr);
    ASSERT_NE((*d)->GetWorldState(), nullptr);
    auto key = kiln::dist::PluginHostObjectKey(&f.meta);
    ASSERT_TRUE(key);
    EXPECT_EQ((*d)->GetPluginHostObjectKey(), *key);
    auto type = db::world::types::GetObjectType(Background(), *(*d)->GetWorldState(), *key);
    ASSERT_TRUE(type) << type.error().Message();
    EXPECT_EQ(*type, kiln::manifest::world::kManifestStoreTypeID);
    if (start == 1) {
      auto again = kiln::manifest::world::CreateManifestStoreInEngine(
          Background(), *(*d)->GetWorldEngine(), *key);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_FALSE(*again) << "the store of the first start was kept";
    }
    (*d)->Release();
  }
}

TEST(BuildDistBus, WebPlatformKeepsTheDistVolumeOnly) {
  BootFixture f;
  f.meta.platform_id = "web/js/wasm";
  auto d = f.Build(Background(), nullptr, {}, {});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(fs::exists(f.root / "dist_boot.q9fern"));
  EXPECT_FALSE(fs::exists(f.root / "p"));
  EXPECT_FALSE(fs::exists(f.root / "state.q9fern"));
  EXPECT_EQ(fs::status(f.root).permissions() & fs::perms::all, fs::perms::owner_all);
  (*d)->Release();
}

TEST(BuildDistBus, FailedConfigControllerStillSettles) {
  BootFixture f;
  Composition comp;
  comp.Factories.push_back([](const bus::bus::BusPtr&) {
    return std::vector<bus::controller::FactoryPtr>{std::make_shared<FuncFactory>(
        "test/fails", [](const Context&) -> Result<bus::controller::ControllerPtr> {
          return base::errors::Fail(base::errors::New("will not start"));
        })};
  });
  auto d = f.Build(Background(), &comp, OneEntrySet("bad", "test/fails"), {});
  ASSERT_TRUE(d) << d.error().Message();
  (*d)->Release();
}

TEST(BuildDistBus, CancelWhileWaitingForTheConfigSet) {
  BootFixture f;
  auto [ctx, cancel] = base::context::WithCancel(Background());
  Composition comp;
  comp.Factories.push_back([cancel = cancel](const bus::bus::BusPtr&) {
    return std::vector<bus::controller::FactoryPtr>{std::make_shared<FuncFactory>(
        "test/hangs", [cancel](const Context& cctx) -> Result<bus::controller::ControllerPtr> {
          cancel(base::errors::New("stop now"));
          cctx.Done().Wait();
          return base::errors::Fail(cctx.Err());
        })};
  });
  auto d = f.Build(ctx, &comp, OneEntrySet("slow", "test/hangs"), {f.RecordingHook("early")});
  ASSERT_FALSE(d);
  // The step that was waiting when the cancel came reports the context's error; the wait for the
  // configuration set reports its cause.
  EXPECT_TRUE(base::errors::Is(d.error(), base::context::Canceled()) ||
              d.error().Message() == "stop now")
      << d.error().Message();
  ASSERT_EQ(f.log->size(), 2u);
  EXPECT_EQ((*f.log)[1], "early released, context done");
}

TEST(BuildDistBus, FailingEarlyHookReleasesWhatStarted) {
  BootFixture f;
  DistBusHook bad =
      [&f](const std::shared_ptr<DistBus>&) -> Result<std::vector<std::function<void()>>> {
    f.log->push_back("bad called");
    return base::errors::Fail(base::errors::New("hook failed"));
  };
  auto d = f.Build(Background(), nullptr, {}, {f.RecordingHook("first"), bad});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "hook failed");
  EXPECT_EQ(*f.log, (std::vector<std::string>{"first called, volume unset", "bad called",
                                              "first released, context done"}));
  EXPECT_FALSE(fs::exists(f.root / "state.q9fern"));
}

TEST(BuildDistBus, WebPlatformIds) {
  EXPECT_TRUE(IsWebDistPlatform("web/js/wasm"));
  EXPECT_TRUE(IsWebDistPlatform("js"));
  EXPECT_FALSE(IsWebDistPlatform("desktop/windows/amd64"));
  EXPECT_FALSE(IsWebDistPlatform("nonsense"));
}

}  // namespace
}  // namespace kiln::dist::entrypoint
