#include "kiln/storage/storage.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "bus/bus/exec.h"
#include "bus/controller/resolver/resolver.h"
#include "bus/directive/handlers.h"
#include "db/volume/controller/config.h"
#include "db/volume/q9db/q9db.h"
#include "proto/runtime/format.h"

namespace kiln::storage {

using base::errors::Fail;

namespace {

class LookupStorageDirective final : public LookupStorage {
 public:
  explicit LookupStorageDirective(std::string id) : id_(std::move(id)) {}
  std::string GetName() const override { return std::string(kLookupStorageName); }
  bus::directive::ValueOptions GetValueOptions() const override { return {}; }
  Error Validate() const override { return nullptr; }
  const std::string& LookupStorageId() const override { return id_; }
  bool IsEquivalent(const bus::directive::Directive& other) const override {
    const auto* o = dynamic_cast<const LookupStorage*>(&other);
    return o != nullptr && o->LookupStorageId() == id_;
  }
  bool Superceeds(const bus::directive::Directive&) const override { return false; }
  bus::directive::DebugValues GetDebugVals() const override {
    bus::directive::DebugValues vals;
    if (!id_.empty()) vals["storage-id"] = {id_};
    return vals;
  }

 private:
  std::string id_;
};

struct StorageMethods {
  std::mutex mu;
  std::vector<StorageCtor> ctors;
  StorageMethods() {
    ctors.push_back([](const bus::bus::BusPtr&, const std::string& root) {
      return std::vector<StoragePtr>{std::make_shared<Q9db>(root, false)};
    });
  }
};

StorageMethods& NativeStorageMethods() {
  static auto* methods = new StorageMethods();
  return *methods;
}

constexpr int64_t kVolumeCacheBytes = int64_t{1} << 30;

}  // namespace

std::shared_ptr<LookupStorage> NewLookupStorage(std::string storage_id) {
  return std::make_shared<LookupStorageDirective>(std::move(storage_id));
}

Result<std::vector<bus::directive::ResolverPtr>> StorageController::HandleDirective(
    const Context&, const bus::directive::InstancePtr& inst) {
  std::vector<bus::directive::ResolverPtr> out;
  auto ls = std::dynamic_pointer_cast<const LookupStorage>(inst->GetDirective());
  if (!ls) return out;
  const std::string& id = ls->LookupStorageId();
  if (!id.empty() && id != storage_id_) return out;
  std::vector<bus::directive::Value> vals;
  for (const StoragePtr& s : storages_) vals.push_back(bus::directive::MakeValue(s));
  out.push_back(bus::directive::NewValueResolverOf(std::move(vals)));
  return out;
}

std::shared_ptr<StorageController> NewController(std::string storage_id, const bus::bus::BusPtr& b,
                                                 const std::string& root) {
  return std::make_shared<StorageController>(
      std::move(storage_id), BuildStorage(b, root),
      bus::controller::NewInfo("kiln/storage/default", bus::controller::MustParseVersion("0.0.1"),
                               "default kiln storage"));
}

void RegisterStorageMethod(StorageCtor ctor) {
  StorageMethods& m = NativeStorageMethods();
  std::lock_guard lock(m.mu);
  m.ctors.push_back(std::move(ctor));
}

std::vector<StoragePtr> BuildStorage(const bus::bus::BusPtr& b, const std::string& root) {
  std::vector<StorageCtor> ctors;
  {
    StorageMethods& m = NativeStorageMethods();
    std::lock_guard lock(m.mu);
    ctors = m.ctors;
  }
  std::vector<StoragePtr> out;
  for (const StorageCtor& c : ctors) {
    for (StoragePtr& s : c(b, root)) out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> VolumePath(std::string_view root, std::string_view volume_id) {
  std::string name(volume_id);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  name += ".q9fern";
  if (std::filesystem::path(name).lexically_normal().string() != name) {
    return Fail(base::errors::Errorf("invalid storage id: {}", name));
  }
  return (std::filesystem::path(std::string(root)) / name).string();
}

void Q9db::AddFactories(const bus::bus::BusPtr& b, StaticResolver& sr) {
  sr.AddFactory(std::make_shared<db::volume::q9db::Factory>(b.get()));
}

Result<bus::config::ConfigPtr> Q9db::BuildVolumeConfig(
    std::string_view volume_id, const db::volume::controller::Config* volume_config) {
  auto path = VolumePath(root_, volume_id);
  if (!path) return Fail(path.error());
  auto conf = std::make_shared<db::volume::q9db::VolumeConfig>();
  conf->rec.path = *path;
  conf->rec.verbose = verbose_;
  if (volume_config != nullptr) conf->rec.volume_config.emplace() = *volume_config;
  conf->rec.cache_bytes = kVolumeCacheBytes;
  return bus::config::ConfigPtr(conf);
}

Error Q9db::DeleteVolume(std::string_view volume_id) {
  auto path = VolumePath(root_, volume_id);
  if (!path) return path.error();
  std::error_code ec;
  if (!std::filesystem::remove(*path, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return base::errors::Errorf("remove {}: {}", *path, ec.message());
  }
  return nullptr;
}

Error Validate(const StorageVolumeConfig& conf) {
  if (conf.storage_id.empty()) return base::errors::New("storage_id cannot be empty");
  if (conf.storage_volume_id.empty()) return base::errors::New("storage_volume_id cannot be empty");
  return db::volume::controller::Validate(conf.volume_config.get());
}

Result<BuiltVolumeConfig> BuildVolumeControllerConfig(const Context& ctx, const base::log::Logger&,
                                                      bus::bus::Bus& b,
                                                      const StorageVolumeConfig& conf) {
  const db::volume::controller::Config* vc = conf.volume_config.get();
  std::string volume_id = conf.storage_volume_id;
  auto out = bus::bus::ExecOneOffWithXfrmTyped<Storage, BuiltVolumeConfig>(
      ctx, b, NewLookupStorage(conf.storage_id), bus::bus::WaitWhenIdle(false), nullptr,
      [&](const bus::directive::TypedAttachedValue<Storage>& v)
          -> std::tuple<BuiltVolumeConfig, bool, Error> {
        StoragePtr s = v.GetValue();
        auto built = s->BuildVolumeConfig(volume_id, vc);
        if (!built) return {{}, false, built.error()};
        if (!*built) return {{}, false, nullptr};
        return {BuiltVolumeConfig{*built, s}, true, nullptr};
      });
  if (!out) return Fail(out.error());
  if (out->reference) out->reference->Release();
  if (!out->result.config) return Fail(base::errors::New("storage lookup ended without a volume"));
  return out->result;
}

Result<BuiltVolumeController> BuildVolumeController(const Context& ctx, const base::log::Logger& le,
                                                    bus::bus::Bus& b,
                                                    const StorageVolumeConfig& conf) {
  auto built = BuildVolumeControllerConfig(ctx, le, b, conf);
  if (!built) return Fail(built.error());
  auto factory = bus::controller::resolver::ExLoadFactoryByConfig(ctx, b, built->config);
  if (!factory) return Fail(factory.error());
  auto release_factory = [ref = factory->second] {
    if (ref) ref->Release();
  };
  bus::controller::ConstructOpts opts;
  opts.Logger = le;
  auto ctrl = factory->first->Construct(ctx, built->config, opts);
  release_factory();
  if (!ctrl) return Fail(ctrl.error());
  auto vol = std::dynamic_pointer_cast<db::volume::Controller>(*ctrl);
  if (!vol) {
    (void)(*ctrl)->Close();
    return Fail(base::errors::Errorf(
        "storage {} returned volume config that was not a volume controller: {}",
        proto::runtime::Quote(conf.storage_id), built->config->GetConfigID()));
  }
  return BuiltVolumeController{std::move(vol), std::move(built->storage)};
}

Result<bus::controller::ControllerPtr> StorageVolumeFactory::Construct(
    const Context& ctx, const bus::config::ConfigPtr& conf,
    const bus::controller::ConstructOpts& opts) {
  auto* sv = dynamic_cast<StorageVolumeBusConfig*>(conf.get());
  if (sv == nullptr) return Fail(base::errors::New("unexpected config type"));
  auto built = BuildVolumeController(ctx, opts.GetLogger(), *b_, sv->rec);
  if (!built) return Fail(built.error());
  return bus::controller::ControllerPtr(built->controller);
}

bus::controller::Version StorageVolumeFactory::GetVersion() const {
  return bus::controller::MustParseVersion("0.0.1");
}

}  // namespace kiln::storage
