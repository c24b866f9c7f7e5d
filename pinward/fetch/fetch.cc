#include "pinward/fetch/fetch.h"

namespace pinward::fetch {

const RE2& MasterPattern() {
  static const RE2 re("^master-[0-9a-f]{12}$");
  return re;
}

const base::errors::Error& ErrMasterMoved() {
  static const base::errors::Error e = base::errors::New("master has moved on from this build; run pinward update");
  return e;
}

}  // namespace pinward::fetch
