#include "bus/controller/configset/proto/resolve.h"

#include "bus/bus/exec.h"
#include "bus/controller/resolver/resolver.h"

namespace bus::controller::configset::proto {

Error Validate(const ControllerConfig* cc) {
  if (!cc || cc->id.empty()) return base::errors::New("controller config id empty");
  return nullptr;
}

Error Validate(const ConfigSet* set) {
  if (!set) return nullptr;
  for (const auto& [key, cc] : set->configs) {
    if (Error err = Validate(cc.get())) return base::errors::Wrapf(err, "configurations[{}]", key);
  }
  return nullptr;
}

Result<ControllerConfigPtr> Resolve(const ControllerConfig* cc, const Context& ctx,
                                    directive::DirectiveController& b) {
  if (Error err = Validate(cc)) return base::errors::Fail(err);
  auto got = bus::ExecOneOff(ctx, b, resolver::NewLoadConfigConstructorByID(cc->id),
                             bus::ReturnWhenIdle(), nullptr);
  if (!got) {
    if (got.error() == base::context::Canceled()) return base::errors::Fail(got.error());
    return base::errors::Fail(base::errors::Wrap(got.error(), "resolve config object"));
  }
  if (!got->value) {
    return base::errors::Fail(base::errors::Wrap(
        base::errors::New("no factory registers the controller config id"), cc->id));
  }
  struct ReleaseOnExit {
    directive::ReferencePtr ref;
    ~ReleaseOnExit() { ref->Release(); }
  } release{got->reference};
  auto ctor = directive::ValueAs<config::Constructor>(got->value->GetValue());
  if (!ctor) {
    return base::errors::Fail(
        base::errors::New("load config constructor directive returned invalid object"));
  }
  config::ConfigPtr conf = ctor->ConstructConfig();
  if (!conf) {
    return base::errors::Fail(base::errors::New("load config constructor returned nil object"));
  }
  if (!cc->config.empty()) {
    Error err =
        cc->config[0] == '{' ? conf->UnmarshalJSON(cc->config) : conf->UnmarshalVT(cc->config);
    if (err) return base::errors::Fail(err);
  }
  return configset::NewControllerConfig(cc->rev, std::move(conf));
}

Result<ConfigSetPtr> Resolve(const ConfigSet* set, const Context& ctx,
                             directive::DirectiveController& b) {
  if (!set || !set->configs.present()) return ConfigSetPtr();
  auto out = std::make_shared<configset::ConfigSet>();
  for (const auto& [key, cc] : set->configs) {
    auto r = Resolve(cc.get(), ctx, b);
    if (!r) return base::errors::Fail(r.error());
    (*out)[key] = *r;
  }
  return ConfigSetPtr(out);
}

Result<ControllerConfig> NewControllerConfig(const ControllerConfigPtr& cc, bool use_json) {
  ControllerConfig out;
  config::ConfigPtr conf = cc->GetConfig();
  if (conf) {
    if (use_json) {
      auto j = conf->MarshalJSON();
      if (!j) return base::errors::Fail(j.error());
      out.config = std::move(*j);
    } else {
      out.config = conf->MarshalVT();
    }
    out.id = conf->GetConfigID();
  }
  out.rev = cc->GetRev();
  return out;
}

}  // namespace bus::controller::configset::proto
