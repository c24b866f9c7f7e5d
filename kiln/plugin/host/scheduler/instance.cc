#include "kiln/plugin/host/scheduler/instance.h"

#include "base/task/task.h"
#include "db/bucket/objectref.h"
#include "kiln/manifest/world/checkout.h"
#include "kiln/plugin/activation.h"
#include "kiln/plugin/host/server.h"
#include "kiln/plugin/host/scheduler/watch.h"
#include "net/hash/hash.h"

namespace kiln::plugin::host::scheduler {

namespace errors = base::errors;
using RegState = InitialCapabilityRegistrationState;

const Error ErrAdmittedPluginExited = errors::New("admitted plugin exited");
const Error ErrNoCompatibleHost = errors::New("installed plugin has no compatible host");

namespace {

bool IsStartupProtocolFailure(const Error& err) {
  return errors::As<StartupProtocolError>(err) != nullptr;
}

// Waits until ctx ends; its error.
Error WaitContextEnd(const Context& ctx) {
  util::ccontainer::CContainer<bool> never;
  auto got = never.WaitValue(ctx);
  return got ? base::context::Canceled() : got.error();
}

}  // namespace

std::string PluginReference::Text() const {
  std::string out = plugin_id;
  if (!instance_key.empty()) out += "/" + instance_key;
  if (!manifest_root.empty()) out += "@" + manifest_root;
  return out;
}

std::string ManifestRootText(const db::bucket::ObjectRef* ref) {
  if (!ref || !ref->root_ref || !ref->root_ref->hash) return {};
  return net::hash::MarshalString(ref->root_ref->hash.get());
}

// --- load state -------------------------------------------------------------------------------

LoadStateCell::LoadStateCell(std::shared_ptr<util::ccontainer::CContainer<RunningPluginPtr>> running,
                             PublishFn publish)
    : running_(running ? std::move(running)
                       : std::make_shared<util::ccontainer::CContainer<RunningPluginPtr>>()),
      publish_(std::move(publish)),
      ctr_(std::make_shared<util::ccontainer::CContainer<PluginLoadState>>()) {}

PluginLoadState LoadStateCell::Update(
    const std::function<PluginLoadState(const PluginLoadState&)>& mod) {
  return ctr_->SwapValue([&](const PluginLoadState& cur) {
    PluginLoadState next = mod(cur);
    running_->SetValue(next.GetRunningPlugin());
    if (publish_) publish_(next);
    return next;
  });
}

void LoadStateCell::BeginRegistration() {
  Update([](const PluginLoadState& cur) {
    return PluginLoadState({}, nullptr, RegState::kPending, nullptr,
                           cur.GetStartupBudgetExhausted());
  });
}

void LoadStateCell::UpdateRpcClient(std::shared_ptr<rpc::vrpc::Client> client) {
  Update([&](const PluginLoadState& cur) {
    RegState reg = cur.GetInitialCapabilityRegistrationState();
    if (!client && reg == RegState::kComplete) reg = RegState::kFailed;
    return PluginLoadState(cur.GetManifestRoot(), client ? NewRunningPlugin(client) : nullptr, reg,
                           nullptr, cur.GetStartupBudgetExhausted());
  });
}

void LoadStateCell::FinishRegistration(bool completed) {
  Update([&](const PluginLoadState& cur) {
    auto client = cur.GetRpcClient();
    return PluginLoadState(cur.GetManifestRoot(), client ? NewRunningPlugin(client) : nullptr,
                           completed ? RegState::kComplete : RegState::kFailed, nullptr,
                           cur.GetStartupBudgetExhausted());
  });
}

void LoadStateCell::FinishExecution(Error err) {
  Update([&](const PluginLoadState& cur) { return cur.WithStartupError(err); });
}

void LoadStateCell::SetManifestRoot(std::string root) {
  Update([&](const PluginLoadState& cur) { return cur.WithManifestRoot(root); });
}

// --- instance ---------------------------------------------------------------------------------

std::shared_ptr<PluginInstance> PluginInstance::New(std::shared_ptr<const InstanceEnv> env,
                                                    PluginReference ref) {
  return std::make_shared<PluginInstance>(std::move(env), std::move(ref));
}

namespace {

std::string InstanceKeyText(const PluginReference& ref) {
  if (ref.manifest_root.empty()) return ref.instance_key;
  return ref.instance_key + "/manifest/" + ref.manifest_root;
}

base::log::Logger InstanceLogger(const InstanceEnv& env, const PluginReference& ref) {
  auto le = env.le.WithField("plugin-id", ref.plugin_id);
  std::string key = InstanceKeyText(ref);
  return key.empty() ? le : le.WithField("instance-key", key);
}

}  // namespace

PluginInstance::PluginInstance(std::shared_ptr<const InstanceEnv> env, PluginReference ref)
    : env_(std::move(env)),
      ref_(std::move(ref)),
      key_text_(InstanceKeyText(ref_)),
      binding_key_(ref_.instance_key.empty() ? env_->conf.instance_key : ref_.instance_key),
      le_(InstanceLogger(*env_, ref_)),
      watch_(PluginHostSetEqual, le_, [&] {
        util::backoff::Backoff fetch = BuildFetchBackoff(env_->conf);
        return std::vector<util::routine::Option>{util::routine::WithBackoff(
            std::shared_ptr<util::backoff::BackOff>(util::backoff::Construct(&fetch)))};
      }()) {

  util::backoff::Backoff exec_conf = BuildExecBackoff(env_->conf);
  exec_backoff_ = std::make_shared<RestartBackoff>(util::backoff::Construct(&exec_conf));
  const auto& guarded_ids = env_->conf.update_guard_plugin_ids;
  bool guarded = std::find(guarded_ids.begin(), guarded_ids.end(), ref_.plugin_id) !=
                 guarded_ids.end();
  // The switch's runs use this object; the destructor stops and awaits them first.
  switch_ = std::make_unique<ExecuteStateSwitch>(
      guarded, [this](const Context& ctx, const ArgsPtr& a) { return ExecSelectedPlugin(ctx, a); },
      exec_backoff_, BuildFetchBackoff(env_->conf), [this] { return selections_.Selected(); });
  // Not owning: the switch outlives the cell's use of it.
  std::shared_ptr<util::ccontainer::CContainer<RunningPluginPtr>> running(
      std::shared_ptr<void>(), &switch_->RunningPluginCtr());
  state_ = std::make_unique<LoadStateCell>(
      std::move(running), [this](const PluginLoadState& st) { PublishInstanceState(st); });
}

PluginInstance::~PluginInstance() {
  // Stops the routines and waits for their runs, which use every other member.
  StopWatch();
  switch_->StopAndWait();
}

void PluginInstance::StopWatch() { StopStateRoutineAndWait(watch_); }

Error PluginInstance::FollowHostSets(const Context& ctx) {
  if (!env_->hosts) return WaitContextEnd(ctx);
  PluginHostSetPtr last;
  for (;;) {
    auto next = env_->hosts->WaitValueChange(ctx, last);
    if (!next) return next.error();
    last = *next;
    watch_.SetState(last);
  }
}

std::chrono::steady_clock::time_point PluginInstance::Now() const {
  return env_->now ? env_->now() : std::chrono::steady_clock::now();
}

std::shared_ptr<util::ccontainer::Watchable<PluginLoadState>>
PluginInstance::GetPluginLoadStateCtr() const {
  return state_->Ctr();
}

std::shared_ptr<util::ccontainer::Watchable<RunningPluginPtr>>
PluginInstance::GetRunningPluginCtr() const {
  return std::shared_ptr<util::ccontainer::Watchable<RunningPluginPtr>>(
      std::const_pointer_cast<PluginInstance>(shared_from_this()), &switch_->RunningPluginCtr());
}

bool PluginInstance::SetExecutePluginState(ArgsPtr args) {
  return switch_->SetExecutePluginState(std::move(args));
}

bool PluginInstance::IncompatibleManifest(const db::bucket::ObjectRef* ref) const {
  std::string text = ManifestRootText(ref);
  std::lock_guard l(incompatible_mu_);
  return !text.empty() && incompatible_.contains(text);
}

std::function<void()> PluginInstance::AddAssetsDemand(std::function<void()> reselect) {
  if (assets_demand_.fetch_add(1) == 0 && reselect) reselect();
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [self = weak_from_this(), once, reselect] {
    if (once->exchange(true)) return;
    auto inst = self.lock();
    if (!inst) return;
    if (inst->assets_demand_.fetch_sub(1) == 1 && reselect) reselect();
  };
}

std::pair<db::unixfs::FSHandlePtr, db::unixfs::FSHandlePtr> PluginInstance::ActiveTrees() const {
  std::shared_ptr<PluginExecution> ex;
  {
    std::lock_guard l(switch_->PluginUpdateMutex());
    ex = active_;
  }
  if (!ex) return {};
  return ex->Trees();
}

void PluginInstance::PublishInstanceState(const PluginLoadState& st) {
  std::lock_guard l(status_mu_);
  if (!status_live_) return;
  if (st.GetRunningPlugin()) {
    le_.Debug("plugin rpc client and initial capabilities are ready");
    env_->status->UpdatePluginStatus(ref_.plugin_id, key_text_, PluginState_RUNNING, {},
                                     std::nullopt, false, true);
  } else {
    le_.Debug("plugin is awaiting initial capability registration");
    env_->status->SetPluginStatus(ref_.plugin_id, key_text_, PluginState_REQUESTED);
  }
}

void PluginInstance::MirrorExecutionState(const PluginExecution* ex, const PluginLoadState& st) {
  std::lock_guard l(switch_->PluginUpdateMutex());
  if (active_.get() != ex) return;
  state_->Update([&](const PluginLoadState&) { return st; });
}

Error PluginInstance::Execute(const Context& ctx) {
  {
    std::lock_guard l(status_mu_);
    status_live_ = true;
    env_->status->SetPluginStatus(ref_.plugin_id, key_text_, PluginState_REQUESTED);
  }
  {
    std::lock_guard l(switch_->PluginUpdateMutex());
    executions_closed_ = false;
    executions_ctx_ = ctx;
  }
  switch_->SetContext(ctx);
  const bool pinned = !ref_.manifest_root.empty();
  if (env_->world &&
      (pinned || !(env_->conf.watch_fetch_manifest && env_->conf.disable_store_manifest))) {
    watch_.SetStateRoutine([this](const Context& c, const PluginHostSetPtr& hosts) {
      return WatchWorldManifests(c, *this, *env_->world, hosts);
    });
    watch_.SetContext(ctx, true);
  }
  Error err = FollowHostSets(ctx);
  // The routines have returned before the executions close: none starts one afterwards.
  StopWatch();
  switch_->StopAndWait();
  CloseExecutions();
  {
    std::lock_guard l(switch_->PluginUpdateMutex());
    executions_ctx_.reset();
  }
  {
    std::unique_lock l(live_mu_);
    live_done_.wait(l, [this] { return live_ == 0; });
  }
  std::lock_guard l(status_mu_);
  status_live_ = false;
  env_->status->UpdatePluginStatus(ref_.plugin_id, key_text_, PluginState_UNKNOWN, {},
                                   std::nullopt, false, false);
  return err;
}

bool PluginInstance::StaleArgs(const ExecutePluginArgs& args) const {
  auto selected = selections_.Selected();
  return selected && args.installation != selected;
}

Error PluginInstance::ExecSelectedPlugin(const Context& ctx, const ArgsPtr& args) {
  if (!args) return nullptr;
  std::vector<const ExecutePluginArgs*> cands{args.get()};
  for (const auto& f : args->fallbacks) cands.push_back(&f);
  Error last;
  for (size_t i = 0; i < cands.size(); ++i) {
    if (i > 0 && (!last || ctx.Err() || switch_->RunningPluginCtr().GetValue())) break;
    last = ExecSelectedCandidate(ctx, args, *cands[i], i > 0);
    if (IsStartupProtocolFailure(last) && cands[i]->snapshot) {
      std::string text = ManifestRootText(cands[i]->snapshot->manifest_ref.get());
      std::lock_guard l(incompatible_mu_);
      if (!text.empty()) incompatible_.insert(text);
    }
  }
  if (!IsStartupProtocolFailure(last)) return last;
  // Not retried until the manifest changes: the selection skips an incompatible manifest.
  if (!switch_->RunningPluginCtr().GetValue()) state_->FinishExecution(last);
  return nullptr;
}

Error PluginInstance::ExecSelectedCandidate(const Context& ctx, const ArgsPtr& holder,
                                            const ExecutePluginArgs& args, bool fallback) {
  if (StaleArgs(args)) return base::context::Canceled();
  if (!args.snapshot) {
    ClearExecution(nullptr);
    return nullptr;
  }
  auto record = [&](Error err) {
    if (err && !ctx.Err()) {
      env_->status->RecordPluginStatusError(ref_.plugin_id, key_text_, kStagePrepare, err);
    }
    return err;
  };
  if (args.serve_assets) return record(ServeAssets(ctx, holder, args));
  if (!args.host) {
    env_->status->RecordPluginStatusError(ref_.plugin_id, key_text_, kStagePrepare,
                                          ErrNoCompatibleHost);
    return nullptr;
  }

  // A running plugin that answers the activation check keeps serving until its successor is
  // ready and activated; otherwise it stops before the successor starts.
  bool handoff = false;
  if (RunningPluginPtr running = switch_->RunningPluginCtr().GetValue();
      running && ref_.manifest_root.empty()) {
    auto mode = CheckActivation(ctx, *running);
    if (!mode) return record(mode.error());
    handoff = *mode == StartMode::kHandover;
  }
  if (!handoff) ClearExecution(nullptr);

  auto ex = StartExecution(holder, args, handoff);
  bool admitted = false;
  struct StopUnadmitted {
    const std::shared_ptr<PluginExecution>& ex;
    const bool& admitted;
    ~StopUnadmitted() {
      if (!admitted) ex->Stop();
    }
  } stop_unadmitted{ex, admitted};

  if (!handoff) {
    if (!AdmitExecution(ex, args)) return base::context::Canceled();
    admitted = true;
  }
  auto started = ex->State().Ctr()->WaitValueWithValidator(
      ctx, [](const PluginLoadState& st) -> std::pair<bool, Error> {
        auto reg = st.GetInitialCapabilityRegistrationState();
        return {reg == RegState::kFailed || (reg == RegState::kComplete && st.GetRunningPlugin()),
                nullptr};
      });
  if (!started) {
    if (admitted && !ctx.Err()) ClearExecution(ex.get());
    return record(started.error());
  }
  if (started->GetInitialCapabilityRegistrationState() == RegState::kFailed) {
    Error err = started->GetStartupError() ? started->GetStartupError() : ErrExitedBeforeStartup;
    if (admitted && !ctx.Err()) ClearExecution(ex.get());
    return record(err);
  }
  if (handoff) {
    if (StaleArgs(args)) return base::context::Canceled();
    if (Error err = ActivatePlugin(ctx, *started->GetRunningPlugin())) return record(err);
    if (!AdmitExecution(ex, args)) return base::context::Canceled();
    admitted = true;
  }
  if (!fallback) env_->status->ClearPluginStatusErrorStage(ref_.plugin_id, key_text_, "");
  if (env_->rollback && args.snapshot->manifest && args.snapshot->manifest->meta) {
    env_->rollback->NoteRun(*args.snapshot->manifest->meta);
  }

  auto since = Now();
  auto ended = ex->State().Ctr()->WaitValueWithValidator(
      ctx, [](const PluginLoadState& st) -> std::pair<bool, Error> {
        return {st.GetInitialCapabilityRegistrationState() == RegState::kFailed, nullptr};
      });
  // The context ending leaves the execution admitted: a following candidate replaces it, or
  // closing the executions stops it.
  if (!ended) return ended.error();
  ClearExecution(ex.get());
  exec_backoff_->OnAdmittedRunEnded(Now() - since);
  return record(ErrAdmittedPluginExited);
}

Error PluginInstance::ServeAssets(const Context& ctx, const ArgsPtr& holder,
                                  const ExecutePluginArgs& args) {
  ClearExecution(nullptr);
  auto ex = StartExecution(holder, args, false);
  if (!AdmitExecution(ex, args)) {
    ex->Stop();
    return base::context::Canceled();
  }
  WaitContextEnd(ctx);
  ClearExecution(ex.get());
  return base::context::Canceled();
}

std::shared_ptr<PluginExecution> PluginInstance::StartExecution(const ArgsPtr& holder,
                                                                const ExecutePluginArgs& args,
                                                                bool prepared) {
  std::string key = key_text_ + "/generation/" +
                    ManifestRootText(args.snapshot ? args.snapshot->manifest_ref.get() : nullptr);
  auto ex = std::make_shared<PluginExecution>(weak_from_this(), env_, ref_, std::move(key),
                                              binding_key_, holder, &args, prepared);
  std::optional<Context> ctx;
  {
    std::lock_guard l(switch_->PluginUpdateMutex());
    if (!executions_closed_) ctx = executions_ctx_;
  }
  if (!ctx) return ex;  // never started: its waits end with their contexts
  {
    std::lock_guard l(live_mu_);
    ++live_;
  }
  ex->Start(*ctx, [this] {
    std::lock_guard l(live_mu_);
    if (--live_ == 0) live_done_.notify_all();
  });
  return ex;
}

bool PluginInstance::AdmitExecution(const std::shared_ptr<PluginExecution>& ex,
                                    const ExecutePluginArgs& args) {
  std::shared_ptr<PluginExecution> replaced;
  bool admitted = false;
  // Inside the execution's own update, so that none of its changes falls between the admission
  // and the first copy into this instance.
  ex->State().Ctr()->SwapValue([&](const PluginLoadState& cur) {
    std::lock_guard l(switch_->PluginUpdateMutex());
    if (executions_closed_ || StaleArgs(args)) return cur;
    replaced = std::exchange(active_, ex);
    admitted = true;
    state_->Update([&](const PluginLoadState&) { return cur; });
    return cur;
  });
  if (replaced && replaced != ex) replaced->Stop();
  return admitted;
}

void PluginInstance::ClearExecution(const PluginExecution* ex) {
  std::shared_ptr<PluginExecution> released;
  {
    std::lock_guard l(switch_->PluginUpdateMutex());
    if (!active_ || (ex && active_.get() != ex)) return;
    released = std::move(active_);
    active_.reset();
    state_->BeginRegistration();
  }
  released->Stop();
}

void PluginInstance::CloseExecutions() {
  {
    std::lock_guard l(switch_->PluginUpdateMutex());
    executions_closed_ = true;
  }
  ClearExecution(nullptr);
}

// --- execution --------------------------------------------------------------------------------

PluginExecution::PluginExecution(std::weak_ptr<PluginInstance> parent,
                                 std::shared_ptr<const InstanceEnv> env, PluginReference ref,
                                 std::string key_text, std::string binding_key, ArgsPtr holder,
                                 const ExecutePluginArgs* args, bool prepared)
    : parent_(std::move(parent)),
      env_(std::move(env)),
      ref_(std::move(ref)),
      key_text_(std::move(key_text)),
      binding_key_(std::move(binding_key)),
      holder_(std::move(holder)),
      args_(args),
      prepared_(prepared),
      le_(env_->le.WithField("plugin-id", ref_.plugin_id).WithField("instance-key", key_text_)) {
  state_ = std::make_unique<LoadStateCell>(nullptr, [this](const PluginLoadState& st) {
    if (auto p = parent_.lock()) p->MirrorExecutionState(this, st);
  });
}

std::pair<db::unixfs::FSHandlePtr, db::unixfs::FSHandlePtr> PluginExecution::Trees() const {
  std::lock_guard l(mu_);
  return {dist_, assets_};
}

void PluginExecution::Start(const Context& ctx, std::function<void()> done) {
  auto [run_ctx, cancel] = base::context::WithCancel(ctx);
  {
    std::lock_guard l(mu_);
    cancel_ = std::move(cancel);
    if (stopped_) cancel_();
  }
  base::task::Start([self = shared_from_this(), run_ctx = run_ctx, done = std::move(done)] {
    self->Run(run_ctx);
    done();
  });
}

void PluginExecution::Stop() {
  std::lock_guard l(mu_);
  stopped_ = true;
  cancel_();
}

Error PluginExecution::Run(const Context& ctx) {
  const ExecutePluginArgs* a = args_;
  if (!a || !a->snapshot || !a->snapshot->manifest_ref || (!a->host && !a->serve_assets)) {
    return nullptr;
  }
  const db::bucket::ObjectRef& obj = *a->snapshot->manifest_ref;
  // With an accounting for this manifest, the blocks the run reads on demand are counted.
  Context access_ctx = ctx;
  std::optional<ManifestDemandObservation> demand;
  if (auto parent = parent_.lock()) {
    if (AccountingPtr rec = parent->Copies().ForExecution(&*a->snapshot)) {
      auto [counted, counter] = db::block::WithReadCounter(ctx);
      access_ctx = counted;
      demand.emplace(rec, counter);
      demand->Register();
    }
  }
  le_.Infof("starting plugin with manifest: {}", db::bucket::MarshalB58(&obj));
  Error result = manifest::world::AccessManifest(
      access_ctx, le_, env_->access, &obj,
      [&](const Context& c, db::bucket::lookup::Cursor&, db::block::Cursor&,
          const manifest::Manifest* m, const db::unixfs::FSHandlePtr& dist,
          const db::unixfs::FSHandlePtr& assets) -> Error {
        return Serve(c, m, dist, assets);
      });
  if (demand) demand->Finish();
  state_->FinishExecution(result);
  return result;
}

Error PluginExecution::Serve(const Context& ctx, const manifest::Manifest* m,
                             const db::unixfs::FSHandlePtr& dist,
                             const db::unixfs::FSHandlePtr& assets) {
  const ExecutePluginArgs& a = *args_;
  const db::bucket::ObjectRef& obj = *a.snapshot->manifest_ref;
  if (ref_.manifest_root.empty() && env_->store_manifest &&
      (env_->conf.disable_store_manifest || a.installation)) {
    manifest::ManifestRef mref;
    if (m && m->meta) mref.meta = *m->meta;
    mref.manifest_ref = obj;
    Error err = env_->store_manifest(ctx, mref);
    if (err && !errors::Is(err, db::world::ErrReadOnly())) return err;
  }
  state_->BeginRegistration();
  {
    std::lock_guard l(mu_);
    dist_ = dist;
    assets_ = assets;
  }
  struct BlockTrees {
    PluginExecution* ex;
    ~BlockTrees() {
      std::lock_guard l(ex->mu_);
      ex->dist_.reset();
      ex->assets_.reset();
    }
  } block_trees{this};

  const std::string root = ManifestRootText(&obj);
  state_->SetManifestRoot(root);
  if (a.serve_assets) return WaitContextEnd(ctx);

  std::vector<std::function<void()>> deps;
  struct ReleaseDeps {
    std::vector<std::function<void()>>& deps;
    ~ReleaseDeps() {
      for (auto& r : deps) r();
    }
  } release_deps{deps};
  if (m && env_->load_dependency) {
    for (const auto& dep : m->deps) {
      auto rel = env_->load_dependency(ctx, dep);
      if (!rel) return rel.error();
      if (*rel) deps.push_back(std::move(*rel));
    }
  }

  // The plugin's word on its registration counts once, and only while the run lasts.
  auto registered = std::make_shared<std::atomic<bool>>(false);
  auto self = shared_from_this();
  ExecuteRequest req;
  req.plugin_id = ref_.plugin_id;
  req.instance_key = binding_key_;
  req.execution_key = key_text_;
  req.manifest_root = root;
  req.entrypoint = m ? m->entrypoint : std::string();
  req.dist = dist;
  req.assets = assets;
  // Weak: a host that keeps the request keeps no execution alive.
  std::weak_ptr<PluginExecution> weak = self;
  req.rpc_init = [weak](const std::shared_ptr<rpc::vrpc::Client>& client) -> Error {
    if (auto ex = weak.lock()) ex->state_->UpdateRpcClient(client);
    return nullptr;
  };
  req.finish_registration = [weak, registered](bool completed) {
    if (registered->exchange(true)) return;
    if (auto ex = weak.lock()) ex->state_->FinishRegistration(completed);
  };
  Error err = a.host->ExecutePlugin(ctx, req);
  // A late word from the host changes nothing now; the end of the run ends the registration
  // together with its error (Run), so that waiters see why it ended.
  registered->store(true);
  if (Error done = ctx.Err()) return done;
  if (err) le_.WithField("error", err.Message()).Error("plugin execution errored");
  return err;
}

}  // namespace kiln::plugin::host::scheduler
