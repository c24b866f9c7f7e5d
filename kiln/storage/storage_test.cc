#include "kiln/storage/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "bus/bus/exec.h"
#include "bus/controller/loader/loader.h"
#include "bus/controller/resolver/resolver.h"
#include "bus/core/core.h"

namespace kiln::storage {
namespace {

using base::context::Background;
namespace fs = std::filesystem;

// A storage that serves only the volume ids it is given and records every question.
class FakeStorage final : public Storage {
 public:
  FakeStorage(std::string name, std::string serves, std::string config_id)
      : name(std::move(name)), serves_(std::move(serves)), config_id_(std::move(config_id)) {}
  void AddFactories(const bus::bus::BusPtr&, StaticResolver&) override {}
  Result<bus::config::ConfigPtr> BuildVolumeConfig(std::string_view volume_id,
                                                   const db::volume::controller::Config*) override {
    ++asked;
    if (on_ask) on_ask();
    if (volume_id != serves_) return bus::config::ConfigPtr();
    return bus::config::ConfigPtr(std::make_shared<OtherConfig>(config_id_));
  }
  Error DeleteVolume(std::string_view) override { return nullptr; }
  StorageInfo GetStorageInfo() const override { return {}; }

  std::string name;
  std::atomic<int> asked{0};
  std::function<void()> on_ask;

  class OtherConfig final : public bus::config::RecordConfig<OtherConfig, StorageInfo> {
   public:
    explicit OtherConfig(std::string id) : id_(std::move(id)) {}
    std::string GetConfigID() const override { return id_; }

   private:
    std::string id_;
  };

 private:
  std::string serves_;
  std::string config_id_;
};

std::shared_ptr<StorageController> FakeController(std::string id,
                                                  std::vector<StoragePtr> storages) {
  return std::make_shared<StorageController>(
      std::move(id), std::move(storages),
      bus::controller::NewInfo("test/storage", bus::controller::MustParseVersion("0.0.1"), ""));
}

// The names of every storage that answers a lookup for id.
std::vector<std::string> Answering(bus::bus::Bus& b, std::string id) {
  std::vector<std::string> names;
  auto out = bus::bus::ExecOneOffWithFilterTyped<Storage>(
      Background(), b, NewLookupStorage(std::move(id)), bus::bus::ReturnWhenIdle(), nullptr,
      [&](const bus::directive::TypedAttachedValue<Storage>& v) {
        names.push_back(std::dynamic_pointer_cast<FakeStorage>(v.GetValue())->name);
        return std::make_pair(false, Error());
      });
  EXPECT_TRUE(out);
  if (out && out->reference) out->reference->Release();
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Storage, LookupStorageByID) {
  auto cb = *bus::core::NewCoreBus(Background(), std::nullopt);
  auto a = std::make_shared<FakeStorage>("a", "", "x");
  auto b = std::make_shared<FakeStorage>("b", "", "x");
  auto c = std::make_shared<FakeStorage>("c", "", "x");
  ASSERT_TRUE(cb.bus->AddController(Background(), FakeController("default", {a, b}), nullptr));
  ASSERT_TRUE(cb.bus->AddController(Background(), FakeController("other", {c}), nullptr));
  EXPECT_EQ(Answering(*cb.bus, ""), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Answering(*cb.bus, "default"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Answering(*cb.bus, "none"), std::vector<std::string>{});

  auto d = NewLookupStorage("default");
  EXPECT_TRUE(d->IsEquivalent(*NewLookupStorage("default")));
  EXPECT_FALSE(d->IsEquivalent(*NewLookupStorage("other")));
  EXPECT_FALSE(d->Superceeds(*NewLookupStorage("default")));
  EXPECT_EQ(d->GetDebugVals().at("storage-id"), std::vector<std::string>{"default"});
  EXPECT_TRUE(NewLookupStorage("")->GetDebugVals().empty());
  EXPECT_FALSE(cb.bus->Close());
}

TEST(Storage, VolumePathAndValidate) {
  EXPECT_EQ(*VolumePath("/root", "state"), "/root/state.q9fern");
  EXPECT_EQ(*VolumePath("/root", "dist/ostravine"), "/root/dist_ostravine.q9fern");
  // With every "/" turned into "_" and the suffix appended, no name changes under path cleaning
  // on this platform, so "..", "./x" and "a/../b" are files of the root too.
  EXPECT_EQ(*VolumePath("/root", "a/../b"), "/root/a_.._b.q9fern");
  StorageVolumeConfig conf;
  EXPECT_EQ(Validate(conf).Message(), "storage_id cannot be empty");
  conf.storage_id = "default";
  EXPECT_EQ(Validate(conf).Message(), "storage_volume_id cannot be empty");
  conf.storage_volume_id = "state";
  EXPECT_FALSE(Validate(conf));
  conf.volume_config.emplace().gc_interval_dur = "not a duration";
  EXPECT_TRUE(Validate(conf));
}

TEST(Storage, SkipsStoragesThatDoNotServeAndWaitsForOne) {
  auto cb = *bus::core::NewCoreBus(Background(), std::nullopt);
  auto skip = std::make_shared<FakeStorage>("skip", "", "x");
  ASSERT_TRUE(cb.bus->AddController(Background(), FakeController("default", {skip}), nullptr));
  StorageVolumeConfig conf;
  conf.storage_id = "default";
  conf.storage_volume_id = "state";
  // The only storage does not serve the volume: the build waits until its context ends.
  auto [ctx, cancel] = base::context::WithCancel(Background());
  skip->on_ask = [cancel] { cancel(); };
  auto waited = BuildVolumeControllerConfig(ctx, base::log::Logger(), *cb.bus, conf);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::errors::Is(waited.error(), base::context::Canceled()))
      << waited.error().Message();
  EXPECT_EQ(skip->asked.load(), 1);

  auto serve = std::make_shared<FakeStorage>("serve", "state", "test/volume");
  ASSERT_TRUE(cb.bus->AddController(Background(), FakeController("default", {serve}), nullptr));
  auto built = BuildVolumeControllerConfig(Background(), base::log::Logger(), *cb.bus, conf);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->storage, serve);
  EXPECT_EQ(built->config->GetConfigID(), "test/volume");
  EXPECT_FALSE(cb.bus->Close());
}

TEST(Storage, NonVolumeControllerIsClosedAndRefused) {
  struct Plain final : bus::controller::Controller {
    std::atomic<int>* closes;
    explicit Plain(std::atomic<int>* c) : closes(c) {}
    Error Close() override {
      ++*closes;
      return nullptr;
    }
    Error Execute(const Context&) override { return nullptr; }
    bus::controller::Info GetControllerInfo() const override {
      return bus::controller::NewInfo("plain", bus::controller::MustParseVersion("0.0.1"), "");
    }
    Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
        const Context&, const bus::directive::InstancePtr&) override {
      return std::vector<bus::directive::ResolverPtr>{};
    }
  };
  struct PlainFactory final : bus::controller::Factory {
    std::atomic<int> closes{0};
    Result<bus::controller::ControllerPtr> Construct(
        const Context&, const bus::config::ConfigPtr&,
        const bus::controller::ConstructOpts&) override {
      return bus::controller::ControllerPtr(std::make_shared<Plain>(&closes));
    }
    bus::config::ConfigPtr ConstructConfig() override {
      return std::make_shared<FakeStorage::OtherConfig>("test/plain");
    }
    std::string GetConfigID() const override { return "test/plain"; }
    bus::controller::Version GetVersion() const override {
      return bus::controller::MustParseVersion("0.0.1");
    }
  };
  auto cb = *bus::core::NewCoreBus(Background(), std::nullopt);
  auto factory = std::make_shared<PlainFactory>();
  cb.resolver->AddFactory(factory);
  auto st = std::make_shared<FakeStorage>("s", "state", "test/plain");
  ASSERT_TRUE(cb.bus->AddController(Background(), FakeController("weird", {st}), nullptr));
  StorageVolumeConfig conf;
  conf.storage_id = "weird";
  conf.storage_volume_id = "state";
  auto built = BuildVolumeController(Background(), base::log::Logger(), *cb.bus, conf);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(),
            "storage \"weird\" returned volume config that was not a volume controller: "
            "test/plain");
  EXPECT_EQ(factory->closes.load(), 1);
  EXPECT_FALSE(cb.bus->Close());
}

