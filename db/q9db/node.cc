#include "db/q9db/node.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/task/task.h"

namespace db::q9db {


namespace errors = base::errors;

Error ErrTooDeep() {
  return errors::Wrapf(ErrChecksum(), "tree deeper than {} levels", kMaxDepth);
}

Error ErrNotNodePage(uint64_t page) {
  return errors::Wrapf(ErrChecksum(), "page {} outside the file's pages", page);
}

Error ErrMisplaced(uint64_t page) {
  return errors::Wrapf(ErrChecksum(), "page {} lies outside the key range of its parent", page);
}

namespace {

std::string_view CommonPrefix(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) n++;
  return a.substr(0, n);
}

}  // namespace

// Node.

Result<NodeRef> Node::Decode(std::shared_ptr<const std::string> page) {
  if (page->size() != kPageSize) return errors::Fail(ErrTruncated());
  Bytes b = AsBytes(*page);
  if (Get32(b.data() + 4092) != Crc(b.first(4092))) {
    return errors::Fail(errors::Wrap(ErrChecksum(), "page checksum mismatch"));
  }
  if (b[0] > 1) return errors::Fail(errors::Wrap(ErrChecksum(), "unknown page kind"));
  auto node = std::make_shared<Node>();
  node->leaf_ = b[0] == 1;
  size_t n = Get16(b.data() + 1);
  Decoder d(b.subspan(3, 4092 - 3));
  // An entry takes at least two bytes, so a larger count cannot fit the page.
  node->ents_.reserve(std::min<size_t>(n, 2046));
  bool extents = false;
  for (size_t i = 0; i < n && d.ok(); i++) {
    Ent e{};
    std::string_view k = d.ByteString();
    e.end = uint16_t(d.Offset(b.data()));
    e.key = uint16_t(e.end - k.size());
    if (node->leaf_) {
      extents |= d.ReadValue().is_ref;
    } else {
      d.Skip(8);
    }
    if (d.ok()) node->ents_.push_back(e);
  }
  if (!d.ok()) return errors::Fail(d.err());
  if (extents) node->checked_ = std::make_unique<std::atomic<uint64_t>[]>(n);
  node->page_ = std::move(page);
  node->base_ = node->page_->data();
  size_t first = node->leaf_ ? 0 : 1;
  if (n > first) {
    node->pre_ = std::string(CommonPrefix(node->Key(first), node->Key(n - 1)));
    // A checksum cannot catch a writer's own fault: keys out of order would make searches miss
    // entries silently, so such a page is refused as damaged.
    for (size_t i = first; i < n; i++) {
      std::string_view k = node->Key(i);
      if ((i > first && node->Key(i - 1) >= k) || !k.starts_with(node->pre_)) {
        return errors::Fail(errors::Wrap(ErrChecksum(), "page keys out of order"));
      }
      node->ents_[i].head = HeadOf(k.substr(node->pre_.size()));
    }
  }
  return NodeRef(std::move(node));
}

std::pair<size_t, bool> Node::SearchFrom(size_t lo, std::string_view key) const {
  size_t hi = n();
  if (!key.starts_with(pre_)) {
    return key < pre_ ? std::pair{lo, false} : std::pair{hi, false};
  }
  uint64_t h = HeadOf(key.substr(pre_.size()));
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    uint64_t mh = ents_[mid].head;
    bool less = mh != h ? mh < h : Key(mid) < key;
    if (less) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  bool found = lo < n() && ents_[lo].head == h && Key(lo) == key;
  return {lo, found};
}

size_t Node::Child(std::string_view key) const {
  auto [i, found] = SearchFrom(1, key);
  return found ? i : i - 1;
}

size_t Node::Fill() const {
  if (n() == 0) return 0;
  size_t last = n() - 1;
  size_t end = leaf_ ? ents_[last].end + Val(last).Size() : ents_[last].end + 8;
  return end - 3;
}

