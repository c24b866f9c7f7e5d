#include "kiln/entrypoint/fatal.h"

namespace kiln::entrypoint {

FatalSlot& ProcessFatalSlot() {
  static auto* slot = new FatalSlot();
  return *slot;
}

}  // namespace kiln::entrypoint
