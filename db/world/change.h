// Change sets (what changed between two sequence numbers), change filters and change interests
// (which change sets a watcher may care about, in a form an index can file).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/block/quad/quad.pb.h"
#include "db/world/world.h"

namespace db::world {

class ReadSet;
using ReadSetPtr = std::shared_ptr<ReadSet>;

// What changed in a world between two sequence numbers. An unknown change set is not described
// and concerns every watcher; a known one with no keys and no quads describes no change.
struct ChangeSet {
  bool unknown = false;
  // Keys of objects created, changed or removed.
  std::vector<std::string> keys;
  // Quads added or removed.
  std::vector<GraphQuad> quads;
};

ChangeSetPtr NewUnknownChangeSet();

// True for an empty filter or an unknown change set; else the filter's answer.
bool Accepts(const ChangeFilter& filter, const ChangeSetPtr& cs);

// One position of a quad.
enum class QuadField : uint8_t { kSubject = 0, kPredicate = 1, kObject = 2, kLabel = 3 };

// One bound position of a quad: an index key.
struct QuadTerm {
  QuadField field = QuadField::kSubject;
  std::string value;
  friend bool operator==(const QuadTerm&, const QuadTerm&) = default;
};

struct QuadTermHash {
  size_t operator()(const QuadTerm& t) const noexcept;
};

// The four terms of q in position order, empty values included.
std::array<QuadTerm, 4> QuadTerms(const GraphQuad& q);

// Which change sets a watcher may care about. keys and terms over-approximate and let an index
// pick candidates; filter has the last word. With all set, keys and terms are not used.
struct ChangeInterest {
  ChangeFilter filter;
  std::vector<std::string> keys;
  std::vector<QuadTerm> terms;
  bool all = false;
  // Read sets whose interests the watcher shares.
  std::vector<ReadSetPtr> shared;
};

using ChangeInterestPtr = std::shared_ptr<const ChangeInterest>;

// An interest with the filter and all set: the interest of a plain change watch.
ChangeInterest NewChangeInterest(ChangeFilter filter);

// True for an absent interest; else Accepts of its filter.
bool Accepts(const ChangeInterest* interest, const ChangeSetPtr& cs);

// Folds second into first. An absent first gives second itself; either side unknown, or more
// than limit keys (deduplicated) plus quads, gives a new unknown set. Neither side is changed.
ChangeSetPtr MergeChangeSets(const ChangeSetPtr& first, const ChangeSetPtr& second, int64_t limit);

// The limit the engines pass to MergeChangeSets.
inline constexpr int64_t kMergeLimit = 4096;

}  // namespace db::world
