#include "db/q9db/builder.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/task/task.h"

namespace db::q9db {

namespace errors = base::errors;
using errors::Fail;

// Sizes and splitting.

size_t LeafEntrySize(std::string_view key, const DVal& v) {
  return key.size() + UvarintLen(key.size()) + v.Size();
}

size_t InnerEntrySize(std::string_view key) { return key.size() + UvarintLen(key.size()) + 8; }

std::vector<size_t> SplitSizes(std::span<const size_t> sizes) {
  std::vector<size_t> ends;
  if (sizes.empty()) return ends;
  size_t total = 0;
  for (size_t s : sizes) total += s;
  size_t pages = std::max<size_t>(1, (total + kPageEntryBytes - 1) / kPageEntryBytes);
  size_t target = total / pages;
  size_t cur = 0;
  for (size_t i = 0; i < sizes.size(); i++) {
    if (cur > 0 && (cur + sizes[i] > kPageEntryBytes || cur >= target)) {
      ends.push_back(i);
      cur = 0;
    }
    cur += sizes[i];
  }
  ends.push_back(sizes.size());
  return ends;
}

size_t Draft::Fill() const {
  size_t f = 0;
  for (size_t i = 0; i < keys.size(); i++) {
    f += leaf ? LeafEntrySize(keys[i], vals[i]) : InnerEntrySize(keys[i]);
  }
  return f;
}

Result<std::string> Draft::Encode() const {
  if (leaf) {
    std::vector<std::pair<std::string_view, Value>> e;
    e.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); i++) e.emplace_back(keys[i], vals[i].View());
    return EncodeLeafPage(e);
  }
  std::vector<std::pair<std::string_view, uint64_t>> e;
  e.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); i++) e.emplace_back(keys[i], kids[i]);
  return EncodeInnerPage(e);
}

// The page writer.

Result<uint64_t> PageWriter::Claim() {
  if (runs_.empty() || next_ >= runs_.back().End()) {
    auto r = reserve_(4096);
    if (!r) return Fail(r.error());
    if (r->n == 0) return Fail(errors::New("empty page reservation"));
    cache_->Drop(r->start, r->n);
    runs_.push_back(*r);
    next_ = r->start;
  }
  if (!buf_.empty() && at_ + buf_.size() / kPageSize != next_) {
    if (Error e = Flush()) return Fail(e);
  }
  if (buf_.empty()) at_ = next_;
  count_++;
  return next_++;
}

Result<uint64_t> PageWriter::Put(Bytes page) {
  auto n = Claim();
  if (!n) return n;
  buf_.append(AsView(page));
  if (buf_.size() >= 256 * kPageSize) {
    if (Error e = Flush()) return Fail(e);
  }
  return n;
}

Result<uint64_t> PageWriter::Add(const Draft& d) {
  auto page = d.Encode();
  if (!page) return Fail(page.error());
  if (!d.leaf) {
    auto shared = std::make_shared<const std::string>(*page);
    auto n = Node::Decode(shared);
    if (!n) return Fail(n.error());
    auto at = Put(AsBytes(*page));
    if (at) cache_->Put(*at, *n);
    return at;
  }
  return Put(AsBytes(*page));
}

Result<uint64_t> PageWriter::AddRaw(Bytes page) { return Put(page); }

Error PageWriter::Flush() {
  if (buf_.empty()) return nullptr;
  std::string b = std::move(buf_);
  buf_.clear();
  return write_(AsBytes(b), at_);
}

// Packing.

void MergeLeaf(std::vector<LeafEntry>& out, const Node* node, std::span<const Change> changes) {
  size_t n = node ? node->n() : 0;
  out.reserve(out.size() + n + changes.size());
  size_t i = 0, j = 0;
  while (i < n || j < changes.size()) {
    if (j == changes.size() || (i < n && node->Key(i) < changes[j].key)) {
      out.push_back({std::string(node->Key(i)), DVal::Of(node->Val(i))});
      i++;
      continue;
    }
    if (i < n && node->Key(i) == changes[j].key) i++;
    if (!changes[j].del) out.push_back({changes[j].key, changes[j].val});
    j++;
  }
}