namespace {

Result<std::string> Finish(std::string page, size_t n) {
  if (page.size() > 4092 || n > 65535) return errors::Fail(ErrTruncated());
  auto* b = reinterpret_cast<uint8_t*>(page.data());
  Put16(b + 1, uint16_t(n));
  page.resize(kPageSize, '\0');
  b = reinterpret_cast<uint8_t*>(page.data());
  Put32(b + 4092, Crc({b, 4092}));
  return page;
}

}  // namespace

Result<std::string> EncodeLeafPage(std::span<const std::pair<std::string_view, Value>> entries) {
  std::string p(3, '\0');
  p[0] = 1;
  for (const auto& [k, v] : entries) {
    PutBytes(p, k);
    PutValue(p, v);
  }
  return Finish(std::move(p), entries.size());
}

Result<std::string> EncodeInnerPage(std::span<const std::pair<std::string_view, uint64_t>> kids) {
  std::string p(3, '\0');
  for (size_t i = 0; i < kids.size(); i++) {
    PutBytes(p, i == 0 ? std::string_view() : kids[i].first);
    PutFixed64(p, kids[i].second);
  }
  return Finish(std::move(p), kids.size());
}

// Cache.

Cache::Cache(int64_t cache_bytes) {
  for (Shard& s : shards_) s.max = std::max<int64_t>(cache_bytes / 64, kPageSize);
}

NodeRef Cache::Get(uint64_t page) {
  Shard& s = shards_[ShardOf(page)];
  std::shared_lock l(s.mtx);
  auto* e = s.Find(page);
  if (!e) return nullptr;
  s.Mark(*e);
  return e->v;
}

void Cache::Shard::Remove(size_t pos) {
  const NodeRef& n = Find(ring[pos])->v;
  bytes -= n->cost();
  if (!n->leaf()) inner -= n->cost();
  RemoveAt(pos);
}

void Cache::Shard::Evict() {
  bool protect = bytes > inner && inner <= (max / 4) * 3;
  Remove(Victim([&](const Ent& e) { return protect && !e.v->leaf(); }));
}

void Cache::Put(uint64_t page, NodeRef node) {
  Shard& s = shards_[ShardOf(page)];
  std::unique_lock l(s.mtx);
  int64_t cost = node->cost();
  if (auto* e = s.Find(page)) {
    s.bytes -= e->v->cost();
    if (!e->v->leaf()) s.inner -= e->v->cost();
    e->v = std::move(node);
    s.bytes += cost;
    if (!e->v->leaf()) s.inner += cost;
    return;
  }
  while (s.bytes > 0 && s.bytes + cost > s.max) s.Evict();
  bool leaf = node->leaf();
  s.Insert(page, std::move(node));
  s.bytes += cost;
  if (!leaf) s.inner += cost;
}

void Cache::Drop(uint64_t first, uint64_t count) {
  auto r = root_.load();
  if (r && r->page >= first && r->page < first + count) {
    root_.compare_exchange_strong(r, nullptr);
  }
  for (uint64_t p = first; p < first + count; p++) {
    Shard& s = shards_[ShardOf(p)];
    std::unique_lock l(s.mtx);
    if (auto* e = s.Find(p)) s.Remove(size_t(e->pos - 1));
  }
}

void Cache::Clear() {
  root_.store(nullptr);
  for (Shard& s : shards_) {
    std::unique_lock l(s.mtx);
    s.Reset();
    s.inner = 0;
  }
}

int64_t Cache::Size() { return ShardBytes(shards_); }

// Value cache.

ValueCache::ValueCache(int64_t cache_bytes) : on_(cache_bytes > 0) {
  for (Shard& s : shards_) s.max = cache_bytes / 64;
}

std::shared_ptr<const std::string> ValueCache::Get(const ExtentRef& r) {
  if (!on_) return nullptr;
  Shard& s = shards_[ShardOf(r.off)];
  std::shared_lock l(s.mtx);
  auto* e = s.Find(r.off);
  if (!e || e->v.ref != r || !e->v.b) return nullptr;
  s.Mark(*e);
  return e->v.b;
}

bool ValueCache::Verified(const ExtentRef& r) {
  if (!on_) return false;
  Shard& s = shards_[ShardOf(r.off)];
  std::shared_lock l(s.mtx);
  auto* e = s.Find(r.off);
  if (!e || e->v.ref != r) return false;
  s.Mark(*e);
  return true;
}

