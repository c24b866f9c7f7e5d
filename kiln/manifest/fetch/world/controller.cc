#include "kiln/manifest/fetch/world/controller.h"

#include <re2/re2.h>

#include <algorithm>

#include "bus/bus/exec.h"
#include "db/world/control/control.h"
#include "db/world/lookup.h"
#include "kiln/manifest/release.h"
#include "kiln/manifest/world/reset.h"
#include "kiln/plugin/plugin.h"
#include "net/util/confparse/confparse.h"

namespace kiln::manifest::fetch::world {

namespace errors = base::errors;
namespace mw = kiln::manifest::world;

namespace {

std::vector<std::string> SortedUnique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Records, through a tracking world state, that everything was read: a resolver that reuses a
// collection made over another resolver's reads must still wake on the changes that made it
// stale.
void MarkWholeWorldRead(const Context& ctx, db::world::WorldState& ws) {
  (void)ws.AccessWorldState(ctx, nullptr, [](db::world::StorageCursor&) -> Error {
    return nullptr;
  });
}

}  // namespace

// One accepted directive: publishes the narrowed manifests of one world.
class WorldFetchResolver final : public bus::directive::Resolver,
                                 public std::enable_shared_from_this<WorldFetchResolver> {
 public:
  WorldFetchResolver(std::shared_ptr<Controller> c, FetchManifestPtr dir)
      : c_(std::move(c)), dir_(std::move(dir)) {}

  Error Resolve(const Context& ctx, const bus::directive::ResolverHandlerPtr& handler) override {
    const Config& conf = c_->conf_;
    if (conf.release_authority_plugin_id.empty()) {
      if (!NeedsReleaseAuthorization(conf)) return ResolveWorld(ctx, handler, nullptr);
      auto pins = ConfiguredReleasePins(conf);
      if (!pins) return pins.error();
      return ResolveWorld(ctx, handler, &*pins);
    }
    // The release authority's own manifest must not wait on the authority.
    if (dir_->GetManifestId() == conf.release_authority_plugin_id) handler->MarkIdle(true);
    return kiln::plugin::ExPluginLoadAccessClient(
        ctx, *c_->bus_, conf.release_authority_plugin_id,
        [self = shared_from_this(), handler](
            const Context& pctx, const std::shared_ptr<rpc::vrpc::Client>& client) -> Error {
          vrpcReleaseAuthorityClient svc(client, "");
          auto resp = svc.GetReleasePeerIds(pctx, GetReleasePeerIdsRequest());
          if (!resp) {
            return errors::Wrap(resp.error(), "release authorization: resolve launcher pins");
          }
          auto pins = net::util::confparse::ParsePeerIDs(resp->peer_ids, false);
          if (!pins) return errors::Wrap(pins.error(), "release authorization: launcher pins");
          if (pins->empty()) {
            return errors::New("release authorization: missing launcher release peer pins");
          }
          return self->ResolveWorld(pctx, handler, &*pins);
        });
  }

 private:
  // pins: none when published manifests need no authorization.
  Error ResolveWorld(const Context& ctx, const bus::directive::ResolverHandlerPtr& handler,
                     const std::vector<net::peer::ID>* pins) {
    c_->AddResolver(this, dir_->GetManifestId());
    struct Remove {
      WorldFetchResolver* r;
      ~Remove() { r->c_->RemoveResolver(r); }
    } remove{this};
    emitted_.reset();
    handler->ClearValues();

    const Config& conf = c_->conf_;
    const base::log::Logger le =
        c_->le_.WithField("engine-id", conf.engine_id).WithField("manifest-id", dir_->GetManifestId());
    le.Debug("starting watch world for manifest details");
    struct Exit {
      const base::log::Logger& le;
      ~Exit() { le.Debug("exiting watch world for manifest details"); }
    } exit{le};

    auto engine = bus::bus::ExecWaitValue<db::world::EnginePtr>(
        ctx, *c_->bus_, db::world::NewLookupWorldEngine(conf.engine_id),
        [handler](bool is_idle, const std::vector<Error>&) -> std::pair<bool, Error> {
          if (is_idle) handler->MarkIdle(true);
          return {true, nullptr};
        },
        nullptr, nullptr);
    if (!engine) return engine.error();
    struct Release {
      bus::directive::ReferencePtr ref;
      ~Release() {
        if (ref) ref->Release();
      }
    } release{engine->reference};

    db::world::control::WatchLoop loop(
        c_->le_, "",
        db::world::control::NewWaitForStateHandler(
            [&](const Context& hctx, db::world::WorldState& ws, db::world::ObjectState*,
                db::block::Cursor*, uint64_t) -> std::pair<bool, Error> {
              auto [wait, err] = Reconcile(hctx, ws, le, *handler, pins);
              if (err && pins) {
                // Busy until the resolver has ended, so that the idle report that follows
                // carries its error.
                handler->MarkIdle(false);
                emitted_.reset();
                handler->ClearValues();
                return {false, err};
              }
              return {wait, err};
            }));
    return db::world::control::ExecuteBusWatchLoop(ctx, c_->bus_, conf.engine_id, false, loop);
  }

  std::pair<bool, Error> Reconcile(const Context& ctx, db::world::WorldState& ws,
                                   const base::log::Logger& le,
                                   bus::directive::ResolverHandler& handler,
                                   const std::vector<net::peer::ID>* pins) {
    auto snap = c_->CollectManifests(ctx, ws);
    if (!snap) return {true, snap.error()};
    mw::CollectedList list;
    if (auto it = (*snap)->manifests.find(dir_->GetManifestId()); it != (*snap)->manifests.end()) {
      list = it->second;
    }
    for (const Error& e : (*snap)->manifest_errs) {
      c_->le_.WithField("error", e.Message()).Warn("ignoring invalid manifest");
    }
    FetchManifestValue val;
    for (const auto& m : NarrowCollectedForDirective(std::move(list), *dir_)) {
      ManifestRef ref;
      ref.meta = m.manifest.GetMeta();
      ref.manifest_ref = m.manifest_ref;
      if (pins) {
        auto authorized = AuthorizedRef(ctx, ws, m.manifest_key, ref, *pins);
        if (!authorized) return {true, authorized.error()};
        ref = std::move(*authorized);
      }
      val.manifest_refs.emplace_back(std::move(ref));
    }
    const size_t n = val.manifest_refs.size();
    if (n > 0) {
      if (!emitted_ || !emitted_->EqualVT(val)) {
        emitted_ = std::make_shared<const FetchManifestValue>(std::move(val));
        handler.ClearValues();
        handler.AddValue(bus::directive::MakeValue(emitted_));
        le.Debugf("fetched {} manifest(s) from world", n);
      }
    } else {
      if (emitted_) {
        emitted_.reset();
        handler.ClearValues();
      }
      le.Debugf("fetched {} manifest(s) from world", 0);
    }
    handler.MarkIdle(true);
    return {!c_->conf_.disable_watch, nullptr};
  }

  const std::shared_ptr<Controller> c_;
  const FetchManifestPtr dir_;
  FetchManifestValuePtr emitted_;
};

Controller::Controller(base::log::Logger le, bus::bus::BusPtr b, Config conf)
    : le_(std::move(le)),
      bus_(std::move(b)),
      conf_(std::move(conf)),
      object_keys_(SortedUnique(conf_.object_keys)) {
  if (auto re = net::util::confparse::ParseRegexp(conf_.fetch_manifest_id_re); re) re_ = *re;
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  collection_ctx_ = ctx;
  collection_cancel_ = cancel;
}

Controller::~Controller() { collection_cancel_(); }

bus::controller::Info Controller::GetControllerInfo() const {
  return bus::controller::NewInfo(kControllerID, bus::controller::MustParseVersion(kVersion),
                                  "fetches manifests via world");
}

Error Controller::Close() {
  std::lock_guard l(mu_);
  if (closed_) return nullptr;
  closed_ = true;
  collection_.reset();
  snapshot_.reset();
  collection_cancel_();
  return nullptr;
}

Result<std::vector<bus::directive::ResolverPtr>> Controller::HandleDirective(
    const Context&, const bus::directive::InstancePtr& inst) {
  auto dir = std::dynamic_pointer_cast<const FetchManifest>(inst->GetDirective());
  if (!dir || !AcceptsManifestID(re_.get(), dir->GetManifestId())) {
    return std::vector<bus::directive::ResolverPtr>{};
  }
  return std::vector<bus::directive::ResolverPtr>{
      std::make_shared<WorldFetchResolver>(shared_from_this(), std::move(dir))};
}

void Controller::AddResolver(const void* id, std::string manifest_id) {
  std::lock_guard l(mu_);
  resolvers_[id] = std::move(manifest_id);
}

void Controller::RemoveResolver(const void* id) {
  std::lock_guard l(mu_);
  resolvers_.erase(id);
}

CollectionKey Controller::KeyFor(uint64_t seqno) {
  CollectionKey key;
  key.seqno = seqno;
  key.object_keys = object_keys_;
  std::lock_guard l(mu_);
  for (const auto& [id, manifest_id] : resolvers_) {
    if (!manifest_id.empty()) key.manifest_ids.push_back(manifest_id);
  }
  key.manifest_ids = SortedUnique(std::move(key.manifest_ids));
  return key;
}

uint64_t Controller::CollectionCount() {
  std::lock_guard l(mu_);
  return collections_;
}

// Runs in the task of the reconcile that started the collection, over its world state (which
// lives only for that reconcile), but under the controller's own context: the starter's end does
// not abort a collection that others wait on.
void Controller::RunCollection(const std::shared_ptr<Collection>& col, db::world::WorldState& ws) {
  Context ctx;
  {
    std::lock_guard l(mu_);
    ctx = collection_ctx_;
  }
  auto res = mw::CollectStartupManifestsForManifestIDsResettingUnsupportedHash(
      ctx, &le_, ws, col->key.manifest_ids, {}, col->key.object_keys);
  Error err = res.err;
  if (!err && ctx.IsDone()) err = base::context::Canceled();
  auto snap = std::make_shared<CollectionSnapshot>();
  snap->key = col->key;
  snap->manifests = std::move(res.manifests);
  snap->manifest_errs = std::move(res.skipped);
  {
    std::lock_guard l(mu_);
    if (collection_ == col) {
      collection_.reset();
      if (!err && !closed_) snapshot_ = snap;
    }
  }
  col->promise.SetResult(std::move(snap), std::move(err));
}

Result<CollectionSnapshotPtr> Controller::CollectManifests(const Context& ctx,
                                                           db::world::WorldState& ws) {
  for (;;) {
    auto n = ws.GetSeqno(ctx);
    if (!n) return errors::Fail(n.error());
    CollectionKey key = KeyFor(*n);
    CollectionSnapshotPtr snap;
    std::shared_ptr<Collection> col;
    bool start = false;
    {
      std::lock_guard l(mu_);
      if (closed_) return errors::Fail(base::context::Canceled());
      if (snapshot_ && snapshot_->key == key) {
        snap = snapshot_;
      } else if (collection_ && collection_->key == key) {
        col = collection_;
      } else {
        col = std::make_shared<Collection>();
        col->key = key;
        collection_ = col;
        ++collections_;
        start = true;
      }
    }
    if (start) {
      RunCollection(col, ws);
    } else {
      MarkWholeWorldRead(ctx, ws);
    }
    if (col) {
      auto [got, err] = col->promise.Await(ctx);
      if (err) return errors::Fail(err);
      snap = std::move(got);
    }
    auto again = ws.GetSeqno(ctx);
    if (!again) return errors::Fail(again.error());
    if (snap && snap->key == KeyFor(*again)) return snap;
  }
}

std::shared_ptr<Controller> NewController(base::log::Logger le, bus::bus::BusPtr b, Config conf) {
  return std::make_shared<Controller>(std::move(le), std::move(b), std::move(conf));
}

namespace {

class WorldFetchFactory final : public bus::controller::Factory {
 public:
  explicit WorldFetchFactory(bus::bus::BusPtr b) : b_(std::move(b)) {}
  Result<bus::controller::ControllerPtr> Construct(
      const Context&, const bus::config::ConfigPtr& conf,
      const bus::controller::ConstructOpts& opts) override {
    auto wc = std::dynamic_pointer_cast<WorldFetchConfig>(conf);
    if (!wc) {
      return errors::Fail(errors::Errorf("config has unexpected id: expected {} got {}", kConfigID,
                                         conf ? conf->GetConfigID() : std::string()));
    }
    if (Error err = wc->Validate()) return errors::Fail(err);
    return bus::controller::ControllerPtr(NewController(opts.GetLogger(), b_, wc->rec));
  }
  bus::config::ConfigPtr ConstructConfig() override { return std::make_shared<WorldFetchConfig>(); }
  std::string GetConfigID() const override { return kConfigID; }
  bus::controller::Version GetVersion() const override {
    return bus::controller::MustParseVersion(kVersion);
  }

 private:
  const bus::bus::BusPtr b_;
};

}  // namespace

bus::controller::FactoryPtr NewFactory(bus::bus::BusPtr b) {
  return std::make_shared<WorldFetchFactory>(std::move(b));
}

}  // namespace kiln::manifest::fetch::world
