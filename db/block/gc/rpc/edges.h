// Edges between the graph's form and the messages' form. An absent message element is an edge
// with empty names; order is kept.
#pragma once

#include <span>
#include <vector>

#include "db/block/gc/refgraph.h"
#include "db/block/gc/rpc/rpc.pb.h"

namespace db::block::gc::rpc {

using EdgeMsgs = std::vector<proto::runtime::Owned<::block::gc::rpc::RefEdge>>;

EdgeMsgs ToMsg(std::span<const RefEdge> edges);
std::vector<RefEdge> FromMsg(const EdgeMsgs& edges);

}  // namespace db::block::gc::rpc