std::vector<Child> PackLeaves(std::vector<LeafEntry> entries) {
  std::vector<size_t> sizes;
  sizes.reserve(entries.size());
  for (const LeafEntry& e : entries) sizes.push_back(LeafEntrySize(e.key, e.val));
  std::vector<Child> out;
  size_t from = 0;
  for (size_t end : SplitSizes(sizes)) {
    auto d = std::make_shared<Draft>();
    d->leaf = true;
    for (size_t i = from; i < end; i++) {
      d->keys.push_back(std::move(entries[i].key));
      d->vals.push_back(std::move(entries[i].val));
    }
    out.push_back({d->keys.front(), 0, d});
    from = end;
  }
  return out;
}

std::vector<Child> PackInner(std::vector<Child> kids) {
  std::vector<size_t> sizes;
  sizes.reserve(kids.size());
  for (size_t i = 0; i < kids.size(); i++) {
    sizes.push_back(i == 0 ? 9 : InnerEntrySize(kids[i].low.value_or("")));
  }
  std::vector<Child> out;
  size_t from = 0;
  for (size_t end : SplitSizes(sizes)) {
    auto d = std::make_shared<Draft>();
    for (size_t i = from; i < end; i++) {
      d->keys.push_back(i == from ? std::string() : kids[i].low.value_or(""));
      d->kids.push_back(kids[i].page);
      d->sub.push_back(kids[i].d);
    }
    out.push_back({kids[from].low, 0, d});
    from = end;
  }
  return out;
}

DraftPtr DraftOf(const Node& n) {
  auto d = std::make_shared<Draft>();
  d->leaf = n.leaf();
  for (size_t i = 0; i < n.n(); i++) {
    d->keys.emplace_back(i == 0 && !n.leaf() ? std::string_view() : n.Key(i));
    if (n.leaf()) {
      d->vals.push_back(DVal::Of(n.Val(i)));
    } else {
      d->kids.push_back(n.Kid(i));
      d->sub.push_back(nullptr);
    }
  }
  return d;
}

// The builder.

namespace {

// Per child of an inner node, the end index of its changes; and the pages of the changed ones.
std::pair<std::vector<size_t>, std::vector<uint64_t>> SplitChanges(
    const Node& n, std::span<const Change> changes) {
  std::vector<size_t> ends(n.n());
  std::vector<uint64_t> changed;
  size_t from = 0;
  for (size_t i = 0; i < n.n(); i++) {
    size_t end = changes.size();
    if (i + 1 < n.n()) {
      std::string_view k = n.Key(i + 1);
      end = size_t(std::lower_bound(changes.begin() + from, changes.end(), k,
                                    [](const Change& c, std::string_view k) { return c.key < k; }) -
                   changes.begin());
    }
    ends[i] = end;
    if (end > from) changed.push_back(n.Kid(i));
    from = end;
  }
  return {ends, changed};
}

// Loads the changed grandchildren of an inner node into the page cache while the build works on
// earlier children: at most 4 changed children ahead of the recursion and, through the build's
// permits, at most 32 loads at once. Load errors are left for the recursion to meet.
class ReadAhead {
 public:
  ReadAhead(Pager* p, util::semaphore::Semaphore* permits, std::vector<std::vector<uint64_t>> grand)
      : st_(std::make_shared<Shared>()) {
    for (size_t k = 0; k < grand.size(); k++) st_->ready.push_back(base::wait::WaitCh::Make());
    auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
    cancel_ = cancel;
    st_->Add();
    base::task::Start([st = st_, p, permits, grand = std::move(grand), ctx = ctx] {
      for (size_t k = 0; k < grand.size(); k++) {
        if (st->slots.Acquire(ctx)) break;
        auto left = std::make_shared<std::atomic<size_t>>(grand[k].size() + 1);
        base::wait::WaitCh ready = st->ready[k];
        auto one_done = [left, ready] {
          if (left->fetch_sub(1) == 1) ready.Close();
        };
        for (uint64_t page : grand[k]) {
          if (permits->Acquire(ctx)) break;
          st->Add();
          base::task::Start([st, p, permits, page, one_done] {
            (void)p->Load(page, false);
            permits->Release();
            one_done();
            st->Done();
          });
        }
        one_done();
      }
      st->Done();
    });
  }
  ~ReadAhead() {
    cancel_();
    std::unique_lock l(st_->mu);
    st_->cv.wait(l, [&] { return st_->tasks == 0; });
  }

