#include "db/world/testing/memgraph.h"

namespace db::world::testing {

namespace {

// Quad nodes are told from value nodes by their top bit.
constexpr uint64_t kQuadBit = uint64_t{1} << 63;

class VecIterator final : public QuadIterator {
 public:
  explicit VecIterator(std::vector<uint64_t> ids) : ids_(std::move(ids)) {}
  bool Next(const Context& ctx) override {
    if (ctx.IsDone()) {
      err_ = ctx.Err();
      return false;
    }
    if (pos_ >= ids_.size()) return false;
    cur_ = ids_[pos_++];
    return true;
  }
  NodeRef Result() const override { return {cur_}; }
  Error Err() const override { return err_; }
  Error Close() override { return nullptr; }

 private:
  std::vector<uint64_t> ids_;
  size_t pos_ = 0;
  uint64_t cur_ = 0;
  Error err_;
};

}  // namespace

uint64_t MemGraph::Intern(const OptValue& v) {
  if (!v) return 0;
  std::string key = GraphValueText(v);
  auto [it, fresh] = ids_.emplace(key, values_.size());
  if (fresh) values_.push_back(v);
  return it->second;
}

void MemGraph::Add(const GraphQuad& q) {
  auto c = GraphQuadToCayleyQuad(&q, false).quad;
  std::array<uint64_t, 4> ids{Intern(c.v[0]), Intern(c.v[1]), Intern(c.v[2]), Intern(c.v[3])};
  const uint64_t qi = quads_.size();
  quads_.push_back(ids);
  for (int d = 0; d < 4; d++) {
    if (ids[d]) index_[d][ids[d]].push_back(qi | kQuadBit);
  }
}

Error MemGraph::ApplyDeltas(const Context&, const std::vector<QuadDelta>& deltas, bool, bool) {
  for (const auto& d : deltas) {
    if (d.remove) return base::errors::New("memgraph: removals are not kept");
    Add(CayleyQuadToGraphQuad(d.quad));
  }
  return nullptr;
}

Result<OptValue> MemGraph::NameOf(const Context&, NodeRef node) {
  if (!node || node.key >= values_.size()) return OptValue{};
  return values_[node.key];
}

QuadIteratorPtr MemGraph::NodesAllIterator(const Context&) {
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i < values_.size(); i++) ids.push_back(i);
  return std::make_unique<VecIterator>(std::move(ids));
}

Result<CayleyQuad> MemGraph::Quad(const Context&, NodeRef quad) {
  quads_read++;
  CayleyQuad out;
  const auto& ids = quads_.at(quad.key & ~kQuadBit);
  for (int d = 0; d < 4; d++) out.v[d] = values_[ids[d]];
  return out;
}

Result<NodeRef> MemGraph::QuadDirection(const Context&, NodeRef quad, QuadDir d) {
  return NodeRef{quads_.at(quad.key & ~kQuadBit)[static_cast<int>(d) - 1]};
}

QuadIteratorPtr MemGraph::QuadIteratorOf(const Context&, QuadDir d, NodeRef node) {
  iterators_opened++;
  const auto& idx = index_[static_cast<int>(d) - 1];
  auto it = idx.find(node.key);
  return std::make_unique<VecIterator>(it == idx.end() ? std::vector<uint64_t>{} : it->second);
}

Result<IteratorSize> MemGraph::QuadIteratorSize(const Context&, QuadDir d, NodeRef node) {
  const auto& idx = index_[static_cast<int>(d) - 1];
  auto it = idx.find(node.key);
  return IteratorSize{it == idx.end() ? 0 : static_cast<int64_t>(it->second.size()), true};
}

QuadIteratorPtr MemGraph::QuadsAllIterator(const Context&) {
  iterators_opened++;
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < quads_.size(); i++) ids.push_back(i | kQuadBit);
  return std::make_unique<VecIterator>(std::move(ids));
}

Result<GraphStats> MemGraph::Stats(const Context&, bool) {
  return GraphStats{static_cast<int64_t>(values_.size() - 1), static_cast<int64_t>(quads_.size()),
                    true};
}

Result<NodeRef> MemGraph::ValueOf(const Context&, const OptValue& v) {
  value_of_calls++;
  if (!v) return NodeRef{};
  auto it = ids_.find(GraphValueText(v));
  return NodeRef{it == ids_.end() ? 0 : it->second};
}

}  // namespace db::world::testing
