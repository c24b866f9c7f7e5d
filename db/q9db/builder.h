// Building copy-on-write B-trees from sorted changes: the sequential page writer that places new
// pages in reserved runs, node drafts, the builder that rewrites only the paths to changed keys,
// and the delta helpers of checkpoints (writing a delta's filter and head, listing a delta's
// pages, merging deltas in key order).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/q9db/overlay.h"
#include "util/semaphore/semaphore.h"

namespace db::q9db {

// A stored value that owns its inline bytes.
struct DVal {
  std::string inl;
  ExtentRef ref;
  bool is_ref = false;
  bool del = false;
  static DVal Of(const Value& v) { return DVal{std::string(v.inl), v.ref, v.is_ref, v.del}; }
  Value View() const { return Value{inl, ref, is_ref, del}; }
  size_t Size() const { return View().Size(); }
  friend bool operator==(const DVal&, const DVal&) = default;
};

// One entry of a build's input, sorted by key. A change with del set removes the key; a value
// with its own del flag is a delete mark kept inside a delta.
struct Change {
  std::string key;
  bool del = false;
  DVal val;
};

struct LeafEntry {
  std::string key;
  DVal val;
};

struct Draft;
using DraftPtr = std::shared_ptr<Draft>;

// A node not written yet. Inner drafts hold child page numbers, or 0 where the child is still a
// draft (in sub); keys[0] of an inner draft is empty.
struct Draft {
  bool leaf = false;
  std::vector<std::string> keys;
  std::vector<DVal> vals;
  std::vector<uint64_t> kids;
  std::vector<DraftPtr> sub;
  size_t Fill() const;
  Result<std::string> Encode() const;
};

// One entry of a node under construction: the separator under which it sits (none for the
// leftmost child of the whole tree), and its page or its draft.
struct Child {
  std::optional<std::string> low;
  uint64_t page = 0;
  DraftPtr d;
};

inline constexpr size_t kPageEntryBytes = 4089;

size_t LeafEntrySize(std::string_view key, const DVal& v);
size_t InnerEntrySize(std::string_view key);
// The end index of each page for entries of these sizes, aiming at an even fill.
std::vector<size_t> SplitSizes(std::span<const size_t> sizes);

// Writes pages in runs handed out by reserve, gathering up to 1 MiB per write.
class PageWriter {
 public:
  using ReserveFn = std::function<Result<Run>(uint64_t want)>;
  using WriteFn = std::function<Error(Bytes data, uint64_t page)>;
  PageWriter(Cache* cache, ReserveFn reserve, WriteFn write)
      : cache_(cache), reserve_(std::move(reserve)), write_(std::move(write)) {}

  void SetReserve(ReserveFn f) { reserve_ = std::move(f); }
  void SetWrite(WriteFn f) { write_ = std::move(f); }
  Result<uint64_t> Claim();
  Result<uint64_t> Add(const Draft& d);
  Result<uint64_t> AddRaw(Bytes page);
  Error Flush();

  const std::vector<Run>& runs() const { return runs_; }
  uint64_t next() const { return next_; }
  uint64_t count() const { return count_; }

 private:
  Result<uint64_t> Put(Bytes page);
  Cache* cache_;
  ReserveFn reserve_;
  WriteFn write_;
  std::vector<Run> runs_;
  uint64_t next_ = 0;
  std::string buf_;
  uint64_t at_ = 0;
  uint64_t count_ = 0;
};

class Builder {
 public:
  Builder(Pager* p, PageWriter* out) : p_(p), out_(out) {}

  // The new tree over root (0 for none) with the sorted changes applied: its top child, or none
  // for an empty tree. Leaves are written; inner drafts wait for Place.
  Result<std::optional<Child>> Build(uint64_t root, std::span<const Change> changes);
  // Writes the inner drafts under top (top then holds a page) and flushes the page writer.
  Error Place(Child& top);

  // Pages of the old tree that the build replaced, in the order met.
  std::vector<uint64_t> freed;

 private:
  Result<std::vector<Child>> Apply(uint64_t page, const KeyRange& r,
                                   std::span<const Change> changes);
  Result<std::vector<Child>> ApplyInner(const Node& node, const KeyRange& r,
                                        const std::optional<std::string>& low,
                                        std::span<const Change> changes);
  // Checks a leaf met depth levels below the root against the depth of the first one.
  Error LeafAt(size_t depth);
  Result<std::vector<Child>> Rebalance(std::vector<Child> kids);
  Result<std::pair<size_t, bool>> FillOf(const Child& c);
  Result<bool> Fits(const Child& a, const Child& b);
  Result<Child> Merge(const Child& a, const Child& b);
  Result<DraftPtr> DraftFor(const Child& c);
  Error Emit(std::vector<Child>& kids);
  Error PlaceDraft(Draft& d, uint64_t* page);

  Pager* p_;
  PageWriter* out_;
  util::semaphore::Semaphore permits_{32};  // read-ahead loads at once
  std::vector<uint64_t> path_;  // the pages from the root to the one being rebuilt
  size_t leaf_depth_ = 0;       // of the first leaf met; 0 before
};

// A damaged tree whose leaves lie at different depths.
Error ErrUneven();

void MergeLeaf(std::vector<LeafEntry>& out, const Node* node, std::span<const Change> changes);
std::vector<Child> PackLeaves(std::vector<LeafEntry> entries);
std::vector<Child> PackInner(std::vector<Child> kids);
DraftPtr DraftOf(const Node& n);

// Deltas.

// Writes the filter pages and head page of a delta whose tree has root; pages is left for the
// caller to fill in.
Result<DeltaPtr> WriteDelta(PageWriter& out, uint64_t root, std::vector<uint64_t> words);
// Appends every page of the tree under root, level by level; only the first page of the leaf level
// is read.
Error TreePages(Pager& p, std::vector<uint64_t>& list, uint64_t root);
// Appends every page of the delta: its tree level by level, its head and its filter pages.
Error DeltaPages(Pager& p, std::vector<uint64_t>& list, const Delta& d);
// At most limit entries of the deltas (newest first) in key order, strictly after `after`; on
// equal keys the newer delta wins. done is set when the deltas are exhausted.
struct DeltaScan {
  std::vector<Change> changes;
  bool done = false;
};
Result<DeltaScan> ScanDeltas(Pager& p, std::span<const DeltaPtr> deltas,
                             const std::optional<std::string>& after, size_t limit);

// The sorted union of two sorted lists; where both hold a key, the newer entry.
std::vector<Change> OverChanges(std::vector<Change> newer, std::vector<Change> older);

}  // namespace db::q9db
