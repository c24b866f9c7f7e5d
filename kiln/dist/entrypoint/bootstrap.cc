#include "kiln/dist/entrypoint/bootstrap.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "bus/bus/exec.h"
#include "bus/controller/configset/controller/controller.h"
#include "bus/controller/configset/proto/resolve.h"
#include "bus/controller/loader/loader.h"
#include "bus/controller/resolver/resolver.h"
#include "bus/core/core.h"
#include "bus/directive/handlers.h"
#include "db/background/controller.h"
#include "db/block/store/bucket/bucket.h"
#include "db/block/store/rpc/lookup/lookup.h"
#include "db/block/store/rpc/rpc.h"
#include "db/block/store/rpc/server/server.h"
#include "db/block/store/s3/lookup/lookup.h"
#include "db/bucket/lookup/concurrent/concurrent.h"
#include "db/node/controller/controller.h"
#include "db/unixfs/world/access/access.h"
#include "db/volume/rpc/client/controller.h"
#include "db/volume/rpc/server/controller.h"
#include "db/world/block/engine/controller.h"
#include "db/world/engineworld.h"
#include "db/world/registry.h"
#include "kiln/dist/dist.h"
#include "kiln/entrypoint/storageroot.h"
#include "kiln/entrypoint/worldconfig.h"
#include "kiln/manifest/world/ops.h"
#include "kiln/manifest/world/store.h"
#include "kiln/manifest/fetch/plugin/plugin.h"
#include "kiln/manifest/fetch/world/controller.h"
#include "kiln/platform/platform.h"
#include "kiln/plugin/host/default/default.h"
#include "kiln/plugin/forward-rpc-service/forward.h"
#include "kiln/plugin/load/load.h"
#include "kiln/storage/storage.h"

