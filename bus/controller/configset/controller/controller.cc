#include "bus/controller/configset/controller/controller.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/task/task.h"
#include "base/wait/wait.h"
#include "bus/bus/watch.h"
#include "bus/controller/loader/loader.h"
#include "bus/controller/resolver/resolver.h"

namespace bus::controller::configset::controller {

namespace {

using ::bus::controller::loader::ExecControllerValue;

const ::bus::controller::Version& ConfigsetVersion() {
  static const auto* v =
      new ::bus::controller::Version(::bus::controller::MustParseVersion("0.0.1"));
  return *v;
}

class StateImpl final : public State {
 public:
  StateImpl(std::string id, Error err, ControllerConfigPtr conf,
            ::bus::controller::ControllerPtr ctrl)
      : id_(std::move(id)), err_(std::move(err)), conf_(std::move(conf)), ctrl_(std::move(ctrl)) {}
  ::bus::controller::ControllerPtr GetController() const override { return ctrl_; }
  ControllerConfigPtr GetControllerConfig() const override { return conf_; }
  Error GetError() const override { return err_; }
  std::string GetId() const override { return id_; }

  // The same key and the very same error, configuration and controller.
  bool Equals(const StateImpl& o) const {
    return id_ == o.id_ && err_ == o.err_ && conf_ == o.conf_ && ctrl_ == o.ctrl_;
  }

 private:
  const std::string id_;
  const Error err_;
  const ControllerConfigPtr conf_;
  const ::bus::controller::ControllerPtr ctrl_;
};

using StateImplPtr = std::shared_ptr<const StateImpl>;

StateImplPtr MakeState(std::string id, Error err, ControllerConfigPtr conf,
                       ::bus::controller::ControllerPtr ctrl) {
  return std::make_shared<const StateImpl>(std::move(id), std::move(err), std::move(conf),
                                           std::move(ctrl));
}

}  // namespace

class RunningControllerRef final : public Reference,
                                   public std::enable_shared_from_this<RunningControllerRef> {
 public:
  RunningControllerRef(std::string key, std::shared_ptr<RunningController> rc)
      : id_(std::move(key)), rc_(std::move(rc)) {}

  void AddStateCallback(std::function<void(const StatePtr&)> cb) override;
  std::string GetConfigKey() const override { return id_; }
  StatePtr GetState() const override;
  void Release() override;

  // Binds the reference and tells every callback; false when it was bound to rc already.
  bool SetRunningController(const std::shared_ptr<RunningController>& rc, const StatePtr& state);
  void PushState(const StatePtr& state);
  void SetReleaseCallback(std::function<void()> fn) { rel_internal_ = std::move(fn); }

 private:
  const std::string id_;
  std::function<void()> rel_internal_;
  mutable std::mutex mtx_;
  std::vector<std::function<void(const StatePtr&)>> cbs_;
  std::shared_ptr<RunningController> rc_;
  bool released_ = false;
};

class RunningController final : public std::enable_shared_from_this<RunningController> {
 public:
  RunningController(std::weak_ptr<Controller> c, base::log::Logger le, std::string key,
                    ControllerConfigPtr conf)
      : c_(std::move(c)),
        le_(le.WithField("config-key", key)),
        key_(key),
        conf_(std::move(conf)),
        state_(MakeState(key, nullptr, nullptr, nullptr)) {}

  // Takes conf when its revision is strictly higher; signals a restart.
  bool ApplyConfig(const ControllerConfigPtr& conf) {
    std::lock_guard lk(mtx_);
    if (conf_ && conf && conf_->GetRev() >= conf->GetRev()) return false;
    if (!conf) return false;
    conf_ = conf;
    restart_.TrySend(true);
    return true;
  }

  void AddReference(std::shared_ptr<RunningControllerRef> ref) {
    std::lock_guard lk(mtx_);
    refs_.push_back(std::move(ref));
  }

