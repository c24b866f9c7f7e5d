#include "kiln/plugin/host/scheduler/config.h"

#include <algorithm>

#include "kiln/plugin/pluginid/pluginid.h"
#include "net/util/confparse/confparse.h"
#include "util/backoff/backoff.h"

namespace kiln::plugin::host::scheduler {

namespace errors = base::errors;

namespace {

bool ConfListed(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

Error ValidatePolicy(const PlatformSelectionPolicy& p) {
  if (p.platform_id.empty()) {
    return errors::New("platform_selection_policies: platform_id is required");
  }
  if (ConfListed(p.allowed_plugin_ids, "")) {
    return errors::New("platform_selection_policies: allowed_plugin_ids cannot contain empty values");
  }
  if (ConfListed(p.denied_plugin_ids, "")) {
    return errors::New("platform_selection_policies: denied_plugin_ids cannot contain empty values");
  }
  for (const auto& d : p.denied_plugin_ids) {
    if (ConfListed(p.allowed_plugin_ids, d)) {
      return errors::Errorf(
          "platform_selection_policies: plugin {:?} cannot be both allowed and denied", d);
    }
  }
  return nullptr;
}

}  // namespace

Error SchedulerConfig::Validate() const { return scheduler::Validate(rec); }

Result<std::optional<net::peer::ID>> ParsePeerID(const Config& c) {
  if (c.peer_id.empty()) return std::optional<net::peer::ID>();
  auto id = net::peer::IDB58Decode(c.peer_id);
  if (!id) return errors::Fail(id.error());
  return std::optional<net::peer::ID>(std::move(*id));
}

Error Validate(const Config& c) {
  if (c.peer_id.empty()) return errors::New("peer id cannot be empty");
  if (auto id = ParsePeerID(c); !id) return id.error();
  if (c.engine_id.empty()) return errors::New("engine id cannot be empty");
  if (c.object_key.empty()) return errors::New("object key cannot be empty");
  if (c.volume_id.empty()) return errors::New("volume id cannot be empty");
  for (const auto& p : c.platform_selection_policies) {
    if (Error err = ValidatePolicy(proto::runtime::OrDefault(p.get()))) return err;
  }
  for (const auto& id : c.plugin_ids) {
    if (Error err = pluginid::Validate(id, false)) return errors::Wrap(err, "plugin_ids");
  }
  if (Error err = pluginid::Validate(c.materializer_plugin_id, true)) {
    return errors::Wrap(err, "materializer_plugin_id");
  }
  if (Error err = util::backoff::Validate(c.fetch_backoff.get(), true)) {
    return errors::Wrap(err, "fetch_backoff");
  }
  if (Error err = util::backoff::Validate(c.exec_backoff.get(), true)) {
    return errors::Wrap(err, "exec_backoff");
  }
  if (auto b = BuildStartupWaitBudget(c); !b) return b.error();
  return nullptr;
}

Result<std::chrono::nanoseconds> BuildStartupWaitBudget(const Config& c) {
  std::chrono::nanoseconds d{0};
  if (!c.startup_wait_budget_dur.empty()) {
    auto parsed = net::util::confparse::ParseDuration(c.startup_wait_budget_dur);
    if (!parsed) return errors::Fail(errors::Wrap(parsed.error(), "startup_wait_budget_dur"));
    d = *parsed;
  }
  if (d.count() < 0) return errors::Fail(errors::New("startup_wait_budget_dur cannot be negative"));
  if (d.count() == 0) return std::chrono::nanoseconds(kDefaultStartupWaitBudget);
  return d;
}

util::backoff::Backoff BuildBackoff(const util::backoff::Backoff* conf, uint32_t default_max_ms) {
  util::backoff::Backoff out = conf ? conf->CloneVT() : util::backoff::Backoff();
  if (out.backoff_kind != util::backoff::BackoffKind_UNKNOWN) return out;
  if (!out.exponential) out.exponential = util::backoff::Exponential();
  out.backoff_kind = util::backoff::BackoffKind_EXPONENTIAL;
  out.exponential->max_interval = default_max_ms;
  return out;
}

util::backoff::Backoff BuildFetchBackoff(const Config& c) {
  return BuildBackoff(c.fetch_backoff.get(), kDefaultFetchMaxIntervalMs);
}

util::backoff::Backoff BuildExecBackoff(const Config& c) {
  return BuildBackoff(c.exec_backoff.get(), kDefaultExecMaxIntervalMs);
}

uint32_t FetchConcurrency(const Config& c) {
  return c.fetch_concurrency ? c.fetch_concurrency : kDefaultFetchConcurrency;
}

uint32_t FetchStoreConcurrency(const Config& c) {
  return c.fetch_store_concurrency ? c.fetch_store_concurrency : kDefaultFetchStoreConcurrency;
}

bool SchedulesPlugin(const Config& c, std::string_view plugin_id) {
  if (ConfListed(c.external_plugin_ids, plugin_id)) return false;
  return c.plugin_ids.empty() || ConfListed(c.plugin_ids, plugin_id);
}

bool PluginPlatformAllowed(const Config& c, std::string_view plugin_id,
                           std::string_view platform_id) {
  for (const auto& p : c.platform_selection_policies) {
    const PlatformSelectionPolicy& pol = proto::runtime::OrDefault(p.get());
    if (pol.platform_id != platform_id) continue;
    if (ConfListed(pol.denied_plugin_ids, plugin_id)) return false;
    return pol.allowed_plugin_ids.empty() || ConfListed(pol.allowed_plugin_ids, plugin_id);
  }
  return true;
}

std::vector<std::string> FilterPluginPlatformIDs(const Config& c, std::string_view plugin_id,
                                                 const std::vector<std::string>& platform_ids) {
  if (c.platform_selection_policies.empty() || platform_ids.empty()) return platform_ids;
  std::vector<std::string> out;
  for (const auto& id : platform_ids) {
    if (PluginPlatformAllowed(c, plugin_id, id)) out.push_back(id);
  }
  return out;
}

}  // namespace kiln::plugin::host::scheduler
