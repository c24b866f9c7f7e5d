#include "kiln/plugin/host/scheduler/fetch.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>

#include "base/task/task.h"
#include "bus/directive/handlers.h"
#include "kiln/manifest/world/ops.h"
#include "kiln/manifest/world/store.h"
#include "util/keyed/keyed.h"
#include "util/promise/promise.h"

namespace kiln::plugin::host::scheduler {

namespace errors = base::errors;
namespace mw = kiln::manifest::world;
using kiln::manifest::FetchManifestValue;
using kiln::manifest::FetchManifestValuePtr;

void AnnouncedManifestKeys::Set(uint32_t value_id, std::optional<std::vector<std::string>> keys) {
  std::lock_guard l(mu_);
  if (!keys) {
    by_value_.erase(value_id);
    return;
  }
  by_value_[value_id] = std::move(*keys);
}

std::vector<std::string> AnnouncedManifestKeys::Keys() const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  for (const auto& [id, keys] : by_value_) out.insert(out.end(), keys.begin(), keys.end());
  return out;
}

void ManifestFetchState::Announce(std::vector<std::string> keys) {
  auto list = std::make_shared<const std::vector<std::string>>(std::move(keys));
  std::lock_guard l(mu_);
  announced_ = std::move(list);
}

std::shared_ptr<const std::vector<std::string>> ManifestFetchState::Announced() const {
  std::lock_guard l(mu_);
  return announced_;
}

bool ManifestFetchState::AwaitingFetch(const Config& conf, bool pinned,
                                       const mw::EligibilityList& candidates) {
  if (!conf.await_fetch_manifest || !conf.watch_fetch_manifest || conf.disable_store_manifest ||
      pinned || settled_.load()) {
    return false;
  }
  auto announced = Announced();
  if (!announced) return true;
  for (const auto& key : *announced) {
    bool found = false;
    for (const auto& c : candidates) {
      if (c.object_key == key) {
        found = true;
        break;
      }
    }
    if (!found) return true;
  }
  settled_.store(true);
  return false;
}

manifest::FetchManifestPtr NewPluginFetchManifest(const Config& conf, std::string_view plugin_id,
                                                  const PluginHostSetPtr& hosts) {
  auto ids = SortedPlatformIDs(ToPluginPlatformIDsMap(hosts, conf, plugin_id));
  return manifest::NewFetchManifest(std::string(plugin_id), {}, std::move(ids), 0);
}

namespace {

void RecordFetchError(const ManifestFetchEnv& env, std::string_view stage, const Error& err) {
  if (env.status) env.status->RecordPluginStatusError(env.plugin_id, env.instance_key, stage, err);
}

// Stores one fetched reference in the world, linked from the plugin host object.
Error StoreFetchedRef(const Context& ctx, const ManifestFetchEnv& env, const ManifestRef& ref) {
  const base::log::Logger le = manifest::Logger(&ref.GetMeta(), env.le);
  le.Debug("downloading and storing plugin manifest ref");
  auto ws = env.world_state(ctx);
  if (!ws) return ws.error();
  le.WithField("manifest-ref", ref.GetManifestRef().MarshalProtoText())
      .WithField("host-obj-key", env.conf.object_key)
      .Debug("registering fetched plugin manifest ref");
  const std::string key = manifest::NewManifestArtifactKey(&ref.GetManifestRef());
  if (Error err = mw::ExStoreManifestOp(ctx, **ws, env.peer_id, key, ref, {env.conf.object_key})) {
    return err;
  }
  le.Info("successfully fetched and stored manifest ref");
  return nullptr;
}

// Stores the valid references of one fetched value with at most FetchStoreConcurrency stores at
// a time; the first error once every store has ended (the stores that succeeded are not
// repeated by the world, which applies a store only when it changes something).
Error StoreFetchedValue(const Context& ctx, const ManifestFetchEnv& env,
                        util::promise::Promise<FetchManifestValuePtr>& promise) {
  auto [val, err] = promise.Await(ctx);
  if (err) return err;
  if (!val) return nullptr;
  std::vector<const ManifestRef*> refs;
  for (const auto& r : val->manifest_refs) {
    if (r && !manifest::Validate(r.get())) refs.push_back(r.get());
  }
  if (refs.empty()) return nullptr;

  struct Shared {
    std::atomic<size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
    Error first;
  };
  auto sh = std::make_shared<Shared>();
  auto work = [sh, &refs, &ctx, &env] {
    for (;;) {
      size_t i = sh->next.fetch_add(1);
      if (i >= refs.size() || ctx.IsDone()) break;
      Error e = StoreFetchedRef(ctx, env, *refs[i]);
      if (e) {
        std::lock_guard l(sh->mu);
        if (!sh->first) sh->first = e;
      }
    }
    std::lock_guard l(sh->mu);
    --sh->running;
    sh->cv.notify_all();
  };
  const size_t workers = std::min<size_t>(FetchStoreConcurrency(env.conf), refs.size());
  sh->running = workers;
  for (size_t w = 1; w < workers; ++w) base::task::Start(work);
  work();
  std::unique_lock l(sh->mu);
  // Every worker returns once the references or the context run out: this wait is bounded by
  // the stores themselves, which end with ctx.
  sh->cv.wait(l, [&] { return sh->running == 0; });
  if (ctx.IsDone() && !sh->first) return base::context::Canceled();
  return sh->first;
}

using PromisePtr = std::shared_ptr<util::promise::Promise<FetchManifestValuePtr>>;
using StorerSet = util::keyed::Keyed<uint32_t, PromisePtr>;

// The store-mode handler: one storer per value id.
class StoreModeHandler {
 public:
  StoreModeHandler(std::shared_ptr<const ManifestFetchEnv> env,
                   std::shared_ptr<AnnouncedManifestKeys> announced)
      : env_(std::move(env)), announced_(std::move(announced)) {
    std::shared_ptr<const ManifestFetchEnv> e = env_;
    storers_ = util::keyed::NewKeyed<uint32_t, PromisePtr>(
        [e](const uint32_t& value_id) {
          auto promise = std::make_shared<util::promise::Promise<FetchManifestValuePtr>>();
          util::keyed::Routine routine = [e, promise, value_id](const Context& ctx) -> Error {
            e->le.WithField("fetch-value-id", value_id).Debug("storing fetched manifest value");
            Error err = StoreFetchedValue(ctx, *e, *promise);
            RecordFetchError(*e, kStageStoreFetched, err);
            return err;
          };
          return std::pair<util::keyed::Routine, PromisePtr>(std::move(routine), promise);
        },
        util::keyed::WithRetry(&kStorerRetry()));
  }

