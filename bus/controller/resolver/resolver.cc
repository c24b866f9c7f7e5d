#include "bus/controller/resolver/resolver.h"

#include "base/task/task.h"
#include "bus/bus/exec.h"
#include "bus/bus/passthru.h"

namespace bus::controller::resolver {

namespace {

using directive::ValueOptions;

directive::DebugValues ConfigIDDebugVals(const config::ConfigPtr& conf, bool with_config_vals) {
  directive::DebugValues out;
  if (!conf) return out;
  out["config-id"] = {conf->GetConfigID()};
  if (!with_config_vals) return out;
  if (const auto* dbg = dynamic_cast<const directive::Debuggable*>(conf.get())) {
    for (auto& [k, v] : dbg->GetDebugVals()) out.try_emplace(k, v);
  }
  return out;
}

bool SameConfig(const config::ConfigPtr& a, const config::ConfigPtr& b) {
  return a ? a->EqualsConfig(b.get()) : !b;
}

class LoadConfigCtorDir final : public LoadConfigConstructorByID, public directive::Debuggable {
 public:
  explicit LoadConfigCtorDir(std::string id) : id_(std::move(id)) {}
  std::string LoadConfigConstructorByIDConfigID() const override { return id_; }
  std::string GetName() const override { return "LoadConfigConstructorByID"; }
  ValueOptions GetValueOptions() const override {
    ValueOptions o;
    o.MaxValueCount = 1;
    o.MaxValueHardCap = true;
    o.UnrefDisposeDur = std::chrono::milliseconds(500);
    o.UnrefDisposeEmptyImmediate = true;
    return o;
  }
  Error Validate() const override {
    return id_.empty() ? base::errors::New("config ID cannot be empty") : Error();
  }
  bool IsEquivalent(const directive::Directive& other) const override {
    const auto* o = dynamic_cast<const LoadConfigConstructorByID*>(&other);
    return o && o->LoadConfigConstructorByIDConfigID() == id_;
  }
  bool Superceeds(const directive::Directive&) const override { return false; }
  directive::DebugValues GetDebugVals() const override { return {{"config-id", {id_}}}; }

 private:
  const std::string id_;
};

class LoadFactoryDir final : public LoadFactoryByConfig, public directive::Debuggable {
 public:
  explicit LoadFactoryDir(config::ConfigPtr conf) : conf_(std::move(conf)) {}
  config::ConfigPtr GetLoadFactoryByConfig() const override { return conf_; }
  std::string GetName() const override { return "LoadFactoryByConfig"; }
  ValueOptions GetValueOptions() const override {
    ValueOptions o;
    o.MaxValueCount = 1;
    o.MaxValueHardCap = true;
    return o;
  }
  Error Validate() const override {
    return conf_ ? Error() : base::errors::New("config cannot be nil");
  }
  bool IsEquivalent(const directive::Directive& other) const override {
    const auto* o = dynamic_cast<const LoadFactoryByConfig*>(&other);
    return o && SameConfig(conf_, o->GetLoadFactoryByConfig());
  }
  bool Superceeds(const directive::Directive&) const override { return false; }
  directive::DebugValues GetDebugVals() const override { return ConfigIDDebugVals(conf_, false); }

 private:
  const config::ConfigPtr conf_;
};

class LoadWithConfigDir final : public LoadControllerWithConfig, public directive::Debuggable {
 public:
  explicit LoadWithConfigDir(config::ConfigPtr conf) : conf_(std::move(conf)) {}
  loader::RetryBackoffCtor GetExecControllerRetryBackoff() const override { return backoff_; }
  config::ConfigPtr GetLoadControllerConfig() const override { return conf_; }
  std::string GetName() const override { return "LoadControllerWithConfig"; }
  ValueOptions GetValueOptions() const override { return opts_; }
  Error Validate() const override {
    if (!conf_) return base::errors::New("config cannot be nil");
    return conf_->Validate();
  }
  bool IsEquivalent(const directive::Directive& other) const override {
    const auto* o = dynamic_cast<const LoadControllerWithConfig*>(&other);
    return o && SameConfig(conf_, o->GetLoadControllerConfig());
  }
  bool Superceeds(const directive::Directive&) const override { return false; }
  directive::DebugValues GetDebugVals() const override { return ConfigIDDebugVals(conf_, true); }

