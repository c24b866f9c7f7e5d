// B-tree node pages, the sharded clock cache of decoded nodes, the pager that reads through it,
// tree descents for single keys and sorted key batches, and the cursor of ordered walks.
#pragma once

#include <atomic>
#include <bit>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/context/context.h"
#include "db/q9db/format.h"
#include "db/q9db/storage.h"

namespace db::q9db {

// The head of key bytes: their first 8 bytes read big-endian, missing bytes taken as zero.
inline uint64_t HeadOf(std::string_view b) {
  uint64_t h = 0;
  size_t n = std::min<size_t>(b.size(), 8);
  for (size_t i = 0; i < n; i++) h |= uint64_t(uint8_t(b[i])) << (56 - 8 * i);
  return h;
}

// A shared pointer that tasks load and replace at once; loads take no lock. (The standard
// library's atomic shared pointer of this toolchain was seen to lose a wake-up under contention,
// so the cell is built here.) The pointer sits in a box reached through an atomic raw pointer; a
// reader announces itself on one of 16 counters before it loads the box and copies the pointer
// out of it, and a replaced box is deleted only once every counter has been seen at zero after
// the replacement, so that no reader can still be inside it.
template <class T>
class SharedCell {
 public:
  SharedCell() = default;
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;
  ~SharedCell() {
    delete cur_.load();
    for (Box* b : retired_) delete b;
  }

  std::shared_ptr<T> load() const {
    std::atomic<int64_t>& n = readers_[Stripe()].n;
    n.fetch_add(1);
    const Box* b = cur_.load();
    std::shared_ptr<T> p = b ? b->p : nullptr;
    n.fetch_sub(1);
    return p;
  }
  // Calls f with the pointer held (or null) without copying it: what it points to stays alive
  // until f returns.
  template <class F>
  auto Peek(F&& f) const {
    std::atomic<int64_t>& n = readers_[Stripe()].n;
    n.fetch_add(1);
    const Box* b = cur_.load();
    auto r = f(b ? b->p.get() : nullptr);
    n.fetch_sub(1);
    return r;
  }
  void store(std::shared_ptr<T> p) {
    std::lock_guard l(mu_);
    Replace(std::move(p));
  }
  // Replaces the pointer with desired when it still is expected.
  bool compare_exchange_strong(const std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::lock_guard l(mu_);
    const Box* b = cur_.load();
    if ((b ? b->p : nullptr) != expected) return false;
    Replace(std::move(desired));
    return true;
  }

 private:
  struct Box {
    std::shared_ptr<T> p;
  };
  struct alignas(64) Readers {
    std::atomic<int64_t> n{0};
  };
  static size_t Stripe() {
    static std::atomic<size_t> next{0};
    thread_local size_t mine = next.fetch_add(1, std::memory_order_relaxed) % 16;
    return mine;
  }
  // mu_ held.
  void Replace(std::shared_ptr<T> p) {
    Box* old = cur_.exchange(p ? new Box{std::move(p)} : nullptr);
    if (old) retired_.push_back(old);
    if (retired_.empty()) return;
    for (const Readers& r : readers_) {
      if (r.n.load() != 0) return;
    }
    for (Box* b : retired_) delete b;
    retired_.clear();
  }

  mutable Readers readers_[16];
  std::atomic<Box*> cur_{nullptr};
  std::mutex mu_;
  std::vector<Box*> retired_;
};

// No tree of this engine is deeper than this: 4096-byte pages hold at least two children each,
// so 64 levels cover any file. A damaged page that points back up the tree would otherwise make
// a descent loop for ever.
inline constexpr size_t kMaxDepth = 64;
// Node pages lie past the fixed pages 0 to 3, at offsets that 64 bits can hold.
inline constexpr bool NodePage(uint64_t page) {
  return page >= 4 && page < ~uint64_t{0} / kPageSize;
}
// "page N outside the file's pages", wrapped around the checksum error.
Error ErrNotNodePage(uint64_t page);
// "tree deeper than 64 levels", wrapped around the checksum error.
Error ErrTooDeep();
// A page whose keys lie outside the range that its parent's separators give it: a valid page
// written somewhere else, which no checksum can tell apart.
Error ErrMisplaced(uint64_t page);

// The key range [lo, hi) that the separators on the path from the root give a page; a side
// without a bound is open.
struct KeyRange {
  std::string_view lo, hi;
  bool has_lo = false, has_hi = false;
};

class Node {
 public:
  // Decodes a 4096-byte page; keys and inline values stay views into it.
  static Result<std::shared_ptr<const Node>> Decode(std::shared_ptr<const std::string> page);

