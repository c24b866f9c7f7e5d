#include "kiln/web/view/handler/version.h"

namespace web::view::handler {

const bus::controller::Version& ControllerVersion() {
  static const bus::controller::Version v = bus::controller::MustParseVersion("0.0.1");
  return v;
}

}  // namespace web::view::handler
