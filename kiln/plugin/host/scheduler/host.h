// What the scheduler needs of a plugin host: its platform id and running one plugin. Hosts are
// compared by identity.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "bus/directive/directive.h"
#include "kiln/plugin/host/root/root.h"

namespace kiln::plugin::host::scheduler {

using base::context::Context;
using base::errors::Error;

// The scheduler runs plugins on the hosts' own interface.
using ExecuteRequest = root::ExecutePluginRequest;
using SchedulerPluginHost = root::PluginHost;

using PluginHostPtr = std::shared_ptr<SchedulerPluginHost>;

}  // namespace kiln::plugin::host::scheduler
