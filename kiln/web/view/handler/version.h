// The version of the web view handler controller.
#pragma once

#include "bus/controller/controller.h"

namespace web::view::handler {

const bus::controller::Version& ControllerVersion();

}  // namespace web::view::handler
