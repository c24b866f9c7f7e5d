// Helpers shared by the files of the IAVL tree.
#pragma once

#include "db/kvtx/block/iavl/iavl.h"

namespace db::kvtx::block::iavl {

// A walk that descends from an inner node needs a strictly shorter child: heights are
// recomputed from the children on every change, so a child that is not shorter is damage (or
// a node naming an ancestor) and ends the walk.
Error CheckChildHeight(const NodeBlock& parent, const NodePtr& child);
// The value at a value cursor: the whole blob, or the block's raw bytes (empty when absent).
Result<std::string> ReadValueAt(const Context& ctx, const bk::Cursor& vc, bool is_blob);
Result<std::string> NodeToValue(const Context& ctx, const NodeBlock& leaf, const bk::Cursor& c);

}  // namespace db::kvtx::block::iavl
