#include "pinward/source2/kv3/kv3.h"

namespace pinward::source2::kv3 {

const base::errors::Error& ErrTruncated() {
  static const base::errors::Error err = base::errors::New("KeyValues3 data is truncated");
  return err;
}

}  // namespace pinward::source2::kv3