  void ApplyReference(const std::shared_ptr<RunningControllerRef>& ref) {
    StateImplPtr state;
    {
      std::lock_guard lk(mtx_);
      if (std::find(refs_.begin(), refs_.end(), ref) != refs_.end()) return;
      state = state_;
    }
    if (ref->SetRunningController(shared_from_this(), state)) {
      std::lock_guard lk(mtx_);
      refs_.push_back(ref);
    }
  }

  void DelReference(const RunningControllerRef* ref) {
    bool empty = false;
    {
      std::lock_guard lk(mtx_);
      auto it =
          std::find_if(refs_.begin(), refs_.end(), [ref](const auto& r) { return r.get() == ref; });
      if (it == refs_.end()) return;
      *it = refs_.back();
      refs_.pop_back();
      empty = refs_.empty();
    }
    if (empty) {
      if (auto c = c_.lock()) c->Wake();
    }
  }

  bool HasReferences() {
    std::lock_guard lk(mtx_);
    return !refs_.empty();
  }

  StatePtr GetState() {
    std::lock_guard lk(mtx_);
    return state_;
  }

  Error Execute(const Context& ctx);

 private:
  // With mtx_ held.
  void PushStateLocked(StateImplPtr state) {
    state_ = state;
    if (prev_emitted_ && prev_emitted_->Equals(*state)) return;
    prev_emitted_ = state;
    for (const auto& ref : refs_) ref->PushState(state);
  }
  void ResetState(const Error& err, const ControllerConfigPtr& conf) {
    std::lock_guard lk(mtx_);
    PushStateLocked(MakeState(key_, err, conf, nullptr));
  }
  ControllerConfigPtr Conf() {
    std::lock_guard lk(mtx_);
    return conf_;
  }

