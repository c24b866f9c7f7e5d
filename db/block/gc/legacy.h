// Conversions of reference-graph records written by earlier store formats.
#pragma once

#include <string>
#include <string_view>

#include "db/block/gc/refgraph.h"

namespace db::block::gc {

// The key of a record of the older length-prefixed layout in the current key space.
Result<std::string> LegacyRecordKey(std::string_view legacy);

struct Format3Record {
  bool keep = false;  // the record stays unchanged
  bool has_edge = false;
  RefEdge edge;  // what the current layout needs in its place
};
// Classifies a forward or incoming record of the format that kept every edge as such a pair.
Result<Format3Record> ConvertFormat3Record(std::string_view key);

}  // namespace db::block::gc