  bool leaf() const { return leaf_; }
  size_t n() const { return ents_.size(); }
  int cost() const { return int(kPageSize + 10 * n()); }
  std::string_view Key(size_t i) const {
    const Ent& e = ents_[i];
    return {base_ + e.key, size_t(e.end - e.key)};
  }
  // The first position at or after lo whose key is at least key, and whether it equals key.
  std::pair<size_t, bool> SearchFrom(size_t lo, std::string_view key) const;
  // Every value was checked against the page's bounds when it was decoded, so reading one again
  // needs no checks.
  Value Val(size_t i) const {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(base_) + ents_[i].end;
    switch (b[0]) {
      case 0: {
        uint64_t n = 0;
        size_t at = 1;
        for (int shift = 0;; shift += 7) {
          uint8_t c = b[at++];
          n |= uint64_t(c & 0x7F) << shift;
          if (c < 0x80) break;
        }
        return Value::Inline({reinterpret_cast<const char*>(b) + at, size_t(n)});
      }
      case 1:
        return Value::Extent(ExtentRef{Get64(b + 1), Get32(b + 9), Get32(b + 13)});
      default:
        return Value::Deleted();
    }
  }
  // Whether leaf entry i is a delete mark, without decoding its value.
  bool Del(size_t i) const { return uint8_t(base_[ents_[i].end]) == 2; }
  uint64_t Kid(size_t i) const {
    return Get64(reinterpret_cast<const uint8_t*>(base_) + ents_[i].end);
  }
  // The child position an inner page chooses for key.
  size_t Child(std::string_view key) const;
  size_t Fill() const;
  // Whether the page's keys lie in r. A separator of an inner page may equal either bound (the
  // child there can hold no key); a leaf key may equal only the lower one.
  bool Within(const KeyRange& r) const {
    size_t first = leaf_ ? 0 : 1;
    if (n() <= first) return true;
    if (r.has_lo && Key(first) < r.lo) return false;
    if (!r.has_hi) return true;
    std::string_view last = Key(n() - 1);
    return leaf_ ? last < r.hi : last <= r.hi;
  }
  // The range of child i of an inner page reached with range r.
  KeyRange ChildRange(const KeyRange& r, size_t i) const {
    KeyRange c = r;
    if (i > 0) c.lo = Key(i), c.has_lo = true;
    if (i + 1 < n()) c.hi = Key(i + 1), c.has_hi = true;
    return c;
  }
  // Whether the extent of leaf entry i was verified while the value cache stood at epoch e, and
  // the remembering of that. Only leaves with extents remember.
  bool Checked(size_t i, uint64_t e) const {
    return checked_ && checked_[i].load(std::memory_order_relaxed) == e;
  }
  void SetChecked(size_t i, uint64_t e) const {
    if (checked_) checked_[i].store(e, std::memory_order_relaxed);
  }

 private:
  // One entry: the head of its key after the page prefix, and where its key bytes lie (the
  // value or child follows at end).
  struct Ent {
    uint64_t head;
    uint16_t key, end;
  };
  // Kept in the order a search reads them. The prefix is a copy, so that a search compares it
  // without touching the page bytes (a short one lies inside the node itself).
  bool leaf_ = false;
  const char* base_ = nullptr;  // page_'s bytes
  std::vector<Ent> ents_;
  std::string pre_;
  std::shared_ptr<const std::string> page_;
  std::unique_ptr<std::atomic<uint64_t>[]> checked_;
};
using NodeRef = std::shared_ptr<const Node>;

// Page images for the tree builder and for tests: leaf entries (key, value) and inner entries
// (separator key, child page) in ascending key order; entry 0's separator of an inner page is
// not stored.
Result<std::string> EncodeLeafPage(std::span<const std::pair<std::string_view, Value>> entries);
Result<std::string> EncodeInnerPage(std::span<const std::pair<std::string_view, uint64_t>> kids);

// One shard of a clock cache of values V under 64-bit keys (page numbers, file offsets). The
// entries live in an open-addressing table with linear probing, where a removal moves the later
// entries of its probe run back so that no tombstones build up; each entry carries its value and
// its used flag, so that a hit touches one entry. The ring holds the keys in clock order.
template <class V>
struct ClockShard {
  struct Ent {
    uint64_t key = 0;
    uint64_t pos = 0;  // ring position + 1; 0 marks a free entry
    V v{};
    uint8_t used = 0;  // set by readers under the shared lock, hence only through Used
  };
  static constexpr uint64_t kNone = ~uint64_t{0};  // a free ring position

