#include "kiln/web/fetch/service/version.h"

namespace web::fetch::service {

const bus::controller::Version& ControllerVersion() {
  static const bus::controller::Version v = bus::controller::MustParseVersion("0.0.1");
  return v;
}

}  // namespace web::fetch::service
