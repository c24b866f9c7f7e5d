#include "kiln/plugin/load/load.h"

#include <algorithm>

#include "base/wait/wait.h"
#include "kiln/plugin/plugin.h"
#include "kiln/plugin/pluginid/pluginid.h"

namespace kiln::plugin::load {

namespace {

// Unicode white space at either end of a UTF-8 text.
size_t LeadingSpace(std::string_view s, bool from_end) {
  static constexpr std::string_view kMultiByte[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
      "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
      "\u202f", "\u205f", "\u3000"};
  auto single = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  if (s.empty()) return 0;
  if (single(from_end ? s.back() : s.front())) return 1;
  for (std::string_view m : kMultiByte) {
    if (from_end ? s.ends_with(m) : s.starts_with(m)) return m.size();
  }
  return 0;
}

std::string TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s, false)) s.remove_prefix(n);
  while (size_t n = LeadingSpace(s, true)) s.remove_suffix(n);
  return std::string(s);
}

}  // namespace

std::vector<std::string> CleanupPluginIds(const Config& conf) {
  std::vector<std::string> ids;
  ids.reserve(conf.plugin_ids.size() + 1);
  ids.push_back(TrimSpace(conf.plugin_id));
  for (const auto& id : conf.plugin_ids) ids.push_back(TrimSpace(id));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (!ids.empty() && ids.front().empty()) ids.erase(ids.begin());
  return ids;
}

Error LoadConfig::Validate() const {
  auto ids = CleanupPluginIds(rec);
  if (ids.empty()) return pluginid::ErrEmptyPluginID;
  for (const auto& id : ids) {
    if (Error err = pluginid::Validate(id, false)) return err;
  }
  return nullptr;
}

std::shared_ptr<LoadConfig> NewConfig() { return std::make_shared<LoadConfig>(); }

Error Controller::Execute(const Context& ctx) {
  std::vector<bus::directive::ReferencePtr> refs;
  auto release_all = [&refs] {
    for (auto it = refs.rbegin(); it != refs.rend(); ++it) (*it)->Release();
    refs.clear();
  };
  for (const auto& id : CleanupPluginIds(GetConfig()->rec)) {
    auto added = GetBus()->AddDirective(ctx, NewLoadPlugin(id), nullptr);
    if (!added) {
      release_all();
      return added.error();
    }
    refs.push_back(added->reference);
  }
  base::wait::Select({ctx.OnDone()});
  release_all();
  return ctx.Err();
}

bus::controller::FactoryPtr NewFactory(bus::bus::BusPtr b) {
  return bus::bus::NewBusControllerFactory<LoadConfig, Controller>(
      std::move(b), kConfigID, kControllerID, bus::controller::MustParseVersion(kVersion),
      kDescription, [] { return NewConfig(); },
      [](bus::bus::BusController<LoadConfig> base) -> base::errors::Result<std::shared_ptr<Controller>> {
        return std::make_shared<Controller>(std::move(base));
      });
}

}  // namespace kiln::plugin::load
