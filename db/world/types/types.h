// The object type index: an object's type is one quad (<key>, <type>, <types/ID>) and the type
// node "types/ID" is an object of its own, so objects can be listed by type.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "db/world/graph.h"
#include "db/world/quadstore/quadstore.h"
#include "db/world/world.h"

namespace db::world::types {

// "type ID empty"
const Error& ErrEmptyTypeID();

// The key of a type's node.
std::string TypeNodeKey(std::string_view type_id);

// Creates the type node when missing.
Error EnsureTypeExists(const Context& ctx, WorldState& ws, std::string_view type_id);
// Gives the object exactly one type quad, that of type_id.
Error SetObjectType(const Context& ctx, WorldState& ws, std::string_view key,
                    std::string_view type_id);
// Empty for an object without a type.
Result<std::string> GetObjectType(const Context& ctx, WorldState& ws, std::string_view key);
Error CheckObjectType(const Context& ctx, WorldState& ws, std::string_view key,
                      std::string_view expected);

// Pages of 1000 keys through the lister; fn answers whether to go on. A world state serves as
// lister through its ListObjectsWithType.
using TypedKeyFn = std::function<Result<bool>(const std::string& key)>;
Error IterateObjectsWithType(const Context& ctx, WorldState& lister, std::string_view type_id,
                             const TypedKeyFn& fn);
Result<std::vector<std::string>> ListObjectsWithType(const Context& ctx, WorldState& lister,
                                                     std::string_view type_id);

// The first complete index of the store's layout with exactly these directions; "graph has no
// complete [d ...] index" when there is none.
Result<quadstore::QuadIndex> FindCompleteIndex(const quadstore::QuadStore& store,
                                               const std::vector<QuadDir>& dirs);

// The keys of the objects with the type, read from the store's (object, predicate, subject)
// index after start_after, at most limit (cut to 1000) of them, in the index's order of subject
// nodes; more tells whether others follow.
Result<ListedObjects> ListObjectsWithTypeOnGraph(const Context& ctx, quadstore::QuadStore& store,
                                                 std::string_view type_id,
                                                 std::string_view start_after, uint32_t limit);

}  // namespace db::world::types
