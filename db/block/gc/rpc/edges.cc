#include "db/block/gc/rpc/edges.h"

namespace db::block::gc::rpc {

EdgeMsgs ToMsg(std::span<const RefEdge> edges) {
  EdgeMsgs out;
  out.reserve(edges.size());
  for (const auto& e : edges) {
    ::block::gc::rpc::RefEdge m;
    m.subject = e.Subject;
    m.object = e.Object;
    m.uncounted = e.Uncounted;
    out.emplace_back(std::move(m));
  }
  return out;
}

std::vector<RefEdge> FromMsg(const EdgeMsgs& edges) {
  std::vector<RefEdge> out;
  out.reserve(edges.size());
  for (const auto& m : edges) {
    if (m) {
      out.push_back({m->subject, m->object, m->uncounted});
    } else {
      out.emplace_back();
    }
  }
  return out;
}

}  // namespace db::block::gc::rpc
