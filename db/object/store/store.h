// Store: access to the object stores of a volume, the part of the volume store that the
// object-store RPC serves.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "db/object/object.h"

namespace db::object::store {

using base::context::Context;
using base::errors::Error;
using base::errors::Result;

struct Access {
  std::shared_ptr<ObjectStore> store;
  // Called once by the caller when done with the object store; never null.
  std::function<void()> release;
};

class Store {
 public:
  virtual ~Store() = default;
  // Opens the named object store; an id never used gives an empty store. released, when given,
  // may be called by the volume when the object store stops being usable first.
  virtual Result<Access> AccessObjectStore(const Context& ctx, std::string_view id,
                                           std::function<void()> released) = 0;
  // Removes every key of the named object store.
  virtual Error DeleteObjectStore(const Context& ctx, std::string_view id) = 0;
};

}  // namespace db::object::store