  void SetContext(const Context& ctx) { storers_->SetContext(ctx, false); }
  void Stop() { storers_->ClearContext(); }

  void Added(uint32_t value_id, const FetchManifestValuePtr& val) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < val->manifest_refs.size(); ++i) {
      const ManifestRef* ref = val->manifest_refs[i].get();
      Error err = ref ? manifest::Validate(ref) : errors::New("cannot be empty");
      if (err) {
        env_->le.WithField("error", err.Message()).Warn("skipping invalid manifest ref");
        continue;
      }
      keys.push_back(manifest::NewManifestArtifactKey(&ref->GetManifestRef()));
    }
    if (keys.empty()) {
      announced_->Set(value_id, std::nullopt);
      return;
    }
    auto [promise, existed] = storers_->SetKey(value_id, true);
    (void)existed;
    promise->SetResult(val, nullptr);
    announced_->Set(value_id, std::move(keys));
  }

  void Removed(uint32_t value_id) {
    storers_->RemoveKey(value_id);
    announced_->Set(value_id, std::nullopt);
  }

  std::vector<uint32_t> StorerKeys() const { return storers_->GetKeys(); }

 private:
  // Exponential with the defaults: 800 ms first, times 1.8, at most 20 s.
  static const util::backoff::Backoff& kStorerRetry() {
    static const util::backoff::Backoff b;
    return b;
  }

  const std::shared_ptr<const ManifestFetchEnv> env_;
  const std::shared_ptr<AnnouncedManifestKeys> announced_;
  std::shared_ptr<StorerSet> storers_;
};

}  // namespace

DirectFetchHandler::DirectFetchHandler(std::shared_ptr<const ManifestFetchEnv> env,
                                       const PluginHostSetPtr& hosts)
    : env_(std::move(env)), hosts_(ToPluginPlatformIDsMap(hosts, env_->conf, env_->plugin_id)) {}

void DirectFetchHandler::ValueAdded(const Context& ctx, uint32_t value_id,
                                    const FetchManifestValue& v) {
  std::lock_guard l(mu_);
  std::vector<ManifestRef> list;
  for (const auto& r : v.manifest_refs) {
    const ManifestRef* ref = r.get();
    Error err = ref ? manifest::Validate(ref) : errors::New("cannot be empty");
    if (err) {
      env_->le.WithField("error", err.Message()).Warn("skipping invalid manifest ref");
      continue;
    }
    auto canon = mw::CanonicalizeManifestObjectRef(ctx, nullptr, &ref->GetManifestRef());
    if (!canon) {
      auto ws = env_->world_state ? env_->world_state(ctx)
                                  : Result<std::shared_ptr<db::world::WorldState>>(
                                        errors::Fail(errors::New("no world state")));
      if (!ws) {
        env_->le.WithField("error", ws.error().Message())
            .Warn("skipping fetched manifest ref without world state");
        continue;
      }
      std::shared_ptr<db::world::WorldState> state = *ws;
      db::world::AccessFunc access = [state](const Context& actx, const db::bucket::ObjectRef* oref,
                                             const db::world::AccessFn& fn) {
        return state->AccessWorldState(actx, oref, fn);
      };
      canon = mw::CanonicalizeManifestObjectRef(ctx, &access, &ref->GetManifestRef());
    }
    if (!canon) {
      env_->le.WithField("error", canon.error().Message())
          .Warn("skipping fetched manifest ref with unresolved transform config");
      continue;
    }
    ManifestRef kept;
    kept.meta = ref->GetMeta();
    kept.manifest_ref = *canon ? **canon : ref->GetManifestRef();
    list.push_back(std::move(kept));
  }
  refs_[value_id] = std::move(list);
  ReconcileLocked();
}