void ValueCache::Shard::Remove(size_t pos) {
  bytes -= Cost(Find(ring[pos])->v);
  RemoveAt(pos);
}

void ValueCache::Keep(Kept k) {
  int64_t cost = Cost(k);
  Shard& s = shards_[ShardOf(k.ref.off)];
  // A value of more than an eighth of its shard would push out too much at once.
  if (!on_ || cost > s.max / 8) return;
  std::unique_lock l(s.mtx);
  if (auto* e = s.Find(k.ref.off)) s.Remove(size_t(e->pos - 1));
  while (s.bytes > 0 && s.bytes + cost > s.max) {
    s.Remove(s.Victim([](const auto&) { return false; }));
  }
  uint64_t off = k.ref.off;
  s.Insert(off, std::move(k));
  s.bytes += cost;
}

void ValueCache::Put(const ExtentRef& r, std::shared_ptr<const std::string> b) {
  Keep(Kept{r, std::move(b)});
}

void ValueCache::Mark(const ExtentRef& r) { Keep(Kept{r, nullptr}); }

// The epoch moves on after the entry is gone, so that nothing verified before remains trusted.
void ValueCache::Drop(uint64_t off) {
  if (on_) {
    Shard& s = shards_[ShardOf(off)];
    std::unique_lock l(s.mtx);
    if (auto* e = s.Find(off)) s.Remove(size_t(e->pos - 1));
  }
  epoch_.fetch_add(1, std::memory_order_acq_rel);
}

void ValueCache::Clear() {
  for (Shard& s : shards_) {
    std::unique_lock l(s.mtx);
    s.Reset();
  }
  epoch_.fetch_add(1, std::memory_order_acq_rel);
}

int64_t ValueCache::Size() { return ShardBytes(shards_); }

// Pager.

Result<NodeRef> Pager::Load(uint64_t page, bool scan) {
  if (NodeRef n = cache_.Get(page)) return n;
  if (!NodePage(page)) return errors::Fail(ErrNotNodePage(page));
  reads_.fetch_add(1, std::memory_order_relaxed);
  auto buf = std::make_shared<std::string>(kPageSize, '\0');
  if (Error e = s_->ReadFull({reinterpret_cast<uint8_t*>(buf->data()), kPageSize}, PageOff(page))) {
    return errors::Fail(e);
  }
  auto n = Node::Decode(std::move(buf));
  if (!n) return errors::Fail(errors::Wrapf(n.error(), "page {}", page));
  if (!scan || !(*n)->leaf()) cache_.Put(page, *n);
  return n;
}

Result<std::vector<NodeRef>> Pager::Nodes(std::span<const uint64_t> pages) {
  // Shared with the load tasks, which may still hold it after the last one has reported.
  struct Loads {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0, done = 0;
    std::vector<NodeRef> out;
    std::vector<Error> errs;
  };
  auto ls = std::make_shared<Loads>();
  ls->out.resize(pages.size());
  ls->errs.resize(pages.size());
  std::vector<size_t> miss;
  for (size_t i = 0; i < pages.size(); i++) {
    ls->out[i] = cache_.Get(pages[i]);
    if (!ls->out[i]) miss.push_back(i);
  }
  if (miss.size() == 1) {
    auto n = Load(pages[miss[0]], false);
    if (!n) return errors::Fail(n.error());
    ls->out[miss[0]] = *n;
    return std::move(ls->out);
  }
  for (size_t i : miss) {
    {
      std::unique_lock l(ls->mu);
      ls->cv.wait(l, [&] { return ls->running < 32; });
      ls->running++;
    }
    base::task::Start([this, ls, i, page = pages[i]] {
      auto n = Load(page, false);
      std::lock_guard l(ls->mu);
      if (n) {
        ls->out[i] = *n;
      } else {
        ls->errs[i] = n.error();
      }
      ls->running--;
      ls->done++;
      ls->cv.notify_all();
    });
  }
  {
    std::unique_lock l(ls->mu);
    ls->cv.wait(l, [&] { return ls->done == miss.size(); });
    for (const Error& e : ls->errs) {
      if (e) return errors::Fail(e);
    }
    return std::move(ls->out);
  }
}

