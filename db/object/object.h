// An object store: an independent key-value store inside a volume. It behaves exactly like a
// key-value Store, so every layer and runner of db/kvtx applies to it.
#pragma once

#include "db/kvtx/kvtx.h"

namespace db::object {

using ObjectStore = ::db::kvtx::Store;

}  // namespace db::object