 private:
  const config::ConfigPtr conf_;
  const ValueOptions opts_;
  const loader::RetryBackoffCtor backoff_;
};

class LoadConfigCtorResolver final : public directive::Resolver {
 public:
  LoadConfigCtorResolver(FactoryResolverPtr res, std::string id)
      : res_(std::move(res)), id_(std::move(id)) {}
  Error Resolve(const Context& ctx, const directive::ResolverHandlerPtr& h) override {
    auto ctor = res_->GetConfigCtorByID(ctx, id_);
    if (!ctor) return ctor.error();
    if (*ctor) h->AddValue(directive::MakeValue(*ctor));
    return nullptr;
  }

 private:
  const FactoryResolverPtr res_;
  const std::string id_;
};

class LoadFactoryResolver final : public directive::Resolver {
 public:
  LoadFactoryResolver(FactoryResolverPtr res, config::ConfigPtr conf)
      : res_(std::move(res)), conf_(std::move(conf)) {}
  Error Resolve(const Context& ctx, const directive::ResolverHandlerPtr& h) override {
    auto* watcher = dynamic_cast<FactoryResolverWatcher*>(res_.get());
    if (!watcher) {
      auto f = res_->GetFactoryMatchingConfig(ctx, conf_);
      if (!f) return f.error();
      if (*f) Offer(ctx, h, *f);
      return nullptr;
    }
    for (;;) {
      auto got = watcher->GetFactoryMatchingConfigWatch(ctx, conf_);
      if (!got) return got.error();
      auto& [f, ch] = *got;
      if (f) {
        Offer(ctx, h, f);
        return nullptr;
      }
      if (ch.IsNull()) return nullptr;
      if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) return nullptr;
    }
  }

 private:
  // Adds the factory and keeps it until the run's context ends.
  static void Offer(const Context& ctx, const directive::ResolverHandlerPtr& h,
                    const FactoryPtr& f) {
    auto [id, accepted] = h->AddValue(directive::MakeValue(f));
    if (!accepted) return;
    ctx.Done().Wait();
    h->RemoveValue(id);
  }

  const FactoryResolverPtr res_;
  const config::ConfigPtr conf_;
};

class LoadWithConfigResolver final : public directive::Resolver {
 public:
  LoadWithConfigResolver(std::shared_ptr<Controller> c, Context hctx,
                         std::shared_ptr<const LoadControllerWithConfig> dir)
      : c_(std::move(c)), hctx_(std::move(hctx)), dir_(std::move(dir)) {}

  Error Resolve(const Context& ctx, const directive::ResolverHandlerPtr& h) override {
    config::ConfigPtr conf = dir_->GetLoadControllerConfig();
    bus::BusPtr b = c_->Bus();
    if (!b) return bus::ErrBusClosed();
    auto f = c_->GetFactoryResolver()->GetFactoryMatchingConfig(ctx, conf);
    if (!f) return f.error();
    FactoryPtr factory = *f;
    directive::ReferencePtr factory_ref;
    if (!factory) {
      auto got = ExLoadFactoryByConfig(ctx, *b, conf);
      if (!got) return got.error();
      factory = got->first;
      factory_ref = got->second;
    }
    Context factory_ctx;  // never ends, unless the factory has a context of its own
    if (auto* fc = dynamic_cast<FactoryWithContext*>(factory.get())) {
      factory_ctx = fc->GetFactoryContext();
    }
    auto [child, cancel] = base::context::WithCancel(hctx_);
    auto added = b->AddDirective(ctx, loader::NewExecController(factory, conf),
                                 bus::NewPassThruHandler(h, [cancel] { cancel(); }));
    if (!added) {
      h->AddValue(directive::MakeValue(loader::NewExecControllerValue(
          std::chrono::system_clock::now(), {}, nullptr, added.error())));
      if (factory_ref) factory_ref->Release();
      cancel();
      return nullptr;
    }
    base::task::Start(
        [factory_ctx, child, cancel, sub = c_->SubContext(), ref = added->reference, factory_ref] {
          base::wait::Select({factory_ctx.OnDone(), child.OnDone(), sub.OnDone()});
          cancel();
          ref->Release();
          if (factory_ref) factory_ref->Release();
        });
    return nullptr;
  }

