// Iteration over an in-memory snapshot of keys and values, for stores and layers that hold their
// data in a Map.
#pragma once

#include <string>
#include <string_view>

#include "db/kvtx/kvtx.h"
#include "util/ptree/ptree.h"

namespace db::kvtx {

// Keys to values in key order; copies are constant-time snapshots.
using Map = util::ptree::Map<std::string, std::string, KeyLess>;

// An iterator over the keys of snap with the prefix, ascending or descending. It owns the snapshot.
IteratorPtr NewMapIterator(Map snap, std::string_view prefix, bool reverse);

// Calls fn for every key of snap with the prefix in ascending order; stops at fn's first error
// and returns it. Fails at once with ctx's error when ctx has ended.
Error ScanMap(const Context& ctx, const Map& snap, std::string_view prefix, const ScanFn& fn);

}  // namespace db::kvtx
