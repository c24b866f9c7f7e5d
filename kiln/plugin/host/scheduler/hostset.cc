#include "kiln/plugin/host/scheduler/hostset.h"

#include <algorithm>
#include <set>

namespace kiln::plugin::host::scheduler {

namespace errors = base::errors;

bool PluginHostSetEqual(const PluginHostSetPtr& a, const PluginHostSetPtr& b) {
  if (!a || !b) return !a && !b;
  if (!(a->err == b->err)) return false;
  if (a->hosts.size() != b->hosts.size()) return false;
  std::map<const SchedulerPluginHost*, int> count;
  for (const auto& h : a->hosts) ++count[h.get()];
  for (const auto& h : b->hosts) {
    if (--count[h.get()] < 0) return false;
  }
  return true;
}

std::vector<PluginHostPtr> OrderHosts(const PluginHostSetPtr& current,
                                      const std::vector<PluginHostPtr>& hosts) {
  std::map<const SchedulerPluginHost*, size_t> pos;
  size_t known = 0;
  if (current) {
    known = current->hosts.size();
    for (size_t i = 0; i < current->hosts.size(); ++i) pos.try_emplace(current->hosts[i].get(), i);
  }
  std::vector<std::pair<size_t, PluginHostPtr>> keyed;
  for (const auto& h : hosts) {
    auto it = pos.find(h.get());
    keyed.emplace_back(it == pos.end() ? known : it->second, h);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PluginHostPtr> out;
  for (auto& [p, h] : keyed) out.push_back(std::move(h));
  return out;
}

std::optional<PlatformHosts> ToPlatformIDsMap(const PluginHostSetPtr& set) {
  if (!set || set->hosts.empty()) return std::nullopt;
  PlatformHosts m;
  for (const auto& h : set->hosts) m.try_emplace(h->GetPlatformId(), h);
  return m;
}

std::optional<PlatformHosts> ToPluginPlatformIDsMap(const PluginHostSetPtr& set,
                                                    const Config& conf,
                                                    std::string_view plugin_id) {
  auto m = ToPlatformIDsMap(set);
  if (!m || m->empty()) return std::nullopt;
  std::erase_if(*m, [&](const auto& e) { return !PluginPlatformAllowed(conf, plugin_id, e.first); });
  return m;
}

std::optional<PlatformHosts> PlatformHostsFor(const PluginHostSetPtr& set, const Config& conf,
                                              std::string_view plugin_id, bool assets_demand) {
  auto m = ToPluginPlatformIDsMap(set, conf, plugin_id);
  if (assets_demand) {
    if (!m) m.emplace();
    m->try_emplace("js", nullptr);
  }
  return m;
}

std::vector<std::string> SortedPlatformIDs(const std::optional<PlatformHosts>& m) {
  std::vector<std::string> out;
  if (!m) return out;
  for (const auto& [id, h] : *m) out.push_back(id);
  return out;  // a std::map iterates in ascending byte order
}

std::shared_ptr<HostSetContainer> NewHostSetContainer() {
  return std::make_shared<HostSetContainer>(nullptr, PluginHostSetEqual);
}

void PublishHosts(HostSetContainer& ctr, const base::log::Logger& le,
                  const std::vector<Error>& resolver_errs,
                  const std::vector<PluginHostPtr>& hosts) {
  std::string errs_text;
  for (const auto& e : resolver_errs) {
    if (!errs_text.empty()) errs_text += "; ";
    errs_text += e.Message();
  }
  if (!resolver_errs.empty()) {
    le.WithField("resolver-errs", errs_text).Warn("one or more plugin hosts are erroring");
  }
  auto set = std::make_shared<PluginHostSet>();
  set->hosts = OrderHosts(ctr.GetValue(), hosts);
  if (!resolver_errs.empty()) set->err = errors::Join(resolver_errs);
  std::set<std::string> ids;
  for (const auto& h : set->hosts) ids.insert(h->GetPlatformId());
  std::string ids_text;
  for (const auto& id : ids) {
    if (!ids_text.empty()) ids_text += ",";
    ids_text += id;
  }
  le.WithField("plugin-hosts", ids_text).Infof("scheduling with {} plugin host(s)", ids.size());
  ctr.SetValue(std::move(set));
  if (ids.size() < hosts.size()) {
    le.WithField("plugin-hosts", ids_text)
        .Warn("detected multiple plugin hosts with the same platform id");
  }
}

}  // namespace kiln::plugin::host::scheduler
