#include "base/chan/chan.h"

namespace base::chan {

const Error& ErrClosed() {
  static const Error* err = new Error(errors::New("send on closed channel"));
  return *err;
}

}  // namespace base::chan
