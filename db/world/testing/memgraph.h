// A small in-memory quad store for tests and benchmarks, counting the calls a test may care about.
#pragma once

#include <array>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/world/cayley.h"

namespace db::world::testing {

class MemGraph final : public CayleyHandle {
 public:
  // Adds a quad of texts (parsed as graph values).
  void Add(const GraphQuad& q);

  Error ApplyDeltas(const Context& ctx, const std::vector<QuadDelta>& deltas, bool, bool) override;
  Error Close() override { return nullptr; }
  Result<QuadWriterPtr> NewQuadWriter(const Context&) override {
    return NewSingleReplicationWriter(*this);
  }
  Result<OptValue> NameOf(const Context& ctx, NodeRef node) override;
  QuadIteratorPtr NodesAllIterator(const Context& ctx) override;
  Result<CayleyQuad> Quad(const Context& ctx, NodeRef quad) override;
  Result<NodeRef> QuadDirection(const Context& ctx, NodeRef quad, QuadDir d) override;
  QuadIteratorPtr QuadIteratorOf(const Context& ctx, QuadDir d, NodeRef node) override;
  Result<IteratorSize> QuadIteratorSize(const Context& ctx, QuadDir d, NodeRef node) override;
  QuadIteratorPtr QuadsAllIterator(const Context& ctx) override;
  Result<GraphStats> Stats(const Context& ctx, bool exact) override;
  Result<NodeRef> ValueOf(const Context& ctx, const OptValue& v) override;

  int value_of_calls = 0;
  int iterators_opened = 0;
  int quads_read = 0;

 private:
  uint64_t Intern(const OptValue& v);
  std::unordered_map<std::string, uint64_t> ids_;
  std::vector<OptValue> values_{std::nullopt};  // id 0 is no node
  std::vector<std::array<uint64_t, 4>> quads_;
  std::array<std::unordered_map<uint64_t, std::vector<uint64_t>>, 4> index_;
};

}  // namespace db::world::testing