  const std::weak_ptr<Controller> c_;
  const base::log::Logger le_;
  const std::string key_;
  const base::chan::Chan<bool> restart_ = base::chan::Chan<bool>::Make(1);
  std::mutex mtx_;
  ControllerConfigPtr conf_;
  StateImplPtr state_;
  std::vector<std::shared_ptr<RunningControllerRef>> refs_;
  StateImplPtr prev_emitted_;
};

// ---- references ----

void RunningControllerRef::AddStateCallback(std::function<void(const StatePtr&)> cb) {
  if (!cb) return;
  {
    std::lock_guard lk(mtx_);
    cbs_.push_back(cb);
  }
  cb(GetState());
}

StatePtr RunningControllerRef::GetState() const {
  std::shared_ptr<RunningController> rc;
  {
    std::lock_guard lk(mtx_);
    rc = rc_;
  }
  if (rc) return rc->GetState();
  return MakeState(id_, nullptr, nullptr, nullptr);
}

bool RunningControllerRef::SetRunningController(const std::shared_ptr<RunningController>& rc,
                                                const StatePtr& state) {
  std::lock_guard lk(mtx_);
  if (rc_ == rc) return false;
  rc_ = rc;
  for (const auto& cb : cbs_) cb(state);
  return true;
}

void RunningControllerRef::PushState(const StatePtr& state) {
  std::lock_guard lk(mtx_);
  for (const auto& cb : cbs_) cb(state);
}

void RunningControllerRef::Release() {
  std::shared_ptr<RunningController> rc;
  std::function<void()> rel;
  {
    std::lock_guard lk(mtx_);
    if (released_) return;
    released_ = true;
    rc = rc_;
    rel = rel_internal_;
  }
  if (rc) rc->DelReference(this);
  if (rel) rel();
}

// ---- running a key ----

Error RunningController::Execute(const Context& ctx) {
  ControllerConfigPtr conf = Conf();
  for (;;) {
    if (ctx.IsDone()) return ctx.Err();
    le_.Debug("executing controller");
    auto dir = ::bus::controller::resolver::NewLoadControllerWithConfig(conf ? conf->GetConfig()
                                                                             : nullptr);
    if (Error err = dir->Validate()) {
      le_.WithError(err).Warn("controller config is invalid");
      ResetState(err, conf);
      std::optional<bool> sig;
      if (base::wait::Select({restart_.OnRecv(sig), ctx.OnDone()}) == 1) return ctx.Err();
      le_.Info("restarting with new config");
      conf = Conf();
      continue;
    }
    ResetState(nullptr, conf);

    base::chan::Chan<directive::TypedAttachedValue<ExecControllerValue>> values;
    directive::ReferencePtr ref;
    directive::ReleaseFn rel_dispose;
    base::wait::WaitCh disposed;  // null: never closes
    auto c = c_.lock();
    bus::BusPtr b = c ? c->Bus() : nullptr;
    Result<bus::WatchCh<ExecControllerValue>> w =
        b ? bus::ExecOneOffWatchCh<ExecControllerValue>(ctx, *b, dir)
          : Result<bus::WatchCh<ExecControllerValue>>(base::errors::Fail(bus::ErrBusClosed()));
    c.reset();
    if (!w) {
      if (w.error() == base::context::Canceled()) return w.error();
      ResetState(base::errors::Wrap(w.error(), "exec controller"), conf);
    } else {
      values = w->ch;
      ref = w->reference;
      disposed = base::wait::WaitCh::Make();
      rel_dispose = w->instance->AddDisposeCallback([disposed] { disposed.Close(); });
    }

    for (bool waiting = true; waiting;) {
      std::optional<directive::TypedAttachedValue<ExecControllerValue>> got;
      std::optional<bool> sig;
      switch (base::wait::Select(
          {values.OnRecv(got), disposed.OnClosed(), restart_.OnRecv(sig), ctx.OnDone()})) {
        case 0:
          if (!got) {
            waiting = false;
          } else if (*got) {
            const auto& v = got->GetValue();
            std::lock_guard lk(mtx_);
            Error err = v->GetError();
            if (err && err != state_->GetError()) le_.WithError(err).Warn("controller error");
            PushStateLocked(MakeState(key_, err, conf, v->GetController()));
          } else {
            ResetState(nullptr, conf);
          }
          break;
        case 2:
          le_.Info("restarting with new config");
          waiting = false;
          break;
        default:
          waiting = false;
      }
    }
    if (ref) ref->Release();
    if (rel_dispose) rel_dispose();

    std::lock_guard lk(mtx_);
    ControllerConfigPtr next = conf_;
    if (state_->GetController() || state_->GetControllerConfig() != next) {
      PushStateLocked(MakeState(key_, state_->GetError(), next, nullptr));
    }
    conf = next;
  }
}

// ---- resolvers ----

namespace {

// The references a resolver holds, shared with their state callbacks.
struct ResolverRefs {
  std::mutex mtx;
  std::map<ReferencePtr, uint32_t> refs;  // reference to the id of its value, 0 for none
};

class ConfigSetResolver final : public directive::Resolver {
 public:
  using PushFn =
      std::function<Result<ReferencePtr>(const std::string& key, const ControllerConfigPtr& conf)>;
  ConfigSetResolver(Context hctx, base::log::Logger le, std::vector<std::string> keys,
                    std::vector<ControllerConfigPtr> confs, PushFn push, const char* warning)
      : hctx_(std::move(hctx)),
        le_(std::move(le)),
        keys_(std::move(keys)),
        confs_(std::move(confs)),
        push_(std::move(push)),
        warning_(warning),
        refs_(std::make_shared<ResolverRefs>()) {
    // Once the instance's context ends, every key loses this instance's references.
    base::context::AfterFunc(hctx_, [refs = refs_] {
      std::map<ReferencePtr, uint32_t> old;
      {
        std::lock_guard lk(refs->mtx);
        old.swap(refs->refs);
      }
      for (const auto& [ref, id] : old) ref->Release();
    });
  }