Result<NodeRef> Pager::Root(uint64_t page) {
  auto slot = cache_.Root();
  if (slot && slot->page == page) return slot->node;
  auto n = Load(page, false);
  if (!n) return n;
  cache_.SetRoot(std::make_shared<Cache::RootSlot>(Cache::RootSlot{page, *n}));
  return n;
}

namespace {

// A copy of one bound of a point lookup's range: the inner node it lies in is let go before the
// next page is looked at. Keys fit in a page.
struct BoundCopy {
  char b[kPageSize];
  size_t n = 0;
  bool set = false;
  void Set(std::string_view k) {
    std::memcpy(b, k.data(), k.size());
    n = k.size();
    set = true;
  }
  std::string_view View() const { return {b, n}; }
};

}  // namespace

Result<std::pair<Value, bool>> Pager::Get(uint64_t root, std::string_view key, NodeRef* hold,
                                          size_t* pos) {
  if (root == 0) return std::pair{Value{}, false};
  NodeRef leaf;
  uint64_t page = root;
  bool empty = false, misplaced = false;
  BoundCopy lo, hi;
  // An inner node names the next page and is let go; the leaf is kept. Each page is checked
  // against the range its parent gave it.
  auto look = [&](const NodeRef& n) {
    if ((lo.set || hi.set) && !n->Within({lo.View(), hi.View(), lo.set, hi.set})) {
      misplaced = true;
    } else if (n->leaf()) {
      leaf = n;
    } else if (n->n() == 0) {
      empty = true;
    } else {
      size_t c = n->Child(key);
      if (c > 0) lo.Set(n->Key(c));
      if (c + 1 < n->n()) hi.Set(n->Key(c + 1));
      page = n->Kid(c);
    }
  };
  size_t depth = 0;
  for (bool top = true; !leaf && !empty; top = false) {
    if (depth++ == kMaxDepth) return errors::Fail(ErrTooDeep());
    uint64_t at = page;
    if (!(top ? cache_.PeekRoot(page, look) : cache_.Peek(page, look))) {
      auto n = top ? Root(page) : Load(page, false);
      if (!n) return errors::Fail(n.error());
      look(*n);
    }
    if (misplaced) return errors::Fail(ErrMisplaced(at));
  }
  if (empty) return std::pair{Value{}, false};
  auto [i, found] = leaf->SearchFrom(0, key);
  if (!found) return std::pair{Value{}, false};
  if (pos) *pos = i;
  Value v = leaf->Val(i);
  if (hold) *hold = std::move(leaf);
  return std::pair{v, true};
}

Error Pager::Descend(const base::context::Context& ctx, uint64_t root,
                     std::span<const std::string_view> keys, const Visit& visit) {
  if (root == 0 || keys.empty()) return nullptr;
  struct RunOf {
    uint64_t page;
    size_t lo, hi;
    KeyRange r;
  };
  std::vector<RunOf> level{{root, 0, keys.size(), {}}};
  // Every level read so far: the ranges of the next level lie in their pages.
  std::vector<std::vector<NodeRef>> held;
  for (size_t depth = 0; !level.empty(); depth++) {
    if (ctx.IsDone()) return ctx.Err();
    if (depth == kMaxDepth) return ErrTooDeep();
    std::vector<uint64_t> pages;
    pages.reserve(level.size());
    for (const RunOf& r : level) pages.push_back(r.page);
    auto nodes = Nodes(pages);
    if (!nodes) return nodes.error();
    std::vector<RunOf> next;
    for (size_t i = 0; i < level.size(); i++) {
      const NodeRef& n = (*nodes)[i];
      const RunOf& r = level[i];
      if (!n->Within(r.r)) return ErrMisplaced(r.page);
      if (n->leaf()) {
        visit(n, r.lo, r.hi);
        continue;
      }
      if (n->n() == 0) continue;
      for (size_t k = r.lo; k < r.hi;) {
        size_t c = n->Child(keys[k]);
        size_t e = k + 1;
        while (e < r.hi && n->Child(keys[e]) == c) e++;
        next.push_back({n->Kid(c), k, e, n->ChildRange(r.r, c)});
        k = e;
      }
    }
    held.push_back(std::move(*nodes));
    level = std::move(next);
  }
  return nullptr;
}

