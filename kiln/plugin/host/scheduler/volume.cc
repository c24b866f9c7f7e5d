#include "kiln/plugin/host/scheduler/volume.h"

#include <algorithm>

#include "db/volume/scoped/scoped.h"

namespace kiln::plugin::host::scheduler {

namespace {

// The characters a path segment keeps as they are.
bool PathSegmentKeeps(unsigned char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
    return true;
  }
  return std::string_view("-_.~$&+,:;=@").find(static_cast<char>(ch)) != std::string_view::npos;
}

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char ch : s) {
    if (PathSegmentKeeps(ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace

std::string PluginVolumePrefix(std::string_view instance_key, std::string_view plugin_id) {
  return "plugin-volume/" + EscapePathSegment(instance_key) + "/" + EscapePathSegment(plugin_id) +
         "/";
}

bool PluginSeesWholeHostVolume(const Config& c, std::string_view plugin_id) {
  if (!c.instance_key.empty()) return false;
  return std::find(c.host_export_plugin_ids.begin(), c.host_export_plugin_ids.end(), plugin_id) !=
         c.host_export_plugin_ids.end();
}

db::volume::VolumePtr NewPluginVolume(const Config& c, db::volume::VolumePtr host_volume,
                                      std::string_view plugin_id) {
  if (!host_volume || PluginSeesWholeHostVolume(c, plugin_id)) return host_volume;
  return db::volume::scoped::NewVolume(std::move(host_volume),
                                       PluginVolumePrefix(c.instance_key, plugin_id));
}

}  // namespace kiln::plugin::host::scheduler