  Error Resolve(const Context&, const directive::ResolverHandlerPtr& h) override {
    std::vector<std::string> held;
    {
      std::lock_guard lk(refs_->mtx);
      for (const auto& [ref, id] : refs_->refs) held.push_back(ref->GetConfigKey());
    }
    for (size_t i = 0; i < keys_.size(); ++i) {
      const std::string& key = keys_[i];
      if (key.empty() || std::find(held.begin(), held.end(), key) != held.end()) continue;
      auto pushed = push_(key, confs_[i]);
      if (!pushed) {
        if (pushed.error() == base::context::Canceled()) return pushed.error();
        le_.WithError(pushed.error()).Warn(warning_);
        continue;
      }
      ReferencePtr ref = *pushed;
      {
        std::lock_guard lk(refs_->mtx);
        if (hctx_.IsDone()) {
          ref->Release();
          return hctx_.Err();
        }
        refs_->refs[ref] = 0;
      }
      ref->AddStateCallback(
          [refs = refs_, weak_ref = std::weak_ptr<Reference>(ref), h](const StatePtr& state) {
            auto r = weak_ref.lock();
            if (!r) return;
            std::lock_guard lk(refs->mtx);
            auto it = refs->refs.find(r);
            if (it == refs->refs.end()) return;
            if (it->second != 0) h->RemoveValue(it->second);
            auto [id, accepted] = h->AddValue(directive::MakeValue(state));
            it->second = accepted ? id : 0;
          });
    }
    return nullptr;
  }

