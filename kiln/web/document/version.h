// The version of the web document controller.
#pragma once

#include "bus/controller/controller.h"

namespace web::document {

const bus::controller::Version& ControllerVersion();

}  // namespace web::document
