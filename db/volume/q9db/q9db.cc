#include "db/volume/q9db/q9db.h"

#include <filesystem>
#include <system_error>

#include "db/coord/q9db/q9db.h"
#include "db/kvtx/vlogger/vlogger.h"
#include "db/volume/controller/controller.h"

namespace db::volume::q9db {

namespace errors = base::errors;
namespace fs = std::filesystem;
using common::kvtx::VolumePtr;

const bus::controller::Version& Version() {
  static const bus::controller::Version v = bus::controller::MustParseVersion(kVersionText);
  return v;
}

const Error& ErrMigrationShared() {
  static const Error e =
      errors::New("volume format migration waits for other processes to close the file");
  return e;
}

Error Validate(const Config& conf) {
  if (conf.path.empty()) return errors::New("path required");
  if (conf.cache_bytes < 0 || conf.checkpoint_max_bytes < 0 || conf.commit_wait_bytes < 0) {
    return errors::New("cache_bytes, checkpoint_max_bytes and commit_wait_bytes must not be negative");
  }
  return nullptr;
}

store::kvkey::Config DefaultKeyLayout() { return store::kvkey::DefaultConfig(); }

db::q9db::Options DatabaseOptions(const Config& conf, const store::kvkey::KVKey& key) {
  db::q9db::Options o;
  o.cache_bytes = conf.cache_bytes;
  o.checkpoint_max = conf.checkpoint_max_bytes;
  o.commit_wait_max = conf.commit_wait_bytes;
  o.single_process = conf.single_process;
  o.deltas = conf.deltas;
  for (const auto& f : common::kvtx::ValueFamilies(key)) o.families.push_back(f.Prefix);
  return o;
}

Result<uint64_t> FreeDiskBytes(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  auto sp = fs::space(dir, ec);
  if (ec) return errors::Fail(errors::Errorf("free disk space of {}: {}", dir.string(), ec.message()));
  return static_cast<uint64_t>(sp.available);
}

namespace {

// The open of a file that this process already has open: the volume controller waits until the
// other database is closed, then constructs again.
class OpenWaitError final : public errors::ErrorValue, public controller::ConstructionWaiter {
 public:
  OpenWaitError(Error err, const db::q9db::OpenInProcessError* open)
      : err_{std::move(err)}, id_(open->id()) {}
  std::string Message() const override { return err_[0].Message(); }
  std::span<const Error> Unwrap() const override { return err_; }
  Error Wait(const Context& ctx) const override {
    return db::q9db::OpenInProcessError(id_).Wait(ctx);
  }

