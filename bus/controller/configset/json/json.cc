#include "bus/controller/configset/json/json.h"

#include "bus/bus/exec.h"
#include "bus/controller/resolver/resolver.h"
#include "bus/yaml/yaml.h"
#include "proto/runtime/format.h"
#include "proto/runtime/json.h"

namespace bus::controller::configset::json {

namespace {

using Kind = ::proto::runtime::JsonReader::Kind;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const Error& ErrNotObject() {
  static const Error* err = new Error(base::errors::New("config must be a JSON object"));
  return *err;
}

}  // namespace

Error Config::UnmarshalJSON(std::string_view text) {
  ::proto::runtime::JsonReader r(text);
  const Kind k = r.Peek();
  std::string_view raw = r.ReadRawValue();
  if (r.error()) return r.error();
  if (k != Kind::kObject) return ErrNotObject();
  pending_ = std::string(text);
  (void)raw;
  return nullptr;
}

Result<std::string> Config::MarshalJSON() const {
  if (underlying_) return underlying_->MarshalJSON();
  return std::string("null");
}

Error Config::Resolve(const Context& ctx, const std::string& config_id,
                      directive::DirectiveController& b) {
  if (underlying_) return nullptr;
  auto got =
      bus::ExecOneOff(ctx, b, resolver::NewLoadConfigConstructorByID(config_id), nullptr, nullptr);
  if (!got) return base::errors::Wrap(got.error(), "resolve config object");
  if (!got->value)
    return base::errors::New("load config constructor directive returned invalid object");
  struct ReleaseOnExit {
    directive::ReferencePtr ref;
    ~ReleaseOnExit() { ref->Release(); }
  } release{got->reference};
  auto ctor = directive::ValueAs<config::Constructor>(got->value->GetValue());
  if (!ctor) return base::errors::New("load config constructor directive returned invalid object");
  config::ConfigPtr conf = ctor->ConstructConfig();
  if (!conf) return base::errors::New("load config constructor returned nil object");
  if (!pending_.empty()) {
    if (Error err = conf->UnmarshalJSON(pending_)) return err;
  }
  pending_.clear();
  underlying_ = std::move(conf);
  return nullptr;
}

Result<ControllerConfigPtr> ControllerConfig::Resolve(const Context& ctx,
                                                      directive::DirectiveController& b) {
  if (Id.empty()) return base::errors::Fail(base::errors::New("config id was not specified"));
  if (!Config) Config.emplace();
  if (Error err = Config->Resolve(ctx, Id, b)) return base::errors::Fail(err);
  return NewControllerConfig(Rev, Config->GetConfig());
}

Result<ConfigSet> ParseConfigSet(std::string_view text) {
  ::proto::runtime::JsonReader r(text);
  ConfigSet out;
  if (r.ReadNull()) return out;
  r.ReadObject([&](std::string_view key) {
    auto& entry = out[std::string(key)];
    entry.reset();
    if (r.ReadNull()) return;
    ControllerConfig cc;
    r.ReadObject([&](std::string_view member) {
      if (EqualFold(member, "id")) {
        r.ReadString(&cc.Id);
      } else if (EqualFold(member, "rev")) {
        r.ReadUint64(&cc.Rev);
      } else if (EqualFold(member, "config")) {
        if (r.ReadNull()) return;
        if (r.Peek() != Kind::kObject) {
          r.ValueError(ErrNotObject());
          return;
        }
        cc.Config.emplace();
        if (Error err = cc.Config->UnmarshalJSON(r.ReadRawValue())) r.ValueError(err);
      } else {
        r.SkipValue();
      }
    });
    entry = std::move(cc);
  });
  if (r.error()) return base::errors::Fail(r.error());
  return out;
}

Result<configset::ConfigSetPtr> Resolve(ConfigSet* set, const Context& ctx,
                                        directive::DirectiveController& b) {
  if (!set) return base::errors::Fail(base::errors::New("configset was nil"));
  auto out = std::make_shared<configset::ConfigSet>();
  for (auto& [key, cc] : *set) {
    // An entry without a record has no configuration to run: it is left out.
    if (!cc) continue;
    auto r = cc->Resolve(ctx, b);
    if (!r) return base::errors::Fail(r.error());
    (*out)[key] = *r;
  }
  return configset::ConfigSetPtr(out);
}

Result<ConfigSet> ParseYAML(std::string_view yaml) {
  auto text = ::bus::yaml::YAMLToJSON(yaml);
  if (!text) return base::errors::Fail(text.error());
  return ParseConfigSet(*text);
}

Result<std::vector<std::string>> StoreResolved(const Context& ctx,
                                               directive::DirectiveController& b, ConfigSet& set,
                                               configset::ConfigSet& target, bool overwrite,
                                               std::vector<std::string>* set_keys) {
  std::vector<std::string> keys;
  for (auto& [key, cc] : set) {
    if (!overwrite && target.contains(key)) continue;
    if (!cc) continue;
    auto r = cc->Resolve(ctx, b);
    if (!r) {
      if (set_keys) *set_keys = keys;
      return base::errors::Fail(
          base::errors::Wrapf(r.error(), "unmarshal config {}", ::proto::runtime::Quote(key)));
    }
    target[key] = *r;
    keys.push_back(key);
  }
  if (set_keys) *set_keys = keys;
  return keys;
}

Result<std::vector<std::string>> UnmarshalYAML(const Context& ctx,
                                               directive::DirectiveController& b,
                                               std::string_view yaml, configset::ConfigSet& target,
                                               bool overwrite, std::vector<std::string>* set_keys) {
  auto set = ParseYAML(yaml);
  if (!set) return base::errors::Fail(set.error());
  return StoreResolved(ctx, b, *set, target, overwrite, set_keys);
}

}  // namespace bus::controller::configset::json
