// The bucket set-up package: its version. It registers no factory and runs no controller; the
// storage node controller does the work of setting buckets up.
#pragma once

#include <string_view>

#include "bus/controller/controller.h"

namespace db::bucket::setup {

inline constexpr std::string_view kVersionText = "0.0.1";

inline const bus::controller::Version& Version() {
  static const bus::controller::Version v = bus::controller::MustParseVersion(kVersionText);
  return v;
}

}  // namespace db::bucket::setup
