// The running plugin hosts as one published set in a stable scheduling order, and one plugin's
// view of it: platform id → host, honouring the platform selection policies.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "kiln/plugin/host/scheduler/config.h"
#include "kiln/plugin/host/scheduler/host.h"
#include "util/ccontainer/ccontainer.h"

namespace kiln::plugin::host::scheduler {

// One published state; never changed after publication.
struct PluginHostSet {
  std::vector<PluginHostPtr> hosts;  // scheduling order
  Error err;                         // the joined resolver errors, or none
};
using PluginHostSetPtr = std::shared_ptr<const PluginHostSet>;

// Same error object, and the same hosts as a multiset in any order.
bool PluginHostSetEqual(const PluginHostSetPtr& a, const PluginHostSetPtr& b);
// Hosts of the current set keep their relative order in front; new ones follow as reported.
std::vector<PluginHostPtr> OrderHosts(const PluginHostSetPtr& current,
                                      const std::vector<PluginHostPtr>& hosts);

// A platform id's host; null for the assets-only "js" entry.
using PlatformHosts = std::map<std::string, PluginHostPtr>;
// The first host in scheduling order per platform id; none for no set or no hosts.
std::optional<PlatformHosts> ToPlatformIDsMap(const PluginHostSetPtr& set);
// Without the platforms the plugin may not use.
std::optional<PlatformHosts> ToPluginPlatformIDsMap(const PluginHostSetPtr& set,
                                                    const Config& conf,
                                                    std::string_view plugin_id);
// The plugin's view; with an assets demand "js" is present (hostless when no host serves it).
std::optional<PlatformHosts> PlatformHostsFor(const PluginHostSetPtr& set, const Config& conf,
                                              std::string_view plugin_id, bool assets_demand);
std::vector<std::string> SortedPlatformIDs(const std::optional<PlatformHosts>& m);

using HostSetContainer = ::util::ccontainer::CContainer<PluginHostSetPtr>;
std::shared_ptr<HostSetContainer> NewHostSetContainer();

// Builds and stores the next set from the lookup's resolver errors and hosts; logs as it goes.
void PublishHosts(HostSetContainer& ctr, const base::log::Logger& le,
                  const std::vector<Error>& resolver_errs,
                  const std::vector<PluginHostPtr>& hosts);

}  // namespace kiln::plugin::host::scheduler
