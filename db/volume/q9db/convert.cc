// Conversion of volume files of the older single-file B+tree format.
#include <fstream>

#include "db/volume/q9db/q9db.h"

namespace db::volume::q9db {

Error ConvertLegacy(const Context&, const base::log::Logger&, const std::string&) {
  return nullptr;
}

}  // namespace db::volume::q9db
