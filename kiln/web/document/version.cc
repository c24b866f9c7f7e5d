#include "kiln/web/document/version.h"

namespace web::document {

const bus::controller::Version& ControllerVersion() {
  static const bus::controller::Version v = bus::controller::MustParseVersion("0.0.1");
  return v;
}

}  // namespace web::document