  std::shared_mutex mtx;
  std::vector<Ent> t;
  size_t n = 0, mask = 0;
  int shift = 64;
  std::vector<uint64_t> ring;
  std::vector<size_t> free;
  size_t hand = 0;
  int64_t bytes = 0, max = 0;

  static std::atomic_ref<uint8_t> Used(const Ent& e) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(e.used));
  }
  size_t Home(uint64_t key) const { return size_t((key * 0xD6E8FEB86659FD93ull) >> shift); }
  Ent* Find(uint64_t key) {
    if (t.empty()) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask) {
      Ent& e = t[i];
      if (e.pos == 0) return nullptr;
      if (e.key == key) return &e;
    }
  }
  // A read under the shared lock marks the entry it found used.
  static void Mark(const Ent& e) {
    if (Used(e).load(std::memory_order_relaxed) == 0) Used(e).store(1, std::memory_order_relaxed);
  }
  // Adds key (not present) at a ring position of its own, unused, with value v.
  void Insert(uint64_t key, V v) {
    size_t pos;
    if (free.empty()) {
      pos = ring.size();
      ring.push_back(key);
    } else {
      pos = free.back();
      free.pop_back();
      ring[pos] = key;
    }
    Place(Ent{key, pos + 1, std::move(v), 0});
  }
  // Removes the entry at ring position pos.
  void RemoveAt(size_t pos) {
    uint64_t key = ring[pos];
    ring[pos] = kNone;
    free.push_back(pos);
    size_t i = Home(key);
    while (t[i].key != key || t[i].pos == 0) i = (i + 1) & mask;
    for (size_t j = (i + 1) & mask; t[j].pos != 0; j = (j + 1) & mask) {
      size_t home = Home(t[j].key);
      // j's entry may move to i when its home does not lie cyclically in (i, j].
      bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (!stays) {
        t[i] = std::move(t[j]);
        i = j;
      }
    }
    t[i] = Ent{};
    n--;
  }
  // The ring position of the next entry the hand passes without finding it used, clearing the
  // flags it passes; keep(entry) may spare an entry.
  template <class Keep>
  size_t Victim(const Keep& keep) {
    for (;;) {
      size_t pos = hand;
      hand = (hand + 1) % ring.size();
      if (ring[pos] == kNone) continue;
      Ent& e = *Find(ring[pos]);
      if (e.used) {
        e.used = 0;
        continue;
      }
      if (!keep(e)) return pos;
    }
  }
  void Reset() {
    t.clear();
    n = mask = 0;
    shift = 64;
    ring.clear();
    free.clear();
    hand = 0;
    bytes = 0;
  }

 private:
  void Place(Ent e) {
    // Kept at most half full.
    if (2 * (n + 1) > t.size()) {
      std::vector<Ent> old = std::move(t);
      size_t cap = std::max<size_t>(16, 2 * old.size());
      t.assign(cap, Ent{});
      mask = cap - 1;
      shift = 64 - std::countr_zero(cap);
      n = 0;
      for (Ent& o : old) {
        if (o.pos != 0) Place(std::move(o));
      }
    }
    size_t i = Home(e.key);
    while (t[i].pos != 0) i = (i + 1) & mask;
    t[i] = std::move(e);
    n++;
  }
};

template <class Shard, size_t N>
int64_t ShardBytes(Shard (&shards)[N]) {
  int64_t total = 0;
  for (Shard& s : shards) {
    std::shared_lock l(s.mtx);
    total += s.bytes;
  }
  return total;
}

