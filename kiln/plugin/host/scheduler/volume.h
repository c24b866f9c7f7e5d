// The share of the host volume that one plugin sees.
//
//   auto vol = NewPluginVolume(conf, host_volume, "notes");   // a scoped view for most plugins
#pragma once

#include <string>
#include <string_view>

#include "db/volume/volume.h"
#include "kiln/plugin/host/scheduler/config.h"

namespace kiln::plugin::host::scheduler {

// "plugin-volume/", the instance key and the plugin id, each escaped as one URL path segment,
// and "/": a slash inside either part is written %2F, so no prefix falls under another.
std::string PluginVolumePrefix(std::string_view instance_key, std::string_view plugin_id);

// Whether the plugin works on the whole host volume: only with no configured instance key, and
// then only for the plugins the distribution starts (host_export_plugin_ids), which keep the
// state they have always kept there.
bool PluginSeesWholeHostVolume(const Config& c, std::string_view plugin_id);

// The host volume itself, or a scoped view of it under PluginVolumePrefix.
db::volume::VolumePtr NewPluginVolume(const Config& c, db::volume::VolumePtr host_volume,
                                      std::string_view plugin_id);

}  // namespace kiln::plugin::host::scheduler
