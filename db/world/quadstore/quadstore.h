// The key-value quad store: the world's graph of quads kept in a flat key-value store.
//
// Every value and every quad has an id (1 and up; 0 is no node) taken from one counter. Keys are
// hierarchical: a bucket name, "/", then one key inside the bucket ("\" escapes "/" and "\"):
//   "l/" + decimal id            -> the log record of a node (its value) or of a quad (its four
//                                   node ids), protocol-buffer encoded
//   "v/" + base58 value hash     -> the node id holding the value (unsigned varint)
//   "n/" + base58 value hash     -> the node's reference count (unsigned varint)
//   index bucket + "/" + ids     -> posting list: the ids of the quads at that position
//                                   (unsigned varints). The bucket has one letter per direction
//                                   ("s", "p", "o", "c"); the ids are base 62, joined by ":"
//   "d/" + letter + ":" + id     -> the number of quads holding the node in that direction
//   "m/size", "m/horizon", "m/nodes" -> the quad count, the highest id handed out and the node
//                                   count (8 bytes, little-endian)
// A node whose last quad goes is removed. Sizes of direction iterators are exact counts; a
// direction without a complete index that starts with it is answered by a scan of the log.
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
  bool deleted = false;
  std::string value;                  // node records: the value's text form
  std::array<uint64_t, 4> terms{};    // quad records: s, p, o, l node ids
};
inline constexpr std::string_view kLogPrefix = "l/";
// Decodes a log record; key, when not empty, must be the log key of the record's id.
Result<LogRecord> DecodeLogRecord(std::string_view key, std::string_view value);
std::string EncodeLogRecord(const LogRecord& rec);

// ---- the key layout, for tools that read the tree directly ----
// The segments of a flat key (an escape "\" takes the next byte as it is; an empty last segment
// is dropped). A key ending in a lone "\" is refused.
Result<std::vector<std::string>> DecodeFlatKey(std::string_view key);
// "l/" + the id in decimal.
std::string GraphLogKey(uint64_t id);
// The bucket name of an index: one letter per direction ("s", "p", "o", "c", "a"; "0" others).
std::string IndexBucketName(const QuadIndex& index);
// Base 62 (0-9, a-z, A-Z) of ids, as posting keys write them.
std::string Base62(uint64_t id);
// The ids of a posting key: "want %d IDs, got %d", "bad ID %q".
Result<std::vector<uint64_t>> DecodePostingKey(std::string_view segment, size_t n);
// Unsigned varints back to back: "bad uvarint".
Result<std::vector<uint64_t>> DecodeUvarints(std::string_view data);
// One unsigned varint from the start of data; none when empty, truncated or overflowing.
std::optional<uint64_t> FirstUvarint(std::string_view data);
// The 20-byte hash that names a value's node.
std::string ValueHash(const OptValue& v);
inline constexpr size_t kValueHashSize = 20;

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

  // Rebuilds the postings of every index of the layout from the log records: every key of the
  // index buckets is removed, then each quad record is posted again.
  Error RebuildIndexes(const Context& ctx);

  // Called per entry of an index scan with the open direction's node id; live tells whether any
  // quad under the entry still exists (the postings are read whole, sorted by the open id, first). ErrEndOfStream() stops the scan without an error.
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