class Cache {
 public:
  explicit Cache(int64_t cache_bytes);
  NodeRef Get(uint64_t page);
  void Put(uint64_t page, NodeRef node);
  void Drop(uint64_t first, uint64_t count);
  void Clear();
  int64_t Size();

  struct RootSlot {
    uint64_t page;
    NodeRef node;
  };
  std::shared_ptr<RootSlot> Root() const { return root_.load(); }
  // Calls f with the cached node of page, which stays alive while f runs, and tells whether it
  // was cached; f copies the reference when it wants to keep the node. Only the shard's shared
  // lock is taken, no reference: a descent looks at inner nodes this way.
  template <class F>
  bool Peek(uint64_t page, F&& f) {
    Shard& s = shards_[ShardOf(page)];
    std::shared_lock l(s.mtx);
    auto* e = s.Find(page);
    if (!e) return false;
    s.Mark(*e);
    f(e->v);
    return true;
  }
  // The same for the root slot, when it holds page.
  template <class F>
  bool PeekRoot(uint64_t page, F&& f) const {
    return root_.Peek([&](const RootSlot* r) {
      if (!r || r->page != page) return false;
      f(r->node);
      return true;
    });
  }
  void SetRoot(std::shared_ptr<RootSlot> s) { root_.store(std::move(s)); }

  static size_t ShardOf(uint64_t page) { return size_t((page * 0x9E3779B97F4A7C15ull) >> 58); }

 private:
  struct Shard : ClockShard<NodeRef> {
    int64_t inner = 0;
    void Evict();
    void Remove(size_t pos);
  };
  SharedCell<RootSlot> root_;
  Shard shards_[64];
};

// Verified value extents by their file offset, under a clock of their own: either their bytes,
// or only a mark that the file's bytes there were checked (for a storage whose bytes are read in
// place). A hit must also match the extent's length and checksum. An offset that gets a new
// extent is dropped before anybody can read the new extent, so that neither the old bytes nor
// the old mark is ever taken for it.
class ValueCache {
 public:
  explicit ValueCache(int64_t cache_bytes);
  std::shared_ptr<const std::string> Get(const ExtentRef& r);
  void Put(const ExtentRef& r, std::shared_ptr<const std::string> b);
  // Whether the extent is known to be verified, as bytes or as a mark.
  bool Verified(const ExtentRef& r);
  void Mark(const ExtentRef& r);
  // Counts the drops and clears: what was verified at one epoch stays verified while it lasts.
  uint64_t Epoch() const { return epoch_.load(std::memory_order_acquire); }
  void Drop(uint64_t off);
  void Clear();
  int64_t Size();

 private:
  struct Kept {
    ExtentRef ref;
    std::shared_ptr<const std::string> b;  // none for a mark
  };
  struct Shard : ClockShard<Kept> {
    void Remove(size_t pos);
  };
  // A mark is charged its share of the table and the ring.
  static constexpr int64_t kMarkCost = 96;
  static int64_t Cost(const Kept& k) { return k.b ? int64_t(k.ref.n) + 64 : kMarkCost; }
  static size_t ShardOf(uint64_t off) { return size_t((off * 0x9E3779B97F4A7C15ull) >> 58); }
  void Keep(Kept k);
  bool on_;
  std::atomic<uint64_t> epoch_{1};
  Shard shards_[64];
};

class Pager {
 public:
  // value_cache_bytes: the budget of verified value extents kept in memory (0: none).
  Pager(Storage* s, int64_t cache_bytes, int64_t value_cache_bytes = 0)
      : s_(s), cache_(cache_bytes), values_(value_cache_bytes) {}

