#include "kiln/plugin/handle-web-view/version.h"

namespace kiln::plugin::handle_web_view {

const bus::controller::Version& ControllerVersion() {
  static const bus::controller::Version v = bus::controller::MustParseVersion("0.0.1");
  return v;
}

}  // namespace kiln::plugin::handle_web_view
