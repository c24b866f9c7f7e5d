#include "bus/bus/bus.h"

namespace bus::bus {

const Error& ErrBusClosed() {
  static const Error* err = new Error(base::errors::New("controller bus is closed"));
  return *err;
}

}  // namespace bus::bus
