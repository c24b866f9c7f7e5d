// Children records: one record per tracked block, listing its child blocks in ascending order
// (each as type byte and digest, back to back). The record exists exactly while the block is
// tracked; an empty value is a tracked block without children.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "db/block/gc/keys.h"
#include "db/kvtx/kvtx.h"

namespace db::block::gc {

const Error& ErrChildNotBlock();  // "child list names a node that is not a block"

struct ChildEdge {
  std::string parent;
  std::string child;  // empty for an edge from "unreferenced"
  bool ok = false;
};
// Classifies an edge: block -> block is a child edge, "unreferenced" -> block names the block's
// own record, anything else is a forward edge (ok false).
ChildEdge ClassifyChildEdge(std::string_view subject, std::string_view object);

// Decodes back-to-back block nodes.
Result<std::vector<std::string>> DecodeChildren(std::string_view value);
// Encodes block names without their "block:" prefix.
std::string EncodeChildren(std::span<const std::string> children);

struct ChildrenRead {
  std::vector<std::string> children;
  bool found = false;
};
Result<ChildrenRead> ReadChildrenTx(const base::context::Context& ctx, kvtx::TxOps& tx,
                                    std::string_view block);

struct ChildrenAdded {
  std::vector<std::string> added;
  bool created = false;
};
Result<ChildrenAdded> AddChildrenTx(const base::context::Context& ctx, kvtx::TxOps& tx,
                                    std::string_view block, std::vector<std::string> children);
Result<bool> RemoveChildTx(const base::context::Context& ctx, kvtx::TxOps& tx,
                           std::string_view block, std::string_view child);

// Sorts and drops duplicates.
void SortUnique(std::vector<std::string>& v);

}  // namespace db::block::gc