  // Until child k's grandchildren are in the cache.
  void Wait(size_t k) { st_->ready[k].Wait(); }
  // The recursion into one changed child has returned.
  void Done() { st_->slots.Release(); }

 private:
  struct Shared {
    std::vector<base::wait::WaitCh> ready;
    util::semaphore::Semaphore slots{4};
    std::mutex mu;
    std::condition_variable cv;
    int tasks = 0;
    void Add() {
      std::lock_guard l(mu);
      tasks++;
    }
    void Done() {
      std::lock_guard l(mu);
      if (--tasks == 0) cv.notify_all();
    }
  };
  std::shared_ptr<Shared> st_;
  base::context::CancelFunc cancel_;
};

}  // namespace

Error ErrUneven() { return errors::Wrap(ErrChecksum(), "tree leaves at uneven depths"); }

Result<std::optional<Child>> Builder::Build(uint64_t root, std::span<const Change> changes) {
  std::vector<Child> kids;
  if (root != 0) {
    path_.clear();
    leaf_depth_ = 0;
    auto a = Apply(root, KeyRange{}, changes);
    if (!a) return Fail(a.error());
    kids = std::move(*a);
  } else {
    std::vector<LeafEntry> entries;
    MergeLeaf(entries, nullptr, changes);
    kids = PackLeaves(std::move(entries));
  }
  if (Error e = Emit(kids)) return Fail(e);
  while (kids.size() > 1) kids = PackInner(std::move(kids));
  if (kids.empty()) return std::optional<Child>();
  Child top = std::move(kids[0]);
  while (top.d && !top.d->leaf && top.d->keys.size() == 1) {
    DraftPtr d = top.d;
    top = Child{top.low, d->kids[0], d->sub[0]};
  }
  return std::optional<Child>(std::move(top));
}

Error Builder::LeafAt(size_t depth) {
  if (leaf_depth_ == 0) leaf_depth_ = depth + 1;
  return leaf_depth_ == depth + 1 ? nullptr : ErrUneven();
}

// The tree is checked as the readers check it: no deeper than the depth bound, no page naming
// itself or a page above it, every page inside the range its parent gives it; and, since the
// rebuilt levels are packed by kind, every leaf at one depth.
Result<std::vector<Child>> Builder::Apply(uint64_t page, const KeyRange& r,
                                          std::span<const Change> changes) {
  size_t depth = path_.size();
  if (depth == kMaxDepth) return Fail(ErrTooDeep());
  auto n = p_->NodeAt(page);
  if (!n) return Fail(n.error());
  const Node& node = **n;
  if (!node.Within(r)) return Fail(ErrMisplaced(page));
  freed.push_back(page);
  std::optional<std::string> low;
  if (r.has_lo) low = std::string(r.lo);
  if (node.leaf()) {
    if (Error e = LeafAt(depth)) return Fail(e);
    std::vector<LeafEntry> entries;
    MergeLeaf(entries, &node, changes);
    auto kids = PackLeaves(std::move(entries));
    if (!kids.empty() && low) kids[0].low = low;
    return kids;
  }
  path_.push_back(page);
  for (size_t i = 0; i < node.n(); i++) {
    if (std::find(path_.begin(), path_.end(), node.Kid(i)) != path_.end()) {
      return Fail(ErrTooDeep());
    }
  }
  auto res = ApplyInner(node, r, low, changes);
  path_.pop_back();
  return res;
}

