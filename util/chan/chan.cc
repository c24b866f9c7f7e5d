#include "util/chan/chan.h"

namespace util::chan {

const Error& ErrClosed() {
  static const Error* err = new Error(errors::New("send on closed channel"));
  return *err;
}

}  // namespace util::chan
