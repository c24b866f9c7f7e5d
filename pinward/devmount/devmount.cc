#include "pinward/devmount/devmount.h"

namespace pinward::devmount {

const base::errors::Error& ErrDevSession() {
  static const base::errors::Error err = base::errors::New("a Pinward development session is running in this game");
  return err;
}

}  // namespace pinward::devmount