Result<std::vector<Child>> Builder::ApplyInner(const Node& node, const KeyRange& r,
                                               const std::optional<std::string>& low,
                                               std::span<const Change> changes) {
  size_t depth = path_.size() - 1;
  auto [ends, changed] = SplitChanges(node, changes);
  auto loaded = p_->Nodes(changed);
  if (!loaded) return Fail(loaded.error());
  bool inner = false, leaves = false;
  for (size_t i = 0, j = 0, at = 0; i < node.n(); i++) {
    if (ends[i] == at) continue;
    at = ends[i];
    const Node& c = *(*loaded)[j++];
    if (!c.Within(node.ChildRange(r, i))) return Fail(ErrMisplaced(node.Kid(i)));
    (c.leaf() ? leaves : inner) = true;
  }
  if (inner && leaves) return Fail(ErrUneven());
  if (leaves) {
    if (Error e = LeafAt(depth + 1)) return Fail(e);
  }
  std::optional<ReadAhead> ra;
  if (inner) {
    std::vector<std::vector<uint64_t>> grand;
    size_t at = 0, j = 0;
    for (size_t i = 0; i < node.n(); i++) {
      if (ends[i] == at) continue;
      grand.push_back(SplitChanges(*(*loaded)[j++], changes.subspan(at, ends[i] - at)).second);
      at = ends[i];
    }
    ra.emplace(p_, &permits_, std::move(grand));
  }
  std::vector<Child> out;
  std::vector<LeafEntry> batch;
  std::optional<std::string> batch_low;
  bool batching = false;
  auto flush = [&] {
    if (!batching) return;
    auto kids = PackLeaves(std::move(batch));
    if (!kids.empty()) kids[0].low = batch_low;
    for (Child& c : kids) out.push_back(std::move(c));
    batch.clear();
    batching = false;
  };
  size_t from = 0, k = 0;
  for (size_t i = 0; i < node.n(); i++) {
    size_t to = ends[i];
    std::optional<std::string> sep = i == 0 ? low : std::optional<std::string>(node.Key(i));
    if (to == from) {
      flush();
      out.push_back({sep, node.Kid(i), nullptr});
      continue;
    }
    std::span<const Change> mine = changes.subspan(from, to - from);
    const NodeRef& c = (*loaded)[k++];
    from = to;
    if (c->leaf()) {
      freed.push_back(node.Kid(i));
      if (!batching) {
        batching = true;
        batch_low = sep;
      }
      MergeLeaf(batch, c.get(), mine);
      continue;
    }
    flush();
    ra->Wait(k - 1);
    auto sub = Apply(node.Kid(i), node.ChildRange(r, i), mine);
    ra->Done();
    if (!sub) return sub;
    for (Child& s : *sub) out.push_back(std::move(s));
  }
  flush();
  auto bal = Rebalance(std::move(out));
  if (!bal) return bal;
  if (Error e = Emit(*bal)) return Fail(e);
  auto res = PackInner(std::move(*bal));
  if (!res.empty() && low) res[0].low = low;
  return res;
}

Result<std::pair<size_t, bool>> Builder::FillOf(const Child& c) {
  if (c.d) return std::pair{c.d->Fill(), c.d->leaf};
  auto n = p_->NodeAt(c.page);
  if (!n) return Fail(n.error());
  return std::pair{(*n)->Fill(), (*n)->leaf()};
}

