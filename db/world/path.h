// Graph path queries: from a set of object keys, follow quads step by step, each step naming a
// predicate and a direction; and the quad patterns that read sets record for graph reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/block/quad/quad.pb.h"
#include "db/world/world.h"

namespace db::world {

enum class GraphPathDirection : uint8_t {
  kUnspecified = 0,
  // The current key is the subject; the next key is the object.
  kOut = 1,
  // The current key is the object; the next key is the subject.
  kIn = 2,
  // Both lookups; the next key is the subject, or the object when the subject is the current key.
  kBoth = 3,
};

struct GraphPathStep {
  GraphPathDirection direction = GraphPathDirection::kUnspecified;
  // In its text form ("<parent>"), used unchanged.
  std::string predicate;
  // The most quads one lookup of this step returns (per key and direction); non-zero.
  uint32_t limit = 0;
};

struct GraphPathQuery {
  std::vector<std::string> start_keys;
  std::vector<GraphPathStep> steps;
  // The most keys kept after the start and after every step; non-zero.
  uint32_t result_limit = 0;
  bool include_quads = false;
};

struct GraphPathQueryResult {
  // Reached by the last step (the start keys without steps): unique, non-empty, ascending.
  std::vector<std::string> object_keys;
  // With include_quads: every distinct quad followed, sorted.
  std::vector<GraphQuad> quads;
};

// Errors of queries.
const Error& ErrPathResultLimit();    // "graph path result limit must be non-zero"
const Error& ErrPathStepPredicate();  // "graph path step predicate cannot be empty"
const Error& ErrPathStepLimit();      // "graph path step limit must be non-zero"
const Error& ErrPathStepDirection();  // "graph path step direction is invalid"

// Answers q with LookupGraphQuads of ws. A null query gives an empty result.
Result<GraphPathQueryResult> QueryGraphPathWithLookups(const Context& ctx, WorldStateGraph& ws,
                                                       const GraphPathQuery* q);
// The keys of ws's QueryGraphPath.
Result<std::vector<std::string>> CollectGraphPathWithKeys(const Context& ctx, WorldStateGraph& ws,
                                                          const GraphPathQuery& q);
// One step from start keys; no start keys give no keys without asking ws.
Result<std::vector<std::string>> CollectGraphPathStepWithKeys(
    const Context& ctx, WorldStateGraph& ws, const std::vector<std::string>& start_keys,
    GraphPathDirection dir, uint32_t limit, std::string_view predicate);

// The keys in input order without empty ones and repeats, cut at limit (0: no cut), sorted.
std::vector<std::string> UniqueNonEmptyKeys(const std::vector<std::string>& keys, uint32_t limit);
// Ascending by subject, predicate, object, then label.
void SortGraphQuads(std::vector<GraphQuad>& quads);

// A quad pattern of a graph read: canonical texts, an empty term matching anything.
struct GraphPattern {
  std::string subject, predicate, obj, label;
  // Each non-empty term must equal the quad's text byte for byte.
  bool Matches(const GraphQuad& q) const;
};

GraphPattern NewGraphPattern(const GraphQuad& q);

}  // namespace db::world