  Result<NodeRef> Load(uint64_t page, bool scan);
  Result<NodeRef> NodeAt(uint64_t page) { return Load(page, false); }
  Result<std::vector<NodeRef>> Nodes(std::span<const uint64_t> pages);
  Result<NodeRef> Root(uint64_t page);
  // (value, found); a found value may be a delete mark (delta trees). hold and pos, when given,
  // receive the leaf and the entry the value was found in.
  Result<std::pair<Value, bool>> Get(uint64_t root, std::string_view key, NodeRef* hold = nullptr,
                                     size_t* pos = nullptr);
  using Visit = std::function<void(const NodeRef& leaf, size_t lo, size_t hi)>;
  Error Descend(const base::context::Context& ctx, uint64_t root,
                std::span<const std::string_view> keys, const Visit& visit);
  struct Batch {
    std::vector<Value> values;
    std::vector<bool> found;
    std::vector<NodeRef> hold;  // per key: the leaf that keeps its inline value alive
  };
  Result<Batch> GetBatch(const base::context::Context& ctx, uint64_t root,
                         std::span<const std::string_view> keys);
  // The value's bytes: inline bytes as they are, an extent read and verified.
  Result<std::string> ReadValue(const Value& v);
  // An extent's verified bytes, in place in the storage's file when it can hand them out that way
  // (own stays empty), else through the value cache with own keeping them alive. keep remembers
  // what had to be read or checked.
  // leaf and i, when given, name the leaf entry the extent was found in, which remembers it too.
  Result<std::string_view> Extent(const ExtentRef& r, bool keep,
                                  std::shared_ptr<const std::string>& own,
                                  const Node* leaf = nullptr, size_t i = 0);
  Error Warm(const base::context::Context& ctx, uint64_t root, int64_t budget);
  Result<std::vector<NodeRef>> WarmLevel(const base::context::Context& ctx,
                                         std::vector<uint64_t> pages);

  Cache& cache() { return cache_; }
  ValueCache& values() { return values_; }
  uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }

 private:
  Error ReadExtent(const ExtentRef& r, std::string& buf);
  Storage* s_;
  Cache cache_;
  ValueCache values_;
  std::atomic<uint64_t> reads_{0};
};

// An ordered walk over one tree.
class Cursor {
 public:
  Cursor(Pager* p, uint64_t root, bool scan = false) : p_(p), root_(root), scan_(scan) {}
  void Seek(std::optional<std::string_view> key, bool reverse);
  // A step inside the current leaf is done here; leaving it takes the slow way.
  void Step(bool reverse) {
    if (!err_ && !path_.empty()) {
      Frame& f = path_.back();
      ptrdiff_t i = f.i + (reverse ? -1 : 1);
      if (i >= 0 && i < ptrdiff_t(f.n->n())) {
        f.i = i;
        return;
      }
    }
    StepOut(reverse);
  }
  bool Valid() const {
    if (err_ || path_.empty()) return false;
    const Frame& f = path_.back();
    return f.n->leaf() && f.i >= 0 && f.i < ptrdiff_t(f.n->n());
  }
  std::string_view Key() const { return path_.back().n->Key(size_t(path_.back().i)); }
  Value Val() const { return path_.back().n->Val(size_t(path_.back().i)); }
  bool Del() const { return path_.back().n->Del(size_t(path_.back().i)); }
  const Error& err() const { return err_; }
  void SetScan(bool scan) { scan_ = scan; }
  // The pages from the root to the current leaf, and that leaf.
  std::vector<uint64_t> Path() const {
    std::vector<uint64_t> out;
    if (path_.empty()) return out;
    for (const Frame& f : path_) out.push_back(f.page);
    return out;
  }
  const Node* Leaf() const { return path_.empty() ? nullptr : path_.back().n.get(); }
  // The entry position in Leaf.
  size_t Pos() const { return size_t(path_.back().i); }
  // Changes whenever the cursor arrives at a leaf, so that what a walker learnt about a leaf as a
  // whole can be kept until it leaves it.
  uint64_t Leaves() const { return leaves_; }

 private:
  // A page on the path, the range its parent gave it and the position in it. The range's keys
  // lie in the pages of the frames above, which the path keeps.
  struct Frame {
    NodeRef n;
    ptrdiff_t i;
    uint64_t page;
    KeyRange r;
  };
  void DescendFrom(uint64_t page, std::optional<std::string_view> key, bool first);
  void StepOut(bool reverse);
  Pager* p_;
  uint64_t root_;
  bool scan_;
  uint64_t leaves_ = 0;
  std::vector<Frame> path_;
  Error err_;
};

}  // namespace db::q9db
