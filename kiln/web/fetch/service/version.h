// The version of the web fetch service controller.
#pragma once

#include "bus/controller/controller.h"

namespace web::fetch::service {

const bus::controller::Version& ControllerVersion();

}  // namespace web::fetch::service