namespace kiln::dist::entrypoint {

using base::errors::Fail;

void ReleaseList::Add(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard lock(mu_);
    if (!released_) {
      fns_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void ReleaseList::SetFinal(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  final_ = std::move(fn);
}

void ReleaseList::Release() {
  std::vector<std::function<void()>> fns;
  std::function<void()> last;
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    fns.swap(fns_);
    last.swap(final_);
  }
  for (auto& fn : fns) fn();
  if (last) last();
}

void DistBus::Release() {
  // The release list cancels the distribution's context first, and the world's own shutdown sync
  // then races the volume going away: sync while everything still runs.
  if (world_engine_ && !ctx_.IsDone()) {
    auto [sctx, cancel] = base::context::WithDeadline(
        ctx_, base::context::Clock::now() + std::chrono::seconds(kReleaseSyncSeconds));
    if (auto s = db::world::block::engine::SyncThroughHead(sctx, *world_engine_); !s) {
      le_.WithError(s.error()).Warn("failed to sync the entry-point world before release");
    }
    cancel();
  }
  releases_->Release();
}

void AddCompositionFactories(const Composition* comp, const bus::bus::BusPtr& b,
                             StaticResolver& sr) {
  if (comp == nullptr) return;
  for (const auto& fn : comp->Factories) {
    if (!fn) continue;
    for (const auto& f : fn(b)) {
      if (f) sr.AddFactory(f);
    }
  }
}

void AddDistFactories(const bus::bus::BusPtr& b, StaticResolver& sr) {
  sr.AddFactory(kiln::plugin::load::NewFactory(b));
  sr.AddFactory(kiln::plugin::forward_rpc_service::NewFactory(b));
  sr.AddFactory(std::make_shared<db::bucket::lookup::concurrent::Factory>(b.get()));
  sr.AddFactory(std::make_shared<db::node::controller::Factory>(b.get()));
  sr.AddFactory(std::make_shared<db::background::Factory>());
  for (const auto& ctor : kiln::plugin::host::defaults::FactoryCtors()) sr.AddFactory(ctor(b));
  sr.AddFactory(db::unixfs::world::access::NewFactory(b));
  sr.AddFactory(std::make_shared<db::world::block::engine::Factory>(b));
  sr.AddFactory(db::volume::rpc::client::NewFactory(b));
  sr.AddFactory(db::volume::rpc::server::NewFactory(b));
  sr.AddFactory(kiln::manifest::fetch::plugin::NewFactory(b));
  sr.AddFactory(kiln::manifest::fetch::world::NewFactory(b));
  sr.AddFactory(db::block::store::bucket::NewFactory(b));
  sr.AddFactory(db::block::store::rpc::NewFactory(b));
  sr.AddFactory(db::block::store::rpc::lookup::NewFactory(b));
  sr.AddFactory(db::block::store::rpc::server::NewFactory(b));
  sr.AddFactory(db::block::store::s3::lookup::NewFactory());
  sr.AddFactory(std::make_shared<kiln::storage::StorageVolumeFactory>(b));
  for (const auto& s : kiln::storage::BuildStorage(b, "")) s->AddFactories(b, sr);
}

bool IsWebDistPlatform(std::string_view platform_id) {
  auto p = kiln::platform::ParsePlatform(platform_id);
  return p && kiln::platform::IsWebPlatform(p->get());
}

Result<AppliedConfigSet> ApplyConfigSet(const Context& ctx, const bus::bus::BusPtr& b,
                                        const bus::controller::configset::ConfigSetPtr& set) {
  base::wait::WaitCh settled = base::wait::WaitCh::Make();
  if (!set || set->empty()) {
    settled.Close();
    return AppliedConfigSet{settled, [] {}};
  }
  struct Pending {
    std::mutex mu;
    std::set<std::string> keys;
  };
  auto pending = std::make_shared<Pending>();
  for (const auto& [key, cc] : *set) pending->keys.insert(key);
  auto handler = bus::directive::NewCallbackHandler(
      [pending, settled](const bus::directive::AttachedValuePtr& v) {
        auto st = bus::directive::ValueAs<const bus::controller::configset::State>(v->GetValue());
        if (!st || (!st->GetController() && !st->GetError())) return;
        std::lock_guard lock(pending->mu);
        if (pending->keys.erase(st->GetId()) > 0 && pending->keys.empty()) settled.Close();
      },
      nullptr, nullptr);
  auto added = b->AddDirective(ctx, bus::controller::configset::NewApplyConfigSet(set), handler);
  if (!added) return Fail(added.error());
  auto ref = added->reference;
  return AppliedConfigSet{settled, [ref] { ref->Release(); }};
}

namespace {

// The operations of the entry-point world's manifest store, registered once.
std::shared_ptr<const db::world::Schema> ManifestOpSchema() {
  static const std::shared_ptr<const db::world::Schema> schema = [] {
    auto s = std::make_shared<db::world::Schema>();
    for (const auto& t : kiln::manifest::world::ManifestOpTypes()) (void)s->Register(t);
    return s;
  }();
  return schema;
}

}  // namespace

Result<std::shared_ptr<DistBus>> BuildDistBus(
    const Context& ctx, const base::log::Logger& le, const DistMeta* meta,
    const std::string& state_root, bus::controller::configset::proto::ConfigSet config_set,
    ReaderBuilder reader_builder, const Composition* comp,
    const std::vector<DistBusHook>& early_hooks) {
  const DistMeta& m = proto::runtime::OrDefault(meta);
  le.WithField("project-id", m.project_id)
      .WithField("platform-id", m.platform_id)
      .Info("initializing application and storage...");

  auto dist = std::shared_ptr<DistBus>(new DistBus());
  auto [dctx, cancel] = base::context::WithCancel(ctx);
  dist->releases_->Add([cancel] { cancel(); });
  auto fail = [&dist](Error err) -> Result<std::shared_ptr<DistBus>> {
    dist->Release();
    return Fail(std::move(err));
  };

  auto core = bus::core::NewCoreBus(dctx, le);
  if (!core) return fail(core.error());
  // Controllers hold the bus: closing it once everything is released ends that cycle.
  dist->releases_->SetFinal([b = core->bus] { (void)b->Close(); });
  AddDistFactories(core->bus, *core->resolver);
  AddCompositionFactories(comp, core->bus, *core->resolver);

  dist->ctx_ = dctx;
  dist->b_ = core->bus;
  dist->le_ = le;
  dist->sr_ = core->resolver;
  dist->platform_id_ = m.platform_id;
  dist->state_root_ = state_root;
  const bus::bus::BusPtr& b = dist->b_;

  auto cs_ctrl = bus::controller::configset::controller::NewController(le, b);
  if (auto added = b->AddController(dctx, cs_ctrl, nullptr); !added) return fail(added.error());

  namespace stdfs = std::filesystem;
  const bool web = IsWebDistPlatform(m.platform_id);
  // The volume files live in the state root itself, so it must exist on every platform.
  if (Error err = kiln::entrypoint::MakeStateDirs(state_root)) return fail(err);
  if (!web) {
    for (const char* sub : {"p/d", "p/s"}) {
      if (Error err = kiln::entrypoint::MakeStateDirs((stdfs::path(state_root) / sub).string())) {
        return fail(err);
      }
    }
  }

  bus::controller::configset::ConfigSetPtr resolved;
  if (!config_set.configs.empty()) {
    auto r = bus::controller::configset::proto::Resolve(&config_set, dctx, *b);
    if (!r) return fail(r.error());
    resolved = *r;
  }
  auto applied = ApplyConfigSet(dctx, b, resolved);
  if (!applied) return fail(applied.error());
  dist->releases_->Add(applied->release);

  for (const DistBusHook& hook : early_hooks) {
    if (!hook) continue;
    auto rels = hook(dist);
    if (!rels) return fail(rels.error());
    for (auto& r : *rels) dist->releases_->Add(std::move(r));
  }

  auto storage_ctrl = kiln::storage::NewController(dist->storage_id_, b, state_root);
  auto storage_added = b->AddController(dctx, storage_ctrl, nullptr);
  if (!storage_added) return fail(storage_added.error());
  dist->releases_->Add(*storage_added);
  if (storage_ctrl->GetStorage().empty()) {
    return fail(base::errors::New("no available storage methods"));
  }
  for (const auto& s : storage_ctrl->GetStorage()) s->AddFactories(b, *dist->sr_);

  auto static_store =
      std::make_shared<StaticBlockStore>(le, b, std::string(kStaticBlockStoreID), StaticKeyLayout(),
                                         std::vector<std::string>{}, std::move(reader_builder));
  auto static_added = b->AddController(dctx, static_store, nullptr);
  if (!static_added) {
    return fail(base::errors::Wrap(static_added.error(), "add static block store controller"));
  }
  dist->releases_->Add(*static_added);

  auto vol_conf = std::make_shared<kiln::storage::StorageVolumeBusConfig>();
  vol_conf->rec.storage_id = dist->storage_id_;
  auto& vc = vol_conf->rec.volume_config.emplace();
  if (web) {
    vol_conf->rec.storage_volume_id = "dist/" + m.project_id;
    vc.volume_id_alias = {"dist"};
    vc.disable_peer = true;
  } else {
    vol_conf->rec.storage_volume_id = "state";
    vc.volume_id_alias = {"plugin-host", "dist"};
  }
  vc.disable_event_block_rm = true;
  vc.gc_interval_dur = "0";
  auto running = bus::controller::loader::WaitExecControllerRunning(
      dctx, *b, bus::controller::resolver::NewLoadControllerWithConfig(vol_conf),
      [cancel] { cancel(); });
  if (!running) return fail(running.error());
  auto vol_ref = running->reference;
  dist->releases_->Add([vol_ref] { vol_ref->Release(); });
  auto vol_ctrl = std::dynamic_pointer_cast<db::volume::Controller>(running->controller);
  if (!vol_ctrl) return fail(base::errors::New("volume controller returned invalid value"));
  auto vol = vol_ctrl->GetVolume(dctx);
  if (!vol) return fail(vol.error());

  auto bucket_conf = NewDistBucketConfig(m.project_id);
  if (!bucket_conf) return fail(bucket_conf.error());
  if (auto r = (*vol)->ApplyBucketConfig(dctx, *bucket_conf); !r) return fail(r.error());

  // The release world, read-only, from the head the record names inside the asset file.
  db::world::block::engine::Config rel_conf;
  rel_conf.engine_id = std::string(kDistEngineID);
  rel_conf.bucket_id = bucket_conf->id;
  rel_conf.volume_id = (*vol)->GetID();
  if (m.dist_world_ref) rel_conf.init_head_ref = *m.dist_world_ref;
  rel_conf.disable_changelog = true;
  rel_conf.disable_lookup = true;
  auto rel_world = bus::controller::loader::WaitExecControllerRunning(
      dctx, *b,
      bus::controller::resolver::NewLoadControllerWithConfig(
          std::make_shared<db::world::block::engine::ControllerConfig>(std::move(rel_conf))),
      nullptr);
  if (!rel_world) {
    return fail(base::errors::Wrap(rel_world.error(), "start static embedded engine controller"));
  }
  dist->releases_->Add([ref = rel_world->reference] { ref->Release(); });

  // The start-up manifests come from the release world. That world is the program's own asset
  // file, so its manifests need no release authorization.
  kiln::manifest::fetch::world::Config fetch_conf;
  fetch_conf.engine_id = std::string(kDistEngineID);
  fetch_conf.object_keys = {m.dist_object_key};
  fetch_conf.local_world = true;
  auto fetcher = kiln::manifest::fetch::world::NewController(le, b, std::move(fetch_conf));
  auto fetcher_added = b->AddController(dctx, fetcher, nullptr);
  if (!fetcher_added) {
    return fail(base::errors::Wrap(fetcher_added.error(), "start static manifest fetcher"));
  }
  dist->releases_->Add(*fetcher_added);

  auto node = bus::bus::ExecOneOff(dctx, *b,
                                   bus::controller::resolver::NewLoadControllerWithConfig(
                                       std::make_shared<db::node::controller::NodeConfig>()),
                                   nullptr, nullptr);
  if (!node) return fail(node.error());
  if (auto node_ref = node->reference) dist->releases_->Add([node_ref] { node_ref->Release(); });

  // The entry-point world: writable, in its own bucket of exactly the state volume.
  auto world_conf = kiln::entrypoint::NewWorldConfig(m.project_id, (*vol)->GetID());
  if (!world_conf) return fail(world_conf.error());
  dist->world_engine_id_ = world_conf->engine_id;
  dist->engine_bucket_id_ = world_conf->bucket_id;
  dist->engine_object_store_id_ = world_conf->object_store_id;
  auto world_bucket = db::bucket::NewConfig(world_conf->bucket_id, 1, nullptr);
  if (!world_bucket) return fail(world_bucket.error());
  auto applied_bucket = db::bucket::ExApplyBucketConfig(
      dctx, *b,
      db::bucket::NewApplyBucketConfigToVolume(
          std::make_shared<const db::bucket::Config>(std::move(*world_bucket)), (*vol)->GetID()));
  if (!applied_bucket) return fail(applied_bucket.error());
  if (applied_bucket->err) return fail(applied_bucket->err);
  world_conf->disable_lookup = true;
  world_conf->recover_missing_persisted_head = true;
  auto started = db::world::StartEngine(
      dctx, b, std::make_shared<db::world::block::engine::ControllerConfig>(std::move(*world_conf)),
      nullptr);
  if (!started) return fail(started.error());
  dist->releases_->Add([ref = started->reference] { ref->Release(); });
  dist->world_engine_ = started->engine;
  dist->world_state_ = db::world::NewEngineWorldState(started->engine, true);

  auto manifest_ops = db::world::NewLookupOpController(
      std::string(kManifestOpsControllerID), dist->world_engine_id_,
      db::world::SchemaLookupOp(ManifestOpSchema()));
  auto ops_added = b->AddController(dctx, manifest_ops, nullptr);
  if (!ops_added) return fail(ops_added.error());
  dist->releases_->Add(*ops_added);

  auto host_key = PluginHostObjectKey(&m);
  if (!host_key) return fail(host_key.error());
  dist->plugin_host_object_key_ = *host_key;
  if (auto created = kiln::manifest::world::CreateManifestStoreInEngine(
          dctx, *dist->world_engine_, *host_key);
      !created) {
    return fail(created.error());
  }

  base::wait::Select({applied->settled.OnClosed(), dctx.OnDone()});
  if (dctx.IsDone()) return fail(dctx.Cause());

  // The plugin hosts run over the plugin folders; a web platform has none, and no hosts.
  if (!web) {
    // The hosts want absolute folders; a storage root from the environment may be relative.
    std::error_code ec;
    const stdfs::path plugins = stdfs::absolute(stdfs::path(state_root) / "p", ec);
    if (ec) return fail(base::errors::New("plugin folder: " + ec.message()));
    auto hosts = kiln::plugin::host::defaults::StartPluginHost(
        dctx, b, (plugins / "s").string(), (plugins / "d").string());
    if (!hosts) return fail(hosts.error());
    dist->releases_->Add(hosts->release);
    dist->plugin_hosts_ = hosts->hosts;
  }

  dist->vol_ = *vol;
  dist->peer_id_ = (*vol)->GetPeerID();
  return dist;
}

}  // namespace kiln::dist::entrypoint