 private:
  const std::shared_ptr<Controller> c_;
  const Context hctx_;
  const std::shared_ptr<const LoadControllerWithConfig> dir_;
};

}  // namespace

std::shared_ptr<LoadConfigConstructorByID> NewLoadConfigConstructorByID(std::string config_id) {
  return std::make_shared<LoadConfigCtorDir>(std::move(config_id));
}

std::shared_ptr<LoadFactoryByConfig> NewLoadFactoryByConfig(config::ConfigPtr conf) {
  return std::make_shared<LoadFactoryDir>(std::move(conf));
}

std::shared_ptr<LoadControllerWithConfig> NewLoadControllerWithConfig(config::ConfigPtr conf) {
  return std::make_shared<LoadWithConfigDir>(std::move(conf));
}

Result<std::pair<FactoryPtr, directive::ReferencePtr>> ExLoadFactoryByConfig(
    const Context& ctx, directive::DirectiveController& b, config::ConfigPtr conf) {
  auto got = bus::ExecOneOff(ctx, b, NewLoadFactoryByConfig(std::move(conf)), nullptr, nullptr);
  if (!got) return base::errors::Fail(got.error());
  if (!got->value)
    return base::errors::Fail(base::errors::New("load factory by config returned unexpected type"));
  auto f = directive::ValueAs<Factory>(got->value->GetValue());
  if (!f) {
    got->reference->Release();
    return base::errors::Fail(base::errors::New("load factory by config returned unexpected type"));
  }
  return std::make_pair(std::move(f), std::move(got->reference));
}

std::shared_ptr<Controller> NewController(base::log::Logger le, bus::BusPtr b,
                                          FactoryResolverPtr resolver) {
  return std::make_shared<Controller>(std::move(le), std::move(b), std::move(resolver));
}

Controller::Controller(base::log::Logger le, bus::BusPtr b, FactoryResolverPtr resolver)
    : le_(std::move(le)), bus_(std::move(b)), resolver_(std::move(resolver)) {
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  sub_ctx_ = ctx;
  sub_cancel_ = cancel;
}

std::string Controller::GetControllerID() const {
  return "relaygrid/resolver/" + resolver_->GetResolverID();
}

Info Controller::GetControllerInfo() const {
  const Version v = resolver_->GetResolverVersion();
  return NewInfo(GetControllerID(), v,
                 "controller resolver " + resolver_->GetResolverID() + "@" + v.String());
}

Result<std::vector<directive::ResolverPtr>> Controller::HandleDirective(
    const Context& ctx, const directive::InstancePtr& inst) {
  const directive::DirectivePtr& d = inst->GetDirective();
  std::vector<directive::ResolverPtr> out;
  if (auto lwc = std::dynamic_pointer_cast<const LoadControllerWithConfig>(d)) {
    out.push_back(std::make_shared<LoadWithConfigResolver>(shared_from_this(), ctx, lwc));
  } else if (auto lcc = std::dynamic_pointer_cast<const LoadConfigConstructorByID>(d)) {
    out.push_back(std::make_shared<LoadConfigCtorResolver>(
        resolver_, lcc->LoadConfigConstructorByIDConfigID()));
  } else if (auto lf = std::dynamic_pointer_cast<const LoadFactoryByConfig>(d)) {
    out.push_back(std::make_shared<LoadFactoryResolver>(resolver_, lf->GetLoadFactoryByConfig()));
  }
  return out;
}

Error Controller::Close() {
  sub_cancel_();
  return nullptr;
}

}  // namespace bus::controller::resolver