TEST(Storage, DiskVolumeThroughTheStorageVolumeConfig) {
  fs::path root =
      fs::temp_directory_path() / ("storage-test-" + std::to_string(std::random_device{}()));
  fs::create_directories(root);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto cb = *bus::core::NewCoreBus(ctx, std::nullopt);
  auto sc = NewController("default", cb.bus, root.string());
  ASSERT_EQ(sc->GetStorage().size(), 1u);
  EXPECT_EQ(sc->GetControllerInfo().id, "kiln/storage/default");
  auto removed = cb.bus->AddController(ctx, sc, nullptr);
  ASSERT_TRUE(removed);
  for (const StoragePtr& s : sc->GetStorage()) s->AddFactories(cb.bus, *cb.resolver);
  cb.resolver->AddFactory(std::make_shared<StorageVolumeFactory>(cb.bus));

  auto conf = std::make_shared<StorageVolumeBusConfig>();
  conf->rec.storage_id = "default";
  conf->rec.storage_volume_id = "state";
  conf->rec.volume_config.emplace().volume_id_alias = {"plugin-host", "dist"};
  auto running = bus::controller::loader::WaitExecControllerRunningTyped<db::volume::Controller>(
      ctx, *cb.bus, bus::controller::resolver::NewLoadControllerWithConfig(conf), nullptr);
  ASSERT_TRUE(running) << running.error().Message();
  auto vol = running->controller->GetVolume(ctx);
  ASSERT_TRUE(vol) << vol.error().Message();
  fs::path file = root / "state.q9fern";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  running->reference->Release();
  cancel();
  (void)cb.bus->Close();

  Q9db q(root.string(), false);
  Error missing = q.DeleteVolume("never-made");
  EXPECT_NE(missing.Message().find("No such file or directory"), std::string::npos)
      << missing.Message();
  fs::remove_all(root);
}

}  // namespace
}  // namespace kiln::storage