Result<Pager::Batch> Pager::GetBatch(const base::context::Context& ctx, uint64_t root,
                                     std::span<const std::string_view> keys) {
  Batch b;
  b.values.resize(keys.size());
  b.found.assign(keys.size(), false);
  b.hold.resize(keys.size());
  Error err = Descend(ctx, root, keys, [&](const NodeRef& leaf, size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; k++) {
      auto [i, found] = leaf->SearchFrom(0, keys[k]);
      if (!found) continue;
      b.values[k] = leaf->Val(i);
      b.found[k] = true;
      b.hold[k] = leaf;
    }
  });
  if (err) return errors::Fail(err);
  return b;
}

namespace {

Error ExtentMismatch(const ExtentRef& r) {
  return errors::Wrapf(ErrChecksum(), "value checksum mismatch at {}", r.off);
}

}  // namespace

Error Pager::ReadExtent(const ExtentRef& r, std::string& buf) {
  // The length comes from the file: it sizes nothing before the file is known to hold it.
  auto size = s_->Size();
  if (!size) return size.error();
  if (r.off > *size || r.n > *size - r.off) {
    return errors::Wrapf(ErrChecksum(), "value extent at {} of {} bytes beyond the end of the file",
                         r.off, r.n);
  }
  buf.assign(r.n, '\0');
  if (Error e = s_->ReadFull({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, r.off)) return e;
  if (Crc(AsBytes(buf)) != r.crc) return ExtentMismatch(r);
  return nullptr;
}

Result<std::string> Pager::ReadValue(const Value& v) {
  if (!v.is_ref) return std::string(v.inl);
  std::string buf;
  if (Error e = ReadExtent(v.ref, buf)) return errors::Fail(e);
  return buf;
}

Result<std::string_view> Pager::Extent(const ExtentRef& r, bool keep,
                                       std::shared_ptr<const std::string>& own, const Node* leaf,
                                       size_t i) {
  own = nullptr;
  if (const uint8_t* b = s_->View(r.off, r.n)) {
    std::string_view v(reinterpret_cast<const char*>(b), r.n);
    uint64_t epoch = values_.Epoch();
    if (leaf && leaf->Checked(i, epoch)) return v;
    if (!values_.Verified(r)) {
      if (Crc(AsBytes(v)) != r.crc) return errors::Fail(ExtentMismatch(r));
      if (keep) values_.Mark(r);
    }
    if (leaf) leaf->SetChecked(i, epoch);
    return v;
  }
  if (auto b = values_.Get(r)) {
    own = std::move(b);
    return std::string_view(*own);
  }
  auto buf = std::make_shared<std::string>();
  if (Error e = ReadExtent(r, *buf)) return errors::Fail(e);
  own = std::move(buf);
  if (keep) values_.Put(r, own);
  return std::string_view(*own);
}

Result<std::vector<NodeRef>> Pager::WarmLevel(const base::context::Context& ctx,
                                              std::vector<uint64_t> pages) {
  std::sort(pages.begin(), pages.end());
  for (uint64_t page : pages) {
    if (!NodePage(page)) return errors::Fail(ErrNotNodePage(page));
  }
  std::vector<NodeRef> out;
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + 1 && j - i < 256) j++;
    if (ctx.IsDone()) return errors::Fail(ctx.Err());
    std::string buf;
    const uint8_t* run = s_->View(PageOff(pages[i]), PageOff(j - i));
    if (!run) {
      buf.assign(PageOff(j - i), '\0');
      if (Error e = s_->ReadFull({reinterpret_cast<uint8_t*>(buf.data()), buf.size()},
                                 PageOff(pages[i]))) {
        return errors::Fail(e);
      }
      run = reinterpret_cast<const uint8_t*>(buf.data());
    }
    for (size_t k = i; k < j; k++) {
      auto page = std::make_shared<std::string>(
          reinterpret_cast<const char*>(run) + PageOff(k - i), kPageSize);
      auto n = Node::Decode(std::move(page));
      if (!n) return errors::Fail(n.error());
      cache_.Put(pages[k], *n);
      out.push_back(*n);
    }
    i = j;
  }
  return out;
}

