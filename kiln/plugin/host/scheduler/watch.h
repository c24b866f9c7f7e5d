// Choosing an instance's manifest from the world: the start-up candidates that the plugin host
// object links, without missing ones, manifests marked incompatible, manifests without a verified
// release authorization (unless the manifest world is local) and release revisions below one
// already run; the best one runnable where it lies becomes the candidate to execute.
#pragma once

#include "db/world/world.h"
#include "kiln/plugin/host/scheduler/instance.h"

namespace kiln::plugin::host::scheduler {

// One evaluation over ws for the hosts; whether the execute state changed.
Result<bool> SelectWorldManifest(const Context& ctx, PluginInstance& inst,
                                 db::world::WorldState& ws, const PluginHostSetPtr& hosts);

// Evaluates again after every change of the world until ctx ends; a failed evaluation is logged
// and waits for the next change.
Error WatchWorldManifests(const Context& ctx, PluginInstance& inst, db::world::WorldState& ws,
                          const PluginHostSetPtr& hosts);

}  // namespace kiln::plugin::host::scheduler
