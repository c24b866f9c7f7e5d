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

// What a remote caller's request is held to, and where its keys run.
struct Caller {
  std::string_view scope;
  std::set<std::string> allowed;
};

Error NotAllowed(const std::string& id, const std::string& key) {
  return base::errors::Errorf("controller config id {} is not allowed for this caller (key {})", id,
                              key);
}

Error TooManyConfigs(size_t n) {
  return base::errors::Errorf("config set of {} configurations is more than {}", n,
                              kMaxRequestConfigs);
}

// The checks that need nothing converted: the allow-list, the sizes and the binary entries' ids.
Error CheckRequest(const ExecControllerRequest& req, const Caller& caller) {
  if (caller.allowed.empty()) {
    return base::errors::New("no controller configurations are allowed for this caller");
  }
  if (req.config_set_yaml.size() > kMaxRequestYAMLBytes) {
    return base::errors::Errorf("config set yaml of {} bytes is more than {} bytes",
                                req.config_set_yaml.size(), kMaxRequestYAMLBytes);
  }
  const auto& entries = req.config_set.value_or_default().configs;
  if (entries.size() > kMaxRequestConfigs) return TooManyConfigs(entries.size());
  for (const auto& [key, cc] : entries) {
    const std::string& id = cc.value_or_default().id;
    if (!caller.allowed.contains(id)) return NotAllowed(id, key);
  }
  return nullptr;
}

// The YAML entries, converted but not resolved.
Error CheckYAML(const configset::json::ConfigSet& set, const Caller& caller) {
  if (set.size() > kMaxRequestConfigs) return TooManyConfigs(set.size());
  for (const auto& [key, cc] : set) {
    if (cc && !caller.allowed.contains(cc->Id)) return NotAllowed(cc->Id, key);
  }
  return nullptr;
}

// Steps of Execute; a caller's request is checked before anything in it is converted or resolved
// and applied under the caller's own keys.
Error Run(const ExecControllerRequest& req, const Context& ctx, directive::DirectiveController& b,
          bool separate, const ResponseFn& cb, const Caller* caller) {
  const bool has_set = static_cast<bool>(req.config_set);
  if (!has_set && req.config_set_yaml.empty()) {
    return base::errors::New("at least one config must be specified");
  }
  std::optional<configset::json::ConfigSet> yaml;
  if (caller) {
    if (Error err = CheckRequest(req, *caller)) return err;
    if (!req.config_set_yaml.empty()) {
      auto parsed = configset::json::ParseYAML(req.config_set_yaml);
      if (!parsed) return parsed.error();
      if (Error err = CheckYAML(*parsed, *caller)) return err;
      yaml = std::move(*parsed);
    }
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
    if (!yaml) {
      auto parsed = configset::json::ParseYAML(req.config_set_yaml);
      if (!parsed) return parsed.error();
      yaml = std::move(*parsed);
    }
    auto keys = configset::json::StoreResolved(ctx, b, *yaml, *set, req.config_set_yaml_overwrite);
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

  // A caller's keys run under its scope; the states that come back are named as it wrote them.
  std::string prefix;
  if (caller) {
    prefix = ScopedKey(caller->scope, "");
    auto scoped = std::make_shared<configset::ConfigSet>();
    for (auto& [key, cc] : *set) (*scoped)[prefix + key] = std::move(cc);
    set = std::move(scoped);
  }
  auto caller_key = [&prefix](const std::string& id) -> std::optional<std::string> {
    if (!id.starts_with(prefix)) return std::nullopt;
    return id.substr(prefix.size());
  };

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
      auto key = caller_key((*removed)->GetId());
      if (!key || last[*key] == ControllerStatus_CONFIGURING) continue;
      last[*key] = ControllerStatus_CONFIGURING;
      resp.id = *key;
      resp.status = ControllerStatus_CONFIGURING;
      if (Error err = send()) return err;
      continue;
    }
    if (which != 1 || !got || !*got) continue;
    const configset::StatePtr& st = *got;
    auto key = caller_key(st->GetId());
    if (!key) continue;
    resp.id = *key;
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
              directive::DirectiveController& b, bool separate, const ResponseFn& cb) {
  return Run(req, ctx, b, separate, cb, nullptr);
}

std::string ScopedKey(std::string_view scope, std::string_view key) {
  std::string out = "caller/";
  out += std::to_string(scope.size());
  out += '/';
  out += scope;
  out += '/';
  out += key;
  return out;
}

void Server::SetAllowedConfigIDs(std::set<std::string> ids) {
  std::lock_guard lk(mu_);
  allowed_ = std::move(ids);
}

std::set<std::string> Server::Allowed() {
  std::lock_guard lk(mu_);
  return allowed_;
}

Error Server::Execute(const ExecControllerRequest& in, const Context& ctx, const ResponseFn& cb) {
  const Caller caller{scope_, Allowed()};
  return Run(in, ctx, *bus_, true, cb, &caller);
}

Error Server::ExecController(const ExecControllerRequest& in,
                             const std::shared_ptr<VRPCControllerBus_ExecControllerStream>& strm) {
  return Execute(in, strm->Context(),
                 [&strm](const ExecControllerResponse& resp) { return strm->Send(resp); });
}

}  // namespace bus::controller::exec