Error Pager::Warm(const base::context::Context& ctx, uint64_t root, int64_t budget) {
  std::vector<uint64_t> level;
  if (root != 0) level.push_back(root);
  while (!level.empty() && budget >= int64_t(kPageSize * level.size())) {
    auto nodes = WarmLevel(ctx, level);
    if (!nodes) return nodes.error();
    std::vector<uint64_t> next;
    for (const NodeRef& n : *nodes) {
      budget -= n->cost();
      if (!n->leaf()) {
        for (size_t i = 0; i < n->n(); i++) next.push_back(n->Kid(i));
      }
    }
    level = std::move(next);
  }
  return nullptr;
}

// Cursor.

void Cursor::DescendFrom(uint64_t page, std::optional<std::string_view> key, bool first) {
  for (;;) {
    if (path_.size() >= kMaxDepth) {
      err_ = ErrTooDeep();
      return;
    }
    // A page that names itself or a page above it as a child makes the tree endless: the walk
    // ends as one that went past the depth bound would.
    KeyRange r;
    if (!path_.empty()) {
      const Frame& up = path_.back();
      r = up.n->ChildRange(up.r, size_t(up.i));
      for (const Frame& f : path_) {
        if (f.page == page) {
          err_ = ErrTooDeep();
          return;
        }
      }
    }
    auto n = p_->Load(page, scan_);
    if (!n) {
      err_ = n.error();
      return;
    }
    const NodeRef& node = *n;
    if (!node->Within(r)) {
      err_ = ErrMisplaced(page);
      return;
    }
    ptrdiff_t i;
    if (!node->leaf() && key && node->n() > 0) {
      i = ptrdiff_t(node->Child(*key));
    } else {
      i = first ? 0 : ptrdiff_t(node->n()) - 1;
    }
    path_.push_back({node, i, page, r});
    if (node->leaf()) leaves_++;
    if (node->leaf() || node->n() == 0) return;
    page = node->Kid(size_t(i));
  }
}

void Cursor::Seek(std::optional<std::string_view> key, bool reverse) {
  path_.clear();
  if (root_ == 0 || err_) return;
  DescendFrom(root_, key, !reverse);
  if (err_ || !key || path_.empty()) return;
  Frame& leaf = path_.back();
  if (!leaf.n->leaf()) return;
  auto [pos, found] = leaf.n->SearchFrom(0, *key);
  leaf.i = ptrdiff_t(pos);
  ptrdiff_t n = ptrdiff_t(leaf.n->n());
  if (!reverse) {
    if (leaf.i == n) {
      leaf.i = n - 1;
      Step(false);
    }
    return;
  }
  if (found) return;
  leaf.i--;
  if (leaf.i < 0) {
    leaf.i = 0;
    Step(true);
  }
}

void Cursor::StepOut(bool reverse) {
  if (err_ || path_.empty()) return;
  ptrdiff_t d = reverse ? -1 : 1;
  path_.back().i += d;
  if (path_.back().i >= 0 && path_.back().i < ptrdiff_t(path_.back().n->n())) return;
  path_.pop_back();
  while (!path_.empty()) {
    Frame& f = path_.back();
    f.i += d;
    if (f.i >= 0 && f.i < ptrdiff_t(f.n->n())) {
      DescendFrom(f.n->Kid(size_t(f.i)), std::nullopt, !reverse);
      // An empty leaf on the way: keep stepping.
      if (!err_ && !path_.empty() && path_.back().n->n() == 0) {
        path_.back().i = reverse ? 0 : -1;
        StepOut(reverse);
      }
      return;
    }
    path_.pop_back();
  }
}

}  // namespace db::q9db
