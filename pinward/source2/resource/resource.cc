#include "pinward/source2/resource/resource.h"

namespace pinward::source2::resource {

const base::errors::Error& ErrTruncated() {
  static const base::errors::Error err = base::errors::New("The resource is truncated");
  return err;
}

}  // namespace pinward::source2::resource
