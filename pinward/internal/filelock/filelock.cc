#include "pinward/internal/filelock/filelock.h"

namespace pinward::internal::filelock {

const base::errors::Error& ErrLocked() {
  static const base::errors::Error err = base::errors::New("locked by another process");
  return err;
}

}  // namespace pinward::internal::filelock
