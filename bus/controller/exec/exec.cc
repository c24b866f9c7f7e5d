#include "bus/controller/exec/exec.h"

#include <map>
#include <optional>

#include "base/chan/chan.h"
#include "base/wait/wait.h"
#include "bus/controller/configset/json/json.h"
#include "bus/controller/configset/proto/resolve.h"
#include "bus/directive/handlers.h"

namespace bus::controller::exec {

namespace {

const Error& ErrAllFailed() {
  static const Error* err = new Error(base::errors::New("all controller configurations failed"));
  return *err;
}

}  // namespace

Error GetError(const ExecControllerResponse* resp) {
  if (!resp || resp->status != ControllerStatus_ERROR) return nullptr;
  if (resp->error_info.empty()) return ErrAllFailed();
  return base::errors::New(resp->error_info);
}

std::string FormatLogString(const ExecControllerResponse* resp) {
  if (!resp) return "";
  std::string out;
  auto add = [&out](const std::string& part) {
    if (!out.empty()) out += ": ";
    out += part;
  };
  if (!resp->id.empty()) add(resp->id);
  if (resp->status != ControllerStatus_UNKNOWN) add(String(resp->status));
  if (resp->status == ControllerStatus_ERROR) add(GetError(resp).Message());
  return out;
}

Error Execute(const ExecControllerRequest& req, const Context& ctx,
              directive::DirectiveController& b, bool separate, const ResponseFn& cb,
              const SetCheck& check) {
  const bool has_set = static_cast<bool>(req.config_set);
  if (!has_set && req.config_set_yaml.empty()) {
    return base::errors::New("at least one config must be specified");
  }
  const auto& entries = req.config_set.value_or_default().configs;
  std::map<std::string, ControllerStatus> last;
  ExecControllerResponse resp;
  auto send = [&]() -> Error {
    Error err = cb ? cb(resp) : Error();
    resp.Reset();
    return err;
  };

  auto set = std::make_shared<configset::ConfigSet>();
  if (!separate && !entries.empty()) {
    auto resolved = configset::proto::Resolve(req.config_set.get(), ctx, b);
    if (!resolved) return resolved.error();
    if (*resolved) *set = **resolved;
  }
  if (!req.config_set_yaml.empty()) {
    auto keys = configset::json::UnmarshalYAML(ctx, b, req.config_set_yaml, *set,
                                               req.config_set_yaml_overwrite);
    if (!keys) return keys.error();
  }
  size_t failures = 0;
  Error last_failure;
  for (const auto& [key, cc] : entries) {
    if (key.empty() || set->contains(key)) continue;
    auto resolved = configset::proto::Resolve(cc.get(), ctx, b);
    if (resolved) {
      (*set)[key] = *resolved;
      continue;
    }
    resp.id = key;
    resp.status = ControllerStatus_ERROR;
    resp.error_info = resolved.error().Message();
    last[key] = ControllerStatus_ERROR;
    ++failures;
    last_failure = resolved.error();
    if (Error err = send()) return err;
  }
  if (!entries.empty() && failures == entries.size()) {
    return entries.size() == 1 ? last_failure : ErrAllFailed();
  }
  if (check) {
    if (Error err = check(*set)) return err;
  }

  auto [child, cancel] = base::context::WithCancel(ctx);
  struct Done {
    base::context::CancelFunc cancel;
    ~Done() { cancel(); }
  } done{cancel};
  auto added_ch = base::chan::Chan<configset::StatePtr>::Make(1);
  auto removed_ch = base::chan::Chan<configset::StatePtr>::Make(1);
  auto handler = directive::NewTypedCallbackHandler<const configset::State>(
      [added_ch, child](const directive::TypedAttachedValue<const configset::State>& v) {
        if (!v.GetValue()->GetId().empty()) added_ch.Send(child, v.GetValue());
      },
      [removed_ch, child](const directive::TypedAttachedValue<const configset::State>& v) {
        if (!v.GetValue()->GetId().empty()) removed_ch.Send(child, v.GetValue());
      },
      [cancel] { cancel(); }, nullptr);
  auto added = b.AddDirective(ctx, configset::NewApplyConfigSet(set), handler);
  if (!added) return added.error();
  struct Release {
    directive::ReferencePtr ref;
    ~Release() { ref->Release(); }
  } release{added->reference};

  for (;;) {
    std::optional<configset::StatePtr> removed, got;
    const int which =
        base::wait::Select({removed_ch.OnRecv(removed), added_ch.OnRecv(got), child.OnDone()});
    if (which == 2) return child.Err();
    if (which == 0 && removed && *removed) {
      const std::string key = (*removed)->GetId();
      if (last[key] == ControllerStatus_CONFIGURING) continue;
      last[key] = ControllerStatus_CONFIGURING;
      resp.id = key;
      resp.status = ControllerStatus_CONFIGURING;
      if (Error err = send()) return err;
      continue;
    }
    if (which != 1 || !got || !*got) continue;
    const configset::StatePtr& st = *got;
    resp.id = st->GetId();
    if (Error err = st->GetError()) {
      resp.status = ControllerStatus_ERROR;
      resp.error_info = err.Message();
    } else if (auto ctrl = st->GetController()) {
      resp.status = ControllerStatus_RUNNING;
      resp.controller_info = ctrl->GetControllerInfo();
    } else {
      resp.status = ControllerStatus_CONFIGURING;
    }
    if (resp.status == ControllerStatus_CONFIGURING &&
        last[resp.id] == ControllerStatus_CONFIGURING) {
      resp.Reset();
      continue;
    }
    last[resp.id] = resp.status;
    if (Error err = send()) return err;
  }
}

void Server::SetAllowedConfigIDs(std::set<std::string> ids) {
  std::lock_guard lk(mu_);
  allowed_ = std::move(ids);
}

Error Server::CheckAllowed(const configset::ConfigSet& set) {
  std::lock_guard lk(mu_);
  if (allowed_.empty()) {
    return base::errors::New("no controller configurations are allowed for this caller");
  }
  for (const auto& [key, cc] : set) {
    const std::string id = cc && cc->GetConfig() ? cc->GetConfig()->GetConfigID() : std::string();
    if (!allowed_.contains(id)) {
      return base::errors::Errorf("controller config id {} is not allowed for this caller (key {})",
                                  id, key);
    }
  }
  return nullptr;
}

Error Server::ExecController(const ExecControllerRequest& in,
                             const std::shared_ptr<VRPCControllerBus_ExecControllerStream>& strm) {
  return Execute(
      in, strm->Context(), *bus_, true,
      [&strm](const ExecControllerResponse& resp) { return strm->Send(resp); },
      [this](const configset::ConfigSet& set) { return CheckAllowed(set); });
}

}  // namespace bus::controller::exec
