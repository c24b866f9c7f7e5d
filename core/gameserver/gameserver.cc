#include "core/gameserver/gameserver.h"

namespace core::gameserver {

const base::errors::Error& ErrLinuxOnly() {
  static const base::errors::Error e = base::errors::New("dedicated game servers run on Linux");
  return e;
}

const RE2& ProcessLinePattern() {
  static const RE2 re(R"(^-\S* +(\d+) \S+ \S+ (.+)$)");
  return re;
}

}  // namespace core::gameserver
