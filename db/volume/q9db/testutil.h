// Helpers shared by the disk volume's tests.
#pragma once

#include <memory>

#include "base/log/log.h"
#include "db/q9db/testutil.h"

namespace db::volume::q9db::testutil {

using ::db::q9db::testutil::TempPath;

// A logger whose lines go nowhere but memory.
inline base::log::Logger Quiet() {
  return base::log::Logger(std::make_shared<base::log::MemorySink>());
}

}  // namespace db::volume::q9db::testutil
