// The version of the plugin web view handling controller.
#pragma once

#include "bus/controller/controller.h"

namespace kiln::plugin::handle_web_view {

const bus::controller::Version& ControllerVersion();

}  // namespace kiln::plugin::handle_web_view