 private:
  const Context hctx_;
  const base::log::Logger le_;
  const std::vector<std::string> keys_;
  const std::vector<ControllerConfigPtr> confs_;
  const PushFn push_;
  const char* const warning_;
  const std::shared_ptr<ResolverRefs> refs_;
};

}  // namespace

// ---- controller ----

Controller::Controller(base::log::Logger le, bus::BusPtr b) : le_(std::move(le)), bus_(b) {}

std::shared_ptr<Controller> NewController(base::log::Logger le, bus::BusPtr b) {
  return std::make_shared<Controller>(std::move(le), std::move(b));
}

::bus::controller::Info Controller::GetControllerInfo() const {
  return ::bus::controller::NewInfo(kConfigID, ConfigsetVersion(), "configset controller");
}

Result<ReferencePtr> Controller::PushControllerConfig(const Context&, const std::string& key,
                                                      const ControllerConfigPtr& conf) {
  std::lock_guard lk(mtx_);
  std::shared_ptr<RunningController> rc;
  auto it = controllers_.find(key);
  if (it != controllers_.end()) {
    rc = it->second;
    if (rc->ApplyConfig(conf)) Wake();
  } else {
    rc = std::make_shared<RunningController>(weak_from_this(), le_, key, conf);
    controllers_[key] = rc;
    Wake();
    for (const auto& [id, ref] : persistent_refs_) {
      if (ref->GetConfigKey() == key) rc->ApplyReference(ref);
    }
  }
  auto ref = std::make_shared<RunningControllerRef>(key, rc);
  rc->AddReference(ref);
  return ReferencePtr(ref);
}

Result<ReferencePtr> Controller::AddConfigSetReference(const Context&, const std::string& key) {
  std::lock_guard lk(mtx_);
  const uint32_t id = persistent_ref_counter_++;
  auto ref = std::make_shared<RunningControllerRef>(key, nullptr);
  std::weak_ptr<Controller> weak_c = weak_from_this();
  ref->SetReleaseCallback([weak_c, id] {
    if (auto c = weak_c.lock()) {
      std::lock_guard lk(c->mtx_);
      c->persistent_refs_.erase(id);
    }
  });
  persistent_refs_[id] = ref;
  auto it = controllers_.find(key);
  if (it != controllers_.end()) it->second->ApplyReference(ref);
  return ReferencePtr(ref);
}

Error Controller::Execute(const Context& ctx) {
  std::map<std::string, base::context::CancelFunc> running;
  for (;;) {
    std::optional<bool> sig;
    if (base::wait::Select({wake_.OnRecv(sig), ctx.OnDone()}) == 1) break;
    std::lock_guard lk(mtx_);
    for (auto it = running.begin(); it != running.end();) {
      auto cit = controllers_.find(it->first);
      bool stop = cit == controllers_.end();
      if (!stop && !cit->second->HasReferences()) {
        controllers_.erase(cit);
        stop = true;
      }
      if (stop) {
        it->second();
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    for (auto cit = controllers_.begin(); cit != controllers_.end();) {
      const std::string& key = cit->first;
      if (running.contains(key)) {
        ++cit;
        continue;
      }
      // A key whose last reference went before it ever started is dropped, not started.
      if (!cit->second->HasReferences()) {
        cit = controllers_.erase(cit);
        continue;
      }
      auto [kctx, cancel] = base::context::WithCancel(ctx);
      Context run_ctx = directive::WithConfigKey(kctx, key);
      running[key] = cancel;
      base::task::Start([rc = cit->second, run_ctx] { rc->Execute(run_ctx); });
      ++cit;
    }
  }
  std::lock_guard lk(mtx_);
  for (const auto& [key, rc] : controllers_) {
    auto it = running.find(key);
    if (it != running.end()) it->second();
  }
  controllers_.clear();
  return nullptr;
}

Result<std::vector<directive::ResolverPtr>> Controller::HandleDirective(
    const Context& ctx, const directive::InstancePtr& inst) {
  const auto& d = inst->GetDirective();
  std::weak_ptr<Controller> weak_c = weak_from_this();
  if (auto apply = std::dynamic_pointer_cast<const ApplyConfigSet>(d)) {
    std::vector<std::string> keys;
    std::vector<ControllerConfigPtr> confs;
    if (auto set = apply->GetApplyConfigSet()) {
      for (const auto& [key, cc] : *set) {
        // An entry without a configuration has nothing to run.
        if (!cc) continue;
        keys.push_back(key);
        confs.push_back(cc);
      }
    }
    return std::vector<directive::ResolverPtr>{std::make_shared<ConfigSetResolver>(
        ctx, le_, std::move(keys), std::move(confs),
        [weak_c, ctx](const std::string& key,
                      const ControllerConfigPtr& conf) -> Result<ReferencePtr> {
          auto c = weak_c.lock();
          if (!c) return base::errors::Fail(base::context::Canceled());
          return c->PushControllerConfig(ctx, key, conf);
        },
        "unable to push controller config")};
  }
  if (auto lookup = std::dynamic_pointer_cast<const LookupConfigSet>(d)) {
    std::vector<std::string> keys = lookup->GetLookupConfigSetControllerKeys();
    std::vector<ControllerConfigPtr> confs(keys.size());
    return std::vector<directive::ResolverPtr>{std::make_shared<ConfigSetResolver>(
        ctx, le_, std::move(keys), std::move(confs),
        [weak_c, ctx](const std::string& key, const ControllerConfigPtr&) -> Result<ReferencePtr> {
          auto c = weak_c.lock();
          if (!c) return base::errors::Fail(base::context::Canceled());
          return c->AddConfigSetReference(ctx, key);
        },
        "unable to push controller config ref")};
  }
  return std::vector<directive::ResolverPtr>{};
}

// ---- factory ----

std::shared_ptr<Factory> NewFactory(bus::BusPtr b) {
  return std::make_shared<Factory>(std::move(b));
}

::bus::controller::Version Factory::GetVersion() const { return ConfigsetVersion(); }

Result<::bus::controller::ControllerPtr> Factory::Construct(
    const Context&, const config::ConfigPtr& conf, const ::bus::controller::ConstructOpts& opts) {
  if (!std::dynamic_pointer_cast<Config>(conf)) {
    return base::errors::Fail(
        base::errors::Errorf("configset factory: config has unexpected id: expected {} got {}",
                             kConfigID, conf ? conf->GetConfigID() : std::string()));
  }
  return ::bus::controller::ControllerPtr(NewController(opts.GetLogger(), bus_.lock()));
}

}  // namespace bus::controller::configset::controller
