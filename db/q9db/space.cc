#include "db/q9db/space.h"

#include <algorithm>

namespace db::q9db {

namespace {
uint64_t CeilPages(uint64_t bytes) { return (bytes + kPageSize - 1) / kPageSize; }
}  // namespace

// Free-run primitives.

void Space::SetFree(Run r) {
  free_[r.start] = r.n;
  sizes_.insert(r);
  if (r.start < cut_) below_.insert(r);
  free_count_ += r.n;
}

void Space::DeleteFree(uint64_t start, uint64_t n) {
  free_.erase(start);
  sizes_.erase(Run{start, n});
  if (start < cut_) below_.erase(Run{start, n});
  free_count_ -= n;
}

void Space::ReturnFree(Run r) {
  if (r.n == 0) return;
  if (r.start > 0) {
    auto it = free_.upper_bound(r.start - 1);
    if (it != free_.begin()) {
      --it;
      if (it->first + it->second == r.start) {
        Run b{it->first, it->second};
        DeleteFree(b.start, b.n);
        r = {b.start, b.n + r.n};
      }
    }
  }
  if (auto it = free_.find(r.End()); it != free_.end()) {
    Run a{it->first, it->second};
    DeleteFree(a.start, a.n);
    r.n += a.n;
  }
  if (r.End() == end_) {
    end_ = r.start;
    return;
  }
  SetFree(r);
}

void Space::GiveBack(Run r) {
  if (r.n == 0) return;
  released_.push_back(r);
  released_pages_ += r.n;
  ReturnFree(r);
}

void Space::Take(Run r) {
  if (r.End() > end_) {
    if (r.start > end_) GiveBack({end_, r.start - end_});
    end_ = r.End();
  }
  // Free runs overlapping r, found walking down from its last page.
  std::vector<Run> over;
  auto it = free_.upper_bound(r.End() - 1);
  while (it != free_.begin()) {
    --it;
    if (it->first + it->second <= r.start) break;
    over.push_back({it->first, it->second});
  }
  for (const Run& f : over) {
    DeleteFree(f.start, f.n);
    if (f.start < r.start) SetFree({f.start, r.start - f.start});
    if (f.End() > r.End()) SetFree({r.End(), f.End() - r.End()});
  }
}

// Choosing runs.

std::optional<Run> Space::LongestBelow(uint64_t min) const {
  if (goal_ == 0) return std::nullopt;
  int passed = 0;
  for (auto it = below_.rbegin(); it != below_.rend(); ++it) {
    if (it->n < min) return std::nullopt;
    if (it->start < goal_) return *it;
    if (++passed >= 1024) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Run> Space::Choose(uint64_t min, uint64_t want) const {
  std::optional<Run> lowest;
  for (auto it = sizes_.lower_bound(Run{0, want}); it != sizes_.end(); ++it) {
    if (!lowest || it->start < lowest->start) lowest = *it;
  }
  if (lowest && (goal_ == 0 || lowest->start < goal_)) return Run{lowest->start, want};
  if (auto b = LongestBelow(min)) return Run{b->start, std::min(b->n, want)};
  if (lowest) return Run{lowest->start, want};
  if (sizes_.empty()) return std::nullopt;
  uint64_t largest = sizes_.rbegin()->n;
  Run r = *sizes_.lower_bound(Run{0, largest});
  if (r.n >= min) return r;
  return std::nullopt;
}

std::optional<Run> Space::Fit(uint64_t min, uint64_t want) {
  auto r = Choose(min, want);
  if (r) Take(*r);
  return r;
}

Run Space::Alloc(uint64_t n) {
  if (auto r = Fit(n, n)) return *r;
  Run r{end_, n};
  end_ += n;
  return r;
}

bool Space::Lower(uint64_t bytes, uint64_t page) const {
  uint64_t c = CeilPages(bytes);
  auto r = Choose(c, std::max<uint64_t>(c, 256));
  return r && r->start < page;
}

void Space::MoveCut() {
  if (goal_ == 0 || goal_ == cut_) return;
  int moved = 0;
  if (cut_ < goal_) {
    for (auto it = free_.lower_bound(cut_); it != free_.end(); ++it) {
      if (it->first >= goal_) {
        cut_ = goal_;
        return;
      }
      if (moved == 4096) {
        cut_ = it->first;
        return;
      }
      below_.insert(Run{it->first, it->second});
      moved++;
    }
    cut_ = goal_;
    return;
  }
  auto it = free_.lower_bound(cut_);
  while (it != free_.begin()) {
    --it;
    if (it->first < goal_) {
      cut_ = goal_;
      return;
    }
    if (moved == 4096) {
      cut_ = it->first + 1;
      return;
    }
    below_.erase(Run{it->first, it->second});
    moved++;
  }
  cut_ = goal_;
}

// Values.

uint64_t Space::PlaceValue(uint64_t size, uint64_t tag) {
  if (open_.end == 0 || open_.cursor + size > open_.end) {
    CloseOpen(tag);
    uint64_t c = CeilPages(size);
    uint64_t m = std::max<uint64_t>(c, 256);
    Run r;
    if (auto f = Fit(c, m)) {
      r = *f;
    } else {
      r = Alloc(m);
    }
    open_ = {PageOff(r.start), PageOff(r.start), PageOff(r.End())};
  }
  uint64_t off = open_.cursor;
  open_.cursor += size;
  UseValue(off, size);
  return off;
}

void Space::UseValue(uint64_t off, uint64_t size) {
  for (uint64_t at = off; at < off + size;) {
    uint64_t page = at / kPageSize;
    uint64_t stop = std::min(off + size, PageOff(page + 1));
    uint16_t d = uint16_t(stop - at);
    if (Live(page) == 0) {
      if (!InOpen(page)) Claim({page, 1});
      if (live_.size() <= page) live_.resize(page + 1, 0);
      live_pages_++;
    }
    live_[page] += d;
    at = stop;
  }
  live_bytes_ += int64_t(size);
}

void Space::FreeValue(uint64_t off, uint64_t size, uint64_t tag) {
  for (uint64_t at = off; at < off + size;) {
    uint64_t page = at / kPageSize;
    uint64_t stop = std::min(off + size, PageOff(page + 1));
    uint16_t d = uint16_t(stop - at);
    if (page < live_.size() && live_[page] >= d) {
      live_[page] -= d;
      if (live_[page] == 0) {
        live_pages_--;
        if (!(InOpen(page) && open_.cursor < PageOff(page + 1))) Pend(values_, {page, 1}, tag);
      }
    }
    at = stop;
  }
  live_bytes_ -= int64_t(size);
}

void Space::CloseOpen(uint64_t tag) {
  if (open_.end == 0) return;
  if (open_.cursor % kPageSize != 0 && Live(open_.cursor / kPageSize) == 0) {
    Pend(values_, {open_.cursor / kPageSize, 1}, tag);
  }
  uint64_t from = CeilPages(open_.cursor);
  uint64_t to = open_.end / kPageSize;
  if (to > from) GiveBack({from, to - from});
  open_ = {};
}

// Pending frees.

void Space::Pend(std::deque<Pending>& list, Run r, uint64_t tag) {
  if (r.n == 0) return;
  if (!list.empty() && list.back().tag == tag && list.back().run.End() == r.start) {
    list.back().run.n += r.n;
    return;
  }
  list.push_back({r, tag});
}

void Space::FreePages(std::vector<uint64_t> pages, uint64_t tag) {
  std::sort(pages.begin(), pages.end());
  for (uint64_t p : pages) Pend(pages_, {p, 1}, tag);
}

void Space::Cut(std::deque<Pending>& list, Run r) {
  for (size_t i = 0; i < list.size();) {
    Pending& e = list[i];
    uint64_t d = e.run.start, f = e.run.End(), s = r.start, en = r.End();
    if (f <= s || d >= en) {
      i++;
      continue;
    }
    if (d < s && en < f) {
      e.run = {d, s - d};
      list.insert(list.begin() + i + 1, Pending{{en, f - en}, e.tag});
      i += 2;
    } else if (d < s) {
      e.run = {d, s - d};
      i++;
    } else if (en < f) {
      e.run = {en, f - en};
      i++;
    } else {
      list.erase(list.begin() + i);
    }
  }
}

void Space::Claim(Run r) {
  Cut(values_, r);
  Cut(pages_, r);
  Take(r);
}

void Space::Release(uint64_t seq, uint64_t ckpt) {
  marks_ = {std::max(marks_.seq, seq), std::max(marks_.ckpt, ckpt)};
  while (!values_.empty() && values_.front().tag <= seq) {
    Run r = values_.front().run;
    values_.pop_front();
    GiveBack(r);
  }
  while (!pages_.empty() && pages_.front().tag <= ckpt) {
    Run r = pages_.front().run;
    pages_.pop_front();
    GiveBack(r);
  }
}

std::vector<Run> Space::Drain() {
  std::sort(released_.begin(), released_.end(),
            [](const Run& a, const Run& b) { return a.start < b.start; });
  std::vector<Run> merged;
  for (const Run& r : released_) {
    if (!merged.empty() && r.start <= merged.back().End()) {
      merged.back().n = std::max(merged.back().End(), r.End()) - merged.back().start;
    } else {
      merged.push_back(r);
    }
  }
  released_.clear();
  released_pages_ = 0;
  std::vector<Run> out;
  for (const Run& m : merged) {
    // The free parts of m, highest first.
    std::vector<Run> parts;
    auto it = free_.upper_bound(m.End() - 1);
    while (it != free_.begin()) {
      --it;
      if (it->first + it->second <= m.start) break;
      uint64_t s = std::max(it->first, m.start);
      uint64_t e = std::min(it->first + it->second, m.End());
      parts.push_back({s, e - s});
    }
    out.insert(out.end(), parts.begin(), parts.end());
  }
  return out;
}

Usage Space::GetUsage() const {
  Usage u;
  u.file_bytes = PageOff(end_);
  u.free_bytes = PageOff(free_count_);
  u.value_bytes = uint64_t(live_bytes_);
  u.value_page_bytes = PageOff(uint64_t(live_pages_));
  for (const Run& c : chunks_) u.log_bytes += PageOff(c.n);
  for (const Pending& p : values_) u.pending_bytes += PageOff(p.run.n);
  for (const Pending& p : pages_) u.pending_bytes += PageOff(p.run.n);
  return u;
}

// Checkpoints.

std::vector<Run> Space::DropRuns(std::vector<Run> runs, std::span<const Run> drop) {
  if (drop.empty()) return runs;
  std::erase_if(runs,
                [&](const Run& r) { return std::find(drop.begin(), drop.end(), r) != drop.end(); });
  return runs;
}

Space Space::Clone(std::vector<uint16_t> buf) const {
  Space c(*this);
  c.released_.clear();
  c.released_pages_ = 0;
  buf.assign(live_.begin(), live_.end());
  c.live_.swap(buf);
  return c;
}

Error Space::Retire(const Retired& t, const ExtentRef& prev) {
  DropReserved(t.runs);
  if (!t.runs.empty() && t.runs.back().End() > t.next) {
    GiveBack({t.next, t.runs.back().End() - t.next});
  }
  FreePages(t.pages, t.tag);
  if (prev.n > 0) Pend(pages_, {prev.off / kPageSize, CeilPages(prev.n)}, t.tag);
  if (t.merge) return nullptr;
  auto it = std::find_if(chunks_.begin(), chunks_.end(),
                         [&](const Run& c) { return PageOff(c.End()) == t.log_end; });
  if (it == chunks_.end()) {
    return base::errors::Wrap(ErrChecksum(), "log chunk not in the space");
  }
  for (auto c = chunks_.begin(); c != it; ++c) Pend(pages_, *c, t.tag);
  chunks_.erase(chunks_.begin(), it);
  return nullptr;
}

// The record.

std::string Space::Encode() const {
  std::string out;
  PutUvarint(out, marks_.seq);
  PutUvarint(out, marks_.ckpt);
  PutUvarint(out, end_);
  PutUvarint(out, free_.size());
  for (const auto& [s, n] : free_) {
    PutUvarint(out, s);
    PutUvarint(out, n);
  }
  struct Group {
    uint64_t first, len;
    uint16_t bytes;
  };
  std::vector<Group> groups;
  for (uint64_t p = 0; p < live_.size(); p++) {
    if (live_[p] == 0) continue;
    if (!groups.empty() && groups.back().first + groups.back().len == p &&
        groups.back().bytes == live_[p]) {
      groups.back().len++;
    } else {
      groups.push_back({p, 1, live_[p]});
    }
  }
  PutUvarint(out, groups.size());
  uint64_t prev = 0;
  for (const Group& g : groups) {
    PutUvarint(out, g.first - prev);
    PutUvarint(out, g.len);
    PutUvarint(out, g.bytes);
    prev = g.first + g.len;
  }
  PutUvarint(out, values_.size());
  for (const Pending& p : values_) {
    PutUvarint(out, p.tag);
    PutUvarint(out, p.run.start);
    PutUvarint(out, p.run.n);
  }
  PutUvarint(out, reserved_.size() + pages_.size());
  for (const Run& r : reserved_) {
    PutUvarint(out, 0);
    PutUvarint(out, r.start);
    PutUvarint(out, r.n);
  }
  for (const Pending& p : pages_) {
    PutUvarint(out, p.tag);
    PutUvarint(out, p.run.start);
    PutUvarint(out, p.run.n);
  }
  PutUvarint(out, chunks_.size());
  for (const Run& c : chunks_) {
    PutUvarint(out, c.start);
    PutUvarint(out, c.n);
  }
  return out;
}

std::pair<Run, std::string> Space::AllocRecord() {
  Run run = Alloc(std::max<uint64_t>(1, CeilPages(Encode().size())));
  for (;;) {
    std::string b = Encode();
    uint64_t need = std::max<uint64_t>(1, CeilPages(b.size()));
    if (need > run.n) {
      GiveBack(run);
      run = Alloc(need);
      continue;
    }
    b.resize(PageOff(run.n), '\0');
    return {run, std::move(b)};
  }
}

Result<Space> Space::Decode(Bytes rec, uint64_t max_end, size_t* used) {
  Decoder d(rec);
  Space s;
  uint64_t mseq = d.Uvarint();
  uint64_t mckpt = d.Uvarint();
  s.marks_ = {mseq, mckpt};
  s.end_ = d.Uvarint();
  if (s.end_ > max_end) return base::errors::Fail(ErrChecksum());
  uint64_t f = std::min<uint64_t>(d.Uvarint(), d.Left());
  uint64_t after = 0;
  for (uint64_t i = 0; i < f && d.ok(); i++) {
    uint64_t st = d.Uvarint();
    uint64_t n = d.Uvarint();
    if (!d.ok()) break;
    // In ascending order, apart, and inside the map: anything else would make the free lists
    // disagree with each other.
    if (st < after || !s.Inside({st, n})) return base::errors::Fail(ErrBadRuns());
    s.SetFree({st, n});
    after = st + n;
  }
  if (!d.ok()) return base::errors::Fail(d.err());
  s.live_.assign(s.end_, 0);
  uint64_t g = std::min<uint64_t>(d.Uvarint(), d.Left());
  uint64_t prev = 0;
  for (uint64_t i = 0; i < g && d.ok(); i++) {
    uint64_t gap = d.Uvarint(), len = d.Uvarint(), bytes = d.Uvarint();
    if (!d.ok()) break;
    uint64_t first = prev + gap;
    if (first < prev || first + len < first || first + len > s.end_ || bytes == 0 ||
        bytes > kPageSize) {
      return base::errors::Fail(ErrChecksum());
    }
    for (uint64_t p = first; p < first + len; p++) s.live_[p] = uint16_t(bytes);
    s.live_pages_ += int64_t(len);
    s.live_bytes_ += int64_t(bytes * len);
    prev = first + len;
  }
  uint64_t v = std::min<uint64_t>(d.Uvarint(), d.Left());
  for (uint64_t i = 0; i < v && d.ok(); i++) {
    uint64_t tag = d.Uvarint(), st = d.Uvarint(), n = d.Uvarint();
    if (d.ok()) s.values_.push_back({{st, n}, tag});
  }
  uint64_t p = std::min<uint64_t>(d.Uvarint(), d.Left());
  for (uint64_t i = 0; i < p && d.ok(); i++) {
    uint64_t tag = d.Uvarint(), st = d.Uvarint(), n = d.Uvarint();
    if (d.ok()) s.pages_.push_back({{st, n}, tag});
  }
  uint64_t c = std::min<uint64_t>(d.Uvarint(), d.Left());
  for (uint64_t i = 0; i < c && d.ok(); i++) {
    uint64_t st = d.Uvarint(), n = d.Uvarint();
    if (d.ok()) s.chunks_.push_back({st, n});
  }
  if (!d.ok()) return base::errors::Fail(d.err());
  if (Error e = s.CheckRuns()) return base::errors::Fail(e);
  if (used) *used = rec.size() - d.Left();
  return s;
}

Error Space::Replay(const Record& r, uint64_t max_end) {
  // Runs and extents that the map is about to take must lie where the map may reach: an offset
  // from the file would otherwise size the live table.
  auto outside = [&](uint64_t first, uint64_t pages) {
    return first < 4 || first > max_end || pages > max_end - first;
  };
  auto refuse = [&] {
    return base::errors::Wrapf(ErrChecksum(), "log record {} names space outside the file", r.seq);
  };
  if (r.kind == kJump) {
    if (r.next.n == 0 || outside(r.next.start, r.next.n)) return refuse();
    Claim(r.next);
    AddChunk(r.next);
    return nullptr;
  }
  if (r.kind != kCommit) return nullptr;
  for (const Op& op : r.ops) {
    if (op.del || !op.val.is_ref) continue;
    uint64_t first = op.val.ref.off / kPageSize;
    if (first > max_end) return refuse();
    if (outside(first, CeilPages(op.val.ref.off + op.val.ref.n) - first)) return refuse();
  }
  Release(r.released.seq, r.released.ckpt);
  for (const Op& op : r.ops) {
    if (!op.del && op.val.is_ref) UseValue(op.val.ref.off, op.val.ref.n);
  }
  for (const ExtentRef& f : r.frees) FreeValue(f.off, f.n, r.seq);
  return nullptr;
}

const Error& ErrBadRuns() {
  static const Error e =
      base::errors::Wrap(ErrChecksum(), "space map runs overlap each other or the fixed pages");
  return e;
}

// Every run the map names is nonempty and lies between the fixed pages and the map's end, no page
// belongs to two of them, and none holds live values.
Error Space::CheckRuns() const {
  std::vector<Run> all = Claimed();
  for (const auto& [st, n] : free_) all.push_back({st, n});
  std::sort(all.begin(), all.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
  uint64_t after = 0;
  for (const Run& r : all) {
    if (r.start < after || !Inside(r)) return ErrBadRuns();
    after = r.End();
    for (uint64_t p = r.start; p < r.End(); p++) {
      if (Live(p) != 0) return ErrBadRuns();
    }
  }
  return nullptr;
}

std::vector<Run> Space::Claimed() const {
  std::vector<Run> all;
  all.reserve(values_.size() + pages_.size() + chunks_.size() + reserved_.size());
  for (const Pending& p : values_) all.push_back(p.run);
  for (const Pending& p : pages_) all.push_back(p.run);
  all.insert(all.end(), chunks_.begin(), chunks_.end());
  all.insert(all.end(), reserved_.begin(), reserved_.end());
  return all;
}

Error Space::CheckInUse(std::vector<uint64_t> pages) const {
  std::vector<Run> other = Claimed();
  std::sort(other.begin(), other.end(),
            [](const Run& a, const Run& b) { return a.start < b.start; });
  std::sort(pages.begin(), pages.end());
  auto bad = [](uint64_t page) {
    return base::errors::Wrapf(ErrChecksum(), "space map gives away page {} of the tree", page);
  };
  size_t k = 0;
  for (uint64_t p : pages) {
    if (p < 4 || p >= end_ || Live(p) != 0) return bad(p);
    auto it = free_.upper_bound(p);
    if (it != free_.begin() && std::prev(it)->first + std::prev(it)->second > p) return bad(p);
    while (k < other.size() && other[k].End() <= p) k++;
    if (k < other.size() && other[k].start <= p) return bad(p);
  }
  return nullptr;
}

}  // namespace db::q9db
