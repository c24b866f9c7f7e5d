// The key-value quad store: the world's graph of quads kept in a flat key-value store.
//
// Every value and every quad has a node id (1 and up; 0 is no node) taken from one counter. Keys:
//   "n/" + value text            -> node id (8 bytes, big-endian)
//   "l/" + id                    -> the log record of a node (its value and reference count) or
//                                   of a quad (its four node ids; no value)
//   "p/" + s p o l ids           -> quad id (the quad's primary key; label id 0 when absent)
//   "i/" + dirs + "/" + ids + id -> empty: one entry per quad in every index, the index's
//                                   directions' node ids in order, then the quad id
//   "c/" + dir + id              -> the number of quads holding the node in that direction
//   "m/horizon", "m/nodes", "m/quads" -> counters
// A node whose last quad goes is removed. Sizes of direction iterators are exact counts; a
// direction without a complete index that starts with it is answered by a scan of all quads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/kvtx/quadgraph/quadgraph.h"
#include "db/world/cayley.h"

namespace db::world::quadstore {

const Error& ErrQuadExists();     // "quad exists"
const Error& ErrQuadNotExist();   // "quad does not exist"

enum class IndexState : uint8_t { kComplete = 0, kBuilding = 1, kDropping = 2 };

struct QuadIndex {
  std::vector<QuadDir> dirs;
  bool unique = false;
  IndexState state = IndexState::kComplete;
  friend bool operator==(const QuadIndex&, const QuadIndex&) = default;
};

// (subject, predicate) and (object, predicate, subject), neither unique, both complete.
std::vector<QuadIndex> DefaultLayout();

// The options of a store: "trust_quad_indexes" (the layout to use, when not empty) and
// "assume_default_idx" (the default layout).
struct Options {
  std::vector<QuadIndex> trust_quad_indexes;
  bool assume_default_idx = false;
};

// The delta error of a quad: the action ("add" or "delete"), a blank, the quad as
// "<s> -- <p> -> <o>", then ": " and the cause.
Error DeltaError(std::string_view action, const CayleyQuad& q, Error cause);

// A record of the store's log, as read back from one "l/" key and its value.
struct LogRecord {
  uint64_t id = 0;
  bool is_quad = false;
  std::string value;                  // node records: the value's text form
  uint64_t refs = 0;                  // node records: quad terms that hold the node
  std::array<uint64_t, 4> terms{};    // quad records: s, p, o, l node ids
};
inline constexpr std::string_view kLogPrefix = "l/";
Result<LogRecord> DecodeLogRecord(std::string_view key, std::string_view value);

class QuadStore final : public CayleyHandle {
 public:
  QuadStore(std::shared_ptr<kvtx::Store> kv, Options opts);

  Error ApplyDeltas(const Context& ctx, const std::vector<QuadDelta>& deltas,
                    bool ignore_duplicates, bool ignore_missing) override;
  Error Close() override { return nullptr; }
  Result<OptValue> NameOf(const Context& ctx, NodeRef node) override;
  Result<QuadWriterPtr> NewQuadWriter(const Context& ctx) override;
  QuadIteratorPtr NodesAllIterator(const Context& ctx) override;
  Result<CayleyQuad> Quad(const Context& ctx, NodeRef quad) override;
  Result<NodeRef> QuadDirection(const Context& ctx, NodeRef quad, QuadDir d) override;
  QuadIteratorPtr QuadIteratorOf(const Context& ctx, QuadDir d, NodeRef node) override;
  Result<IteratorSize> QuadIteratorSize(const Context& ctx, QuadDir d, NodeRef node) override;
  QuadIteratorPtr QuadsAllIterator(const Context& ctx) override;
  Result<GraphStats> Stats(const Context& ctx, bool exact) override;
  Result<NodeRef> ValueOf(const Context& ctx, const OptValue& v) override;

  // The quads of a log record read back.
  Result<CayleyQuad> QuadOfRecord(const Context& ctx, const LogRecord& rec);
  // One list per filter (see CollectFilteredFullQuadsBatch).
  Result<std::vector<std::vector<CayleyQuad>>> CollectFilteredQuadsBatch(
      const Context& ctx, const std::vector<CayleyQuad>& filters, uint32_t limit);

  const std::vector<QuadIndex>& Layout() const { return layout_; }

  // Called per entry of an index scan with the open direction's node id; live tells whether any
  // quad under the entry still exists. ErrEndOfStream() stops the scan without an error.
  using IndexEntryFn = std::function<Error(uint64_t open_id, const std::function<Result<bool>()>& live)>;
  // Scans index by the node ids of all its directions but the last, after the open direction's
  // node id after (0: from the start), in ascending open id order.
  Error ScanIndex(const Context& ctx, const QuadIndex& index, std::span<const uint64_t> prefix,
                  uint64_t after, const IndexEntryFn& fn);

 private:
  friend class QuadStoreTest;
  std::shared_ptr<kvtx::Store> store_;
  kvtx::quadgraph::KV kv_;
  std::vector<QuadIndex> layout_;
};

// The graph handle of a world: the quad store and its single-replication quad writer.
struct Graph {
  std::shared_ptr<QuadStore> store;
  QuadWriterPtr writer;
  Error Close() {
    if (writer) (void)writer->Close();
    return store ? store->Close() : nullptr;
  }
};

Result<Graph> NewGraph(const Context& ctx, std::shared_ptr<kvtx::Store> store, Options opts);

}  // namespace db::world::quadstore