Result<bool> Builder::Fits(const Child& a, const Child& b) {
  auto fa = FillOf(a);
  if (!fa) return Fail(fa.error());
  auto fb = FillOf(b);
  if (!fb) return Fail(fb.error());
  // Neighbours of different kinds: leaves at two depths.
  if (fa->second != fb->second) return Fail(ErrUneven());
  size_t sum = fa->first + fb->first;
  if (!fb->second) {
    std::string_view l = b.low ? std::string_view(*b.low) : std::string_view();
    sum += l.size() + UvarintLen(l.size()) - 1;
  }
  return sum <= kPageEntryBytes;
}

Result<DraftPtr> Builder::DraftFor(const Child& c) {
  if (c.d) return c.d;
  auto n = p_->NodeAt(c.page);
  if (!n) return Fail(n.error());
  freed.push_back(c.page);
  return DraftOf(**n);
}

Result<Child> Builder::Merge(const Child& a, const Child& b) {
  auto da = DraftFor(a);
  if (!da) return Fail(da.error());
  auto db = DraftFor(b);
  if (!db) return Fail(db.error());
  std::vector<Child> kids;
  if ((*da)->leaf) {
    std::vector<LeafEntry> entries;
    for (const DraftPtr& d : {*da, *db}) {
      for (size_t i = 0; i < d->keys.size(); i++) {
        // Neighbours whose keys interleave: one of them lies outside its place.
        if (!entries.empty() && entries.back().key >= d->keys[i]) {
          return Fail(errors::Wrap(ErrChecksum(), "neighbouring pages out of key order"));
        }
        entries.push_back({d->keys[i], d->vals[i]});
      }
    }
    kids = PackLeaves(std::move(entries));
  } else {
    std::vector<Child> all;
    for (auto [d, side] : {std::pair{*da, &a}, std::pair{*db, &b}}) {
      for (size_t i = 0; i < d->keys.size(); i++) {
        all.push_back(
            {i == 0 ? side->low : std::optional<std::string>(d->keys[i]), d->kids[i], d->sub[i]});
      }
    }
    kids = PackInner(std::move(all));
  }
  kids[0].low = a.low;
  return kids[0];
}

Result<std::vector<Child>> Builder::Rebalance(std::vector<Child> kids) {
  for (size_t i = 0; i < kids.size();) {
    if (!kids[i].d || kids[i].d->Fill() >= 2044) {
      i++;
      continue;
    }
    bool merged = false;
    for (size_t a : {i, i - 1}) {
      if (a == size_t(-1) || a + 1 >= kids.size()) continue;
      auto f = Fits(kids[a], kids[a + 1]);
      if (!f) return Fail(f.error());
      if (!*f) continue;
      auto m = Merge(kids[a], kids[a + 1]);
      if (!m) return Fail(m.error());
      kids[a] = std::move(*m);
      kids.erase(kids.begin() + ptrdiff_t(a) + 1);
      i = a;
      merged = true;
      break;
    }
    if (!merged) i++;
  }
  return kids;
}

Error Builder::Emit(std::vector<Child>& kids) {
  for (Child& c : kids) {
    if (!c.d || !c.d->leaf) continue;
    auto page = out_->Add(*c.d);
    if (!page) return page.error();
    c.page = *page;
    c.d = nullptr;
  }
  return nullptr;
}

Error Builder::PlaceDraft(Draft& d, uint64_t* page) {
  for (size_t i = 0; i < d.sub.size(); i++) {
    if (!d.sub[i]) continue;
    if (d.sub[i]->leaf) {
      auto p = out_->Add(*d.sub[i]);
      if (!p) return p.error();
      d.kids[i] = *p;
    } else if (Error e = PlaceDraft(*d.sub[i], &d.kids[i])) {
      return e;
    }
    d.sub[i] = nullptr;
  }
  auto p = out_->Add(d);
  if (!p) return p.error();
  *page = *p;
  return nullptr;
}

Error Builder::Place(Child& top) {
  if (top.d) {
    if (Error e = PlaceDraft(*top.d, &top.page)) return e;
    top.d = nullptr;
  }
  return out_->Flush();
}

// Deltas.

