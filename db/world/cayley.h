// The quad store as the world sees it (CayleyHandle): typed values, node references, iterators over
// the quads of one node in one direction; quad filters answered singly and in batches over it; and
// a memoising handle for read operations that ask the same questions many times.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "db/world/graph.h"
#include "db/world/world.h"

namespace db::world {

// The terms of a quad: subject 1, predicate 2, object 3, label 4 (0: any).
enum class QuadDir : uint8_t { kAny = 0, kSubject = 1, kPredicate = 2, kObject = 3, kLabel = 4 };
// "subject", "predicate", "object", "label".
std::string_view QuadDirName(QuadDir d);

// A node of a value or a quad; key 0 is no node.
struct NodeRef {
  uint64_t key = 0;
  explicit operator bool() const { return key != 0; }
  friend bool operator==(NodeRef, NodeRef) = default;
};

class QuadIterator {
 public:
  virtual ~QuadIterator() = default;
  virtual bool Next(const Context& ctx) = 0;
  // The quad node of the current result.
  virtual NodeRef Result() const = 0;
  virtual Error Err() const = 0;
  virtual Error Close() = 0;
};
using QuadIteratorPtr = std::unique_ptr<QuadIterator>;

struct IteratorSize {
  int64_t size = 0;
  bool exact = false;
};

struct GraphStats {
  int64_t nodes = 0;
  int64_t quads = 0;
  bool exact = false;
};

struct QuadDelta {
  CayleyQuad quad;
  bool remove = false;
};

// Writes quads into a quad store.
class QuadWriter {
 public:
  virtual ~QuadWriter() = default;
  virtual Error AddQuad(const Context& ctx, const CayleyQuad& q) = 0;
  virtual Error RemoveQuad(const Context& ctx, const CayleyQuad& q) = 0;
  virtual Error ApplyDeltas(const Context& ctx, const std::vector<QuadDelta>& deltas,
                            bool ignore_duplicates, bool ignore_missing) = 0;
  virtual Error Close() = 0;
};
using QuadWriterPtr = std::shared_ptr<QuadWriter>;

class CayleyHandle {
 public:
  virtual ~CayleyHandle() = default;
  virtual Error ApplyDeltas(const Context& ctx, const std::vector<QuadDelta>& deltas,
                            bool ignore_duplicates, bool ignore_missing) = 0;
  virtual Error Close() = 0;
  virtual Result<OptValue> NameOf(const Context& ctx, NodeRef node) = 0;
  virtual Result<QuadWriterPtr> NewQuadWriter(const Context& ctx) = 0;
  virtual QuadIteratorPtr NodesAllIterator(const Context& ctx) = 0;
  virtual Result<CayleyQuad> Quad(const Context& ctx, NodeRef quad) = 0;
  virtual Result<NodeRef> QuadDirection(const Context& ctx, NodeRef quad, QuadDir d) = 0;
  virtual QuadIteratorPtr QuadIteratorOf(const Context& ctx, QuadDir d, NodeRef node) = 0;
  virtual Result<IteratorSize> QuadIteratorSize(const Context& ctx, QuadDir d, NodeRef node) = 0;
  virtual QuadIteratorPtr QuadsAllIterator(const Context& ctx) = 0;
  virtual Result<GraphStats> Stats(const Context& ctx, bool exact) = 0;
  // No node (no error) for a value the graph does not hold.
  virtual Result<NodeRef> ValueOf(const Context& ctx, const OptValue& v) = 0;
};

// A writer that hands each change to h at once, refusing duplicates and missing quads. h must
// outlive it.
QuadWriterPtr NewSingleReplicationWriter(CayleyHandle& h);

// "io: end of stream": returned by a callback, it stops an iteration without an error.
const Error& ErrEndOfStream();

using FullQuadFn = std::function<Error(const CayleyQuad& q)>;

// Present filter values must match; the cheapest bound term's iterator is scanned.
Error IterateFilteredFullQuads(const Context& ctx, CayleyHandle& h, const FullQuadFn& fn,
                               const CayleyQuad& filter);
// Whether a valid quad equal to the filter (labels only through the filter) exists.
Result<bool> CheckQuadExists(const Context& ctx, CayleyHandle& h, const CayleyQuad& filter);
// One quad list per filter; filters that share their cheapest iterator are answered in one scan.
Result<std::vector<std::vector<CayleyQuad>>> CollectFilteredFullQuadsBatch(
    const Context& ctx, CayleyHandle& h, const std::vector<CayleyQuad>& filters, uint32_t limit);

struct ChosenIterator {
  QuadDir dir = QuadDir::kAny;
  NodeRef node;
  bool chosen = false;
};
// The bound term with the smallest iterator (subject, object, predicate, label on ties); not
// chosen when no term is bound or a bound value has no node.
Result<ChosenIterator> SelectQuadFilterIterator(const Context& ctx, CayleyHandle& h,
                                                const CayleyQuad& filter);
bool QuadMatchesFilter(const CayleyQuad& q, const CayleyQuad& filter);

// A handle that remembers node lookups, names, iterator sizes and quad directions of inner for
// one read operation over a graph that does not change meanwhile. inner must outlive it.
std::unique_ptr<CayleyHandle> NewCachedCayleyHandle(CayleyHandle& inner);

}  // namespace db::world