 private:
  Error err_[1];
  db::q9db::FileID id_;
};

Error OpenError(Error err) {
  if (auto* open = errors::As<db::q9db::OpenInProcessError>(err)) {
    return errors::Make<OpenWaitError>(err, open);
  }
  return err;
}

}  // namespace

Result<VolumePtr> NewVolume(const Context& ctx, const base::log::Logger& le, const Config& conf) {
  if (Error e = Validate(conf)) return errors::Fail(volume::Permanent(e));
  auto layout = std::make_shared<const store::kvkey::Config>(
      conf.kv_key_opts ? *conf.kv_key_opts : DefaultKeyLayout());
  store::kvkey::KVKey key(layout);
  if (Error e = ConvertLegacy(ctx, le, conf.path)) return errors::Fail(e);

  auto opened = db::q9db::DB::Open(conf.path, DatabaseOptions(conf, key));
  if (!opened) return errors::Fail(OpenError(opened.error()));
  std::shared_ptr<db::q9db::DB> database(std::move(*opened));
  auto fail = [&](Error e) -> Result<VolumePtr> {
    return errors::Fail(errors::Join({std::move(e), database->Close()}));
  };
  std::shared_ptr<::db::kvtx::Store> kv = database;
  if (conf.verbose) kv = std::make_shared<::db::kvtx::vlogger::VLoggerStore>(le, database);

  // Migrations assume that no other writer touches the store: refuse while others share it.
  bool upgrade_shared = conf.store_config && conf.store_config->upgrade_shared_counts;
  auto version = common::kvtx::ReadFormatVersion(ctx, *database, key);
  if (!version) return fail(version.error());
  if (common::kvtx::NeedsMigration(*version, upgrade_shared)) {
    auto shared = database->Shared();
    if (!shared) return fail(shared.error());
    if (*shared) return fail(ErrMigrationShared());
  }

  std::shared_ptr<const store::kvtx::Config> store_conf;
  if (conf.store_config) store_conf = std::make_shared<const store::kvtx::Config>(*conf.store_config);
  std::string path = conf.path;
  std::weak_ptr<db::q9db::DB> weak = database;
  common::kvtx::StatsFn stats = [weak, path](const Context& c) -> Result<StorageStats> {
    auto d = weak.lock();
    if (!d) return errors::Fail(db::q9db::ErrClosed());
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return errors::Fail(errors::Errorf("size of {}: {}", path, ec.message()));
    auto tx = d->NewTransaction(c, false);
    if (!tx) return errors::Fail(tx.error());
    auto n = (*tx)->Size(c);
    (*tx)->Discard();
    if (!n) return errors::Fail(n.error());
    StorageStats st;
    st.total_bytes = size;
    st.block_count = *n;
    return st;
  };
  auto vol = common::kvtx::NewVolume(
      ctx, kConfigID, layout, kv, store_conf, conf.no_generate_key, conf.no_write_key,
      std::move(stats), [database] { return database->Close(); },
      {[path]() -> Error {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) return errors::Errorf("remove {}: {}", path, ec.message());
        return nullptr;
      }});
  if (!vol) return fail(vol.error());
  auto& v = *vol;
  v->SetCoordinator(
      std::make_shared<coord::q9db::Coordinator>(database.get(), v->GetCoordinator()));
  v->SetLogger(le);
  v->SetReserveRelease([weak](const Context& c) -> Error {
    auto d = weak.lock();
    return d ? d->Release(c) : nullptr;
  });
  std::vector<std::string> families;
  for (const auto& f : common::kvtx::ValueFamilies(key)) families.push_back(f.Name);
  v->SetStorageFlows([weak, families](common::kvtx::VolumeFlows& f) {
    auto d = weak.lock();
    if (!d) return;
    auto flows = d->Flows();
    for (size_t i = 0; i < flows.size(); ++i) {
      f.Values.push_back({i < families.size() ? families[i] : std::string("other"),
                          static_cast<uint64_t>(flows[i].written),
                          static_cast<uint64_t>(flows[i].freed)});
    }
    f.BuildWait = d->BuildWait();
  });
  int64_t reserve = std::max<int64_t>(0, conf.reserve_bytes);
  bool default_reserve = conf.reserve_bytes == 0;
  v->SetHealthSizes([weak, path, reserve, default_reserve](
                        const Context& c) -> Result<common::kvtx::HealthSizes> {
    auto d = weak.lock();
    if (!d) return errors::Fail(db::q9db::ErrClosed());
    auto sizes = d->Sizes(c);
    if (!sizes) return errors::Fail(sizes.error());
    auto free = FreeDiskBytes(path);
    if (!free) return errors::Fail(free.error());
    common::kvtx::HealthSizes h;
    h.FileBytes = static_cast<uint64_t>(sizes->file_bytes);
    h.LiveValueBytes = static_cast<uint64_t>(sizes->value_bytes);
    h.FreeDiskBytes = *free;
    h.ReserveBytes = static_cast<uint64_t>(default_reserve ? sizes->collect_bytes : reserve);
    return h;
  });
  return v;
}

bus::controller::ControllerPtr NewController(const base::log::Logger& le, const Config& conf,
                                             bus::bus::Bus& bus) {
  bus::controller::Info info =
      bus::controller::NewInfo(std::string(kConfigID), Version(), "q9db@" + conf.path);
  std::shared_ptr<const controller::Config> vconf;
  if (conf.volume_config) vconf = std::make_shared<const controller::Config>(*conf.volume_config);
  return controller::NewController(
      le, vconf, bus, std::move(info),
      [conf](const Context& ctx, const base::log::Logger& l) -> Result<volume::VolumePtr> {
        auto v = NewVolume(ctx, l, conf);
        if (!v) return errors::Fail(v.error());
        return volume::VolumePtr(*v);
      });
}

Result<bus::controller::ControllerPtr> Factory::Construct(
    const Context&, const bus::config::ConfigPtr& conf,
    const bus::controller::ConstructOpts& opts) {
  auto* c = dynamic_cast<VolumeConfig*>(conf.get());
  if (!c) return errors::Fail(errors::New("disk volume factory given another configuration"));
  return NewController(opts.GetLogger(), c->rec, *bus_);
}

}  // namespace db::volume::q9db