Result<DeltaPtr> WriteDelta(PageWriter& out, uint64_t root, std::vector<uint64_t> words) {
  std::string f = EncodeDeltaFilter(words);
  std::vector<Run> runs;
  for (size_t at = 0; at < f.size(); at += kPageSize) {
    auto page = out.AddRaw(AsBytes(std::string_view(f).substr(at, kPageSize)));
    if (!page) return Fail(page.error());
    if (!runs.empty() && runs.back().End() == *page) {
      runs.back().n++;
    } else {
      runs.push_back({*page, 1});
    }
  }
  auto head = EncodeDeltaHead(words, runs);
  if (!head) return Fail(head.error());
  auto hp = out.AddRaw(AsBytes(*head));
  if (!hp) return Fail(hp.error());
  auto d = std::make_shared<Delta>();
  d->ref = {root, *hp, 0};
  d->filter = std::move(words);
  d->filter_pages = std::move(runs);
  return DeltaPtr(d);
}

Error TreePages(Pager& p, std::vector<uint64_t>& list, uint64_t root) {
  std::vector<uint64_t> level{root};
  for (size_t depth = 0; !level.empty(); depth++) {
    if (depth == kMaxDepth) return ErrTooDeep();
    list.insert(list.end(), level.begin(), level.end());
    auto first = p.Load(level[0], true);
    if (!first) return first.error();
    if ((*first)->leaf()) break;
    auto nodes = p.Nodes(level);
    if (!nodes) return nodes.error();
    std::vector<uint64_t> next;
    for (const NodeRef& n : *nodes) {
      if (n->leaf()) return ErrUneven();
      for (size_t i = 0; i < n->n(); i++) next.push_back(n->Kid(i));
    }
    level = std::move(next);
  }
  return nullptr;
}

Error DeltaPages(Pager& p, std::vector<uint64_t>& list, const Delta& d) {
  if (Error e = TreePages(p, list, d.ref.root)) return e;
  list.push_back(d.ref.head);
  for (const Run& r : d.filter_pages) {
    for (uint64_t i = 0; i < r.n; i++) list.push_back(r.start + i);
  }
  return nullptr;
}

Result<DeltaScan> ScanDeltas(Pager& p, std::span<const DeltaPtr> deltas,
                             const std::optional<std::string>& after, size_t limit) {
  std::vector<Cursor> cs;
  cs.reserve(deltas.size());
  for (const DeltaPtr& d : deltas) {
    cs.emplace_back(&p, d->ref.root, true);
    Cursor& c = cs.back();
    if (after) {
      c.Seek(std::string_view(*after), false);
      if (c.Valid() && c.Key() == *after) c.Step(false);
    } else {
      c.Seek(std::nullopt, false);
    }
  }
  DeltaScan out;
  for (;;) {
    Cursor* front = nullptr;
    for (Cursor& c : cs) {
      if (c.err()) return Fail(c.err());
      if (c.Valid() && (!front || c.Key() < front->Key())) front = &c;
    }
    if (!front) {
      out.done = true;
      return out;
    }
    if (out.changes.size() >= limit) return out;
    Value v = front->Val();
    std::string key(front->Key());
    out.changes.push_back({key, v.del, DVal::Of(v)});
    for (Cursor& c : cs) {
      if (c.Valid() && c.Key() == key) c.Step(false);
    }
  }
}

std::vector<Change> OverChanges(std::vector<Change> newer, std::vector<Change> older) {
  std::vector<Change> out;
  out.reserve(newer.size() + older.size());
  size_t i = 0, j = 0;
  while (i < newer.size() || j < older.size()) {
    if (j == older.size() || (i < newer.size() && newer[i].key <= older[j].key)) {
      if (j < older.size() && older[j].key == newer[i].key) j++;
      out.push_back(std::move(newer[i++]));
    } else {
      out.push_back(std::move(older[j++]));
    }
  }
  return out;
}

}  // namespace db::q9db
