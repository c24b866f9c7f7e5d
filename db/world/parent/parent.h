// Parent links: a child's parent is the quad (<child>, <parent>, <parent key>).
#pragma once

#include <string>

#include "db/world/graph.h"
#include "db/world/world.h"

namespace db::world::parent {

// Empty when the object has no parent link.
Result<std::string> GetObjectParent(const Context& ctx, WorldState& ws, std::string_view key);
// Links child to parent_key. With replace, every other parent link goes (an empty parent key
// clears them all); without it an empty parent key does nothing.
Error SetObjectParent(const Context& ctx, WorldState& ws, std::string_view child,
                      std::string_view parent_key, bool replace);

}  // namespace db::world::parent