void DirectFetchHandler::ValueRemoved(uint32_t value_id) {
  std::lock_guard l(mu_);
  refs_.erase(value_id);
  ReconcileLocked();
}

void DirectFetchHandler::ReconcileLocked() {
  const ArgsPtr running = env_->execute_state ? env_->execute_state() : nullptr;
  std::vector<ManifestCandidate> cands;
  bool saw_incompatible = false;
  for (const auto& [id, list] : refs_) {
    for (const auto& ref : list) {
      if (!hosts_) continue;
      auto it = hosts_->find(ref.GetMeta().platform_id);
      if (it == hosts_->end()) continue;
      if (env_->incompatible && env_->incompatible(&ref.GetManifestRef())) {
        saw_incompatible = true;
        continue;
      }
      ManifestCandidate c;
      c.ref = ref;
      c.host = it->second;
      c.has_entry = true;
      cands.push_back(std::move(c));
    }
  }
  const std::string& dest = env_->conf.engine_id;
  if (const ManifestCandidate* best = ChooseFetchedCandidate(cands, running.get())) {
    ManifestSnapshot snap;
    snap.manifest_ref = best->ref.GetManifestRef();
    auto args = std::make_shared<ExecutePluginArgs>();
    args->snapshot = snap;
    args->host = best->host;
    args->serve_assets = !best->host;
    if (env_->set_execute_state) env_->set_execute_state(std::move(args));
    if (env_->set_download_state) env_->set_download_state(snap, dest);
    if (env_->clear_logged_not_found) env_->clear_logged_not_found();
    return;
  }
  const bool has_target =
      running || (env_->has_download_state && env_->has_download_state());
  if ((refs_.empty() || saw_incompatible) && has_target) {
    env_->le.Debug("preserving current plugin target without a compatible fetched manifest ref");
    return;
  }
  if (env_->set_execute_state) env_->set_execute_state(nullptr);
  if (env_->set_download_state) env_->set_download_state(std::nullopt, dest);
}

Error ExecFetchWorldManifest(const Context& ctx, std::shared_ptr<const ManifestFetchEnv> env,
                             std::shared_ptr<ManifestFetchState> state,
                             const PluginHostSetPtr& hosts) {
  if (!hosts) return nullptr;
  auto dir = NewPluginFetchManifest(env->conf, env->plugin_id, hosts);
  const bool store = !env->conf.disable_store_manifest;
  env->le.WithField("platform-ids", fmt::format("{}", fmt::join(dir->GetPlatformIds(), ",")))
      .WithField("store-manifests", store)
      .Debug("starting fetch plugin manifests");

  auto announced = std::make_shared<AnnouncedManifestKeys>();
  std::shared_ptr<StoreModeHandler> storers;
  std::shared_ptr<DirectFetchHandler> direct;
  bus::directive::ReferenceHandlerPtr handler;
  using Typed = bus::directive::TypedAttachedValue<FetchManifestValuePtr>;
  if (store) {
    storers = std::make_shared<StoreModeHandler>(env, announced);
    storers->SetContext(ctx);
    handler = bus::directive::NewTypedCallbackHandler<FetchManifestValuePtr>(
        [storers](const Typed& v) {
          if (auto p = v.GetValue(); p && *p) storers->Added(v.GetValueID(), *p);
        },
        [storers](const Typed& v) { storers->Removed(v.GetValueID()); }, nullptr, nullptr);
  } else {
    direct = std::make_shared<DirectFetchHandler>(env, hosts);
    handler = bus::directive::NewTypedCallbackHandler<FetchManifestValuePtr>(
        [direct, ctx](const Typed& v) {
          if (auto p = v.GetValue(); p && *p) direct->ValueAdded(ctx, v.GetValueID(), **p);
        },
        [direct](const Typed& v) { direct->ValueRemoved(v.GetValueID()); }, nullptr, nullptr);
  }

  auto added = env->bus->AddDirective(ctx, dir, handler);
  if (!added) {
    if (storers) storers->Stop();
    RecordFetchError(*env, kStageFetch, added.error());
    return added.error();
  }
  auto release_idle = added->instance->AddIdleCallback(
      [env, state, announced, store](bool is_idle, const std::vector<Error>& errs) {
        if (!is_idle) return;
        for (const Error& e : errs) RecordFetchError(*env, kStageFetch, e);
        if (store && !state->Settled()) {
          state->Announce(announced->Keys());
          if (env->restart_watch) env->restart_watch();
        }
      });
  (void)base::context::AfterFunc(
      ctx, [release_idle = std::move(release_idle), ref = added->reference, storers]() mutable {
        release_idle();
        ref->Release();
        if (storers) storers->Stop();
      });
  return nullptr;
}

}  // namespace kiln::plugin::host::scheduler
