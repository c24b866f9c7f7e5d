// Committed changes held in memory between checkpoints (the overlay and its key filter), and the
// delta trees a delta checkpoint leaves behind, with their on-disk filters.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "db/kvtx/kvtx.h"
#include "db/q9db/node.h"
#include "util/ptree/ptree.h"

namespace db::q9db {

// One committed change of a key. Its key and inline value are views into `own`, the bytes of the
// record that wrote it.
struct OEntry {
  std::string_view key;
  bool del = false;
  Value val;
  uint64_t seq = 0;
  std::shared_ptr<const std::string> own;
  // The accounted size: 128 bytes plus the key and inline value.
  int64_t Accounted() const { return 128 + int64_t(key.size() + (del ? 0 : val.inl.size())); }
};

class Overlay {
 public:
  using Tree = util::ptree::Map<std::string_view, OEntry, kvtx::KeyLess>;

  // Files the entry under its key: a deletion in `dead`, anything else in `live`. Returns the
  // entry it replaced, from either tree.
  std::optional<OEntry> Set(const OEntry& e);
  const OEntry* Get(std::string_view key) const;
  bool GetDead(std::string_view key) const { return dead_.Contains(key); }
  bool HasDead() const { return !dead_.Empty(); }
  // Every entry of both trees in key order until visit returns false.
  void Scan(const std::function<bool(const OEntry&)>& visit) const;
  size_t Len() const { return live_.Size() + dead_.Size(); }
  bool Empty() const { return live_.Empty() && dead_.Empty(); }
  const Tree& live() const { return live_; }

 private:
  Tree live_;
  Tree dead_;
};

// The in-memory key filter of an overlay: about ten bits per accounted entry, six probe bits in
// one 64-bit word, set with atomic or-operations so that states sharing it may read it while the
// writer adds keys.
class Filter {
 public:
  explicit Filter(int64_t budget);
  void Add(std::string_view key);
  bool MayHave(std::string_view key) const;
  size_t Words() const { return n_; }

 private:
  uint64_t seed_;
  size_t n_;
  std::unique_ptr<std::atomic<uint64_t>[]> words_;
};

// Probe of a hash h into n words: (word index, mask).
std::pair<size_t, uint64_t> FilterProbe(uint64_t h, size_t n);

// A delta tree: its reference, its filter words and where they lie.
struct Delta {
  DeltaRef ref;
  std::vector<uint64_t> filter;
  std::vector<Run> filter_pages;
  bool Has(std::string_view key) const;
};
using DeltaPtr = std::shared_ptr<const Delta>;

Result<DeltaPtr> LoadDelta(Storage* s, const DeltaRef& ref);
Result<std::vector<DeltaPtr>> LoadDeltas(Storage* s, const std::vector<DeltaRef>& refs,
                                         const std::vector<DeltaPtr>& loaded);
// The head page of a delta with these filter words and filter runs (for the checkpoint writer
// and tests).
Result<std::string> EncodeDeltaHead(std::span<const uint64_t> words, std::span<const Run> runs);
std::string EncodeDeltaFilter(std::span<const uint64_t> words);
void AddDeltaFilter(std::span<uint64_t> words, std::string_view key);

}  // namespace db::q9db
