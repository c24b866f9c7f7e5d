// Salvage walks: what a tree with missing pages still holds.
#include <algorithm>
#include <condition_variable>

#include "base/task/task.h"
#include "db/kvtx/block/okra/internal.h"

namespace db::kvtx::block::okra {

namespace errors = base::errors;

bool IsSalvageHole(const Error& err) {
  return errors::Is(err, bk::ErrNotFound) || errors::Is(err, bk::ErrUnavailable);
}

namespace {

struct Span {
  std::string low, high;
  bool contains(std::string_view key) const {
    if (!low.empty() && key < std::string_view(low)) return false;
    return high.empty() || key < std::string_view(high);
  }
  bool overlaps(std::string_view clow, std::string_view chigh) const {
    if (!high.empty() && !clow.empty() && !(clow < std::string_view(high))) return false;
    if (!low.empty() && !chigh.empty()) return chigh > std::string_view(low);
    return true;
  }
};

// The key range of the child of entry j of a page covering [low, high).
std::pair<std::string, std::string> childRange(const Page& p, size_t j, std::string_view low,
                                               std::string_view high) {
  const Entry& e = *p.entries[j];
  std::string clow = e.anchor ? std::string(low) : e.key;
  std::string chigh = j + 1 < p.entries.size() ? p.entries[j + 1]->key : std::string(high);
  return {std::move(clow), std::move(chigh)};
}

SalvageHole makeHole(const Entry* parent, uint32_t level, std::string low, std::string high,
                     Error err) {
  SalvageHole h;
  if (parent && parent->child_ref) h.Ref = *parent->child_ref;
  h.Level = level;
  h.Low = std::move(low);
  h.High = std::move(high);
  h.Keys = parent ? parent->size : 0;
  h.Err = std::move(err);
  return h;
}

// A gate of n slots; Acquire waits for a free one.
class Gate {
 public:
  explicit Gate(size_t n) : free_(n) {}
  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_all();
  }
  void WaitAll(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

struct Salvager {
  Span span;
  const std::function<bool(const BuildEntry&)>* entry;
  const std::function<bool(const SalvageHole&)>* hole;

  Error walk(const Context& ctx, const PagePtr& page, const bk::Cursor& c, std::string_view low,
             std::string_view high) {
    const Page& p = page->rec;
    if (p.level == 0) {
      for (const auto& e : p.entries) {
        if (!e || e->anchor || !span.contains(e->key)) continue;
        if (!*entry) continue;
        BuildEntry be{e->key,
                      e->value_ref ? std::optional<bk::BlockRef>(*e->value_ref) : std::nullopt,
                      e->value_is_blob,
                      e->value_blob ? std::optional<bk::blob::Blob>(*e->value_blob) : std::nullopt};
        if (!(*entry)(be)) return ErrSalvageStopped;
      }
      return nullptr;
    }
    struct Child {
      size_t index;
      std::string low, high;
      bk::Cursor cursor;
      PagePtr page;
      Error err;
    };
    std::vector<Child> kids;
    for (size_t j = 0; j < p.entries.size(); ++j) {
      auto [cl, ch] = childRange(p, j, low, high);
      if (span.overlaps(cl, ch)) kids.push_back(Child{j, std::move(cl), std::move(ch), {}, {}, {}});
    }
    constexpr size_t kSlots = 32;
    Gate gate(kSlots);
    for (Child& k : kids) {
      k.cursor = FollowChild(c, page.get(), k.index);
      gate.Acquire();
      base::task::Start([&gate, &k, &ctx, level = p.level] {
        auto got = LoadPage(ctx, k.cursor);
        if (!got) {
          k.err = got.error();
        } else if (Error err = CheckChildLevel(level, (*got)->rec.level)) {
          k.err = err;
        } else {
          k.page = std::move(*got);
        }
        gate.Release();
      });
    }
    gate.WaitAll(kSlots);
    bool dirty = c.IsDirty();
    for (Child& k : kids) {
      if (Error err = ctx.Err()) return err;
      auto release = [&] {
        if (!dirty) c.ClearRef(EntryChildRefID(k.index));
        k.page = nullptr;
        k.cursor = bk::Cursor();
      };
      if (k.err) {
        if (!IsSalvageHole(k.err)) return k.err;
        SalvageHole h = makeHole(p.entries[k.index].get(), p.level - 1, k.low, k.high, k.err);
        release();
        if (*hole && !(*hole)(h)) return ErrSalvageStopped;
        continue;
      }
      Error err = walk(ctx, k.page, k.cursor, k.low, k.high);
      release();
      if (err) return err;
    }
    return nullptr;
  }
};

struct HoleChild {
  bk::Cursor parent;
  size_t index = 0;
  std::optional<bk::BlockRef> ref;
  uint32_t level = 0;
  uint64_t keys = 0;
  std::string low, high;
  bool release = false;
};

struct HoleWalk {
  Span span;
  base::context::CancelFunc cancel;
  std::atomic<uint64_t> keys{0};
  std::mutex mu;
  std::condition_variable cond;
  std::vector<HoleChild> stack;
  size_t pending = 0;
  std::vector<SalvageHole> holes;
  Error err;

  void visit(const PagePtr& page, const bk::Cursor& c, std::string_view low,
             std::string_view high) {
    const Page& p = page->rec;
    if (p.level == 0) {
      uint64_t n = 0;
      for (const auto& e : p.entries) {
        if (e && !e->anchor && span.contains(e->key)) ++n;
      }
      keys.fetch_add(n);
      return;
    }
    bool dirty = c.IsDirty();
    std::vector<HoleChild> kids;
    for (size_t j = 0; j < p.entries.size(); ++j) {
      auto [cl, ch] = childRange(p, j, low, high);
      if (!span.overlaps(cl, ch)) continue;
      const Entry& e = *p.entries[j];
      kids.push_back(
          HoleChild{c, j, e.child_ref ? std::optional<bk::BlockRef>(*e.child_ref) : std::nullopt,
                    p.level - 1, e.size, std::move(cl), std::move(ch), !dirty});
    }
    if (kids.empty()) return;
    {
      std::lock_guard lock(mu);
      for (HoleChild& k : kids) stack.push_back(std::move(k));
      pending += kids.size();
    }
    cond.notify_all();
  }

  Error load(const Context& ctx, const HoleChild& k) {
    bk::Cursor cc =
        k.parent.FollowRef(EntryChildRefID(k.index), k.ref ? bk::Clone(&*k.ref) : nullptr);
    auto got = LoadPage(ctx, cc);
    if (k.release) k.parent.ClearRef(EntryChildRefID(k.index));
    Error lerr = got ? CheckChildLevel(k.level + 1, (*got)->rec.level) : got.error();
    if (lerr) {
      if (!IsSalvageHole(lerr)) return lerr;
      SalvageHole h;
      h.Ref = k.ref;
      h.Level = k.level;
      h.Low = k.low;
      h.High = k.high;
      h.Keys = k.keys;
      h.Err = lerr;
      std::lock_guard lock(mu);
      holes.push_back(std::move(h));
      return nullptr;
    }
    visit(*got, cc, k.low, k.high);
    return nullptr;
  }

  void work(const Context& ctx) {
    std::unique_lock lock(mu);
    for (;;) {
      while (stack.empty()) {
        if (pending > 0 && !err) {
          cond.wait(lock);
        } else {
          return;
        }
      }
      if (err) return;
      HoleChild k = std::move(stack.back());
      stack.pop_back();
      lock.unlock();
      Error lerr = load(ctx, k);
      lock.lock();
      --pending;
      if (lerr && !err) {
        err = lerr;
        cancel(nullptr);
      }
      if (pending == 0 || err) cond.notify_all();
    }
  }
};

constexpr size_t kHoleWorkers = 4096;

}  // namespace

Error Tx::Salvage(const Context& ctx, std::string_view low, std::string_view high,
                  const std::function<bool(const BuildEntry&)>& entry,
                  const std::function<bool(const SalvageHole&)>& hole) {
  if (Error err = Flush(ctx)) return err;
  if (size() == 0) return nullptr;
  auto rp = getRootPage(ctx);
  if (!rp) {
    if (!IsSalvageHole(rp.error())) return rp.error();
    if (hole) {
      SalvageHole h;
      if (root_->rec.root_page_ref) h.Ref = *root_->rec.root_page_ref;
      h.Keys = root_->rec.size;
      h.Err = rp.error();
      hole(h);
    }
    return nullptr;
  }
  Salvager s{Span{std::string(low), std::string(high)}, &entry, &hole};
  Error err = s.walk(ctx, rp->first, rp->second, {}, {});
  if (errors::Is(err, ErrSalvageStopped)) return nullptr;
  return err;
}

Result<std::pair<uint64_t, std::vector<SalvageHole>>> Tx::SalvageHoles(const Context& ctx,
                                                                       std::string_view low,
                                                                       std::string_view high) {
  using Out = std::pair<uint64_t, std::vector<SalvageHole>>;
  if (Error err = Flush(ctx)) return errors::Fail(err);
  if (size() == 0) return Out{};
  auto rp = getRootPage(ctx);
  if (!rp) {
    if (!IsSalvageHole(rp.error())) return errors::Fail(rp.error());
    SalvageHole h;
    if (root_->rec.root_page_ref) h.Ref = *root_->rec.root_page_ref;
    h.Keys = root_->rec.size;
    h.Err = rp.error();
    Out out;
    out.second.push_back(std::move(h));
    return out;
  }
  auto [wctx, cancel] = base::context::WithCancel(ctx);
  auto w = std::make_shared<HoleWalk>();
  w->span = Span{std::string(low), std::string(high)};
  w->cancel = cancel;
  w->visit(rp->first, rp->second, {}, {});
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = kHoleWorkers;
  };
  auto done = std::make_shared<Done>();
  // Workers leave once nothing is pending; more than the next level can feed would only wait.
  size_t workers;
  {
    std::lock_guard lock(w->mu);
    workers = std::min(kHoleWorkers, std::max<size_t>(w->pending * kFanoutDegree, 1));
  }
  done->left = workers;
  for (size_t i = 0; i < workers; ++i) {
    base::task::Start([w, done, wctx = wctx] {
      w->work(wctx);
      std::lock_guard lock(done->mu);
      if (--done->left == 0) done->cv.notify_all();
    });
  }
  {
    std::unique_lock lock(done->mu);
    done->cv.wait(lock, [&] { return done->left == 0; });
  }
  cancel(nullptr);
  if (w->err) return errors::Fail(w->err);
  std::sort(w->holes.begin(), w->holes.end(),
            [](const SalvageHole& a, const SalvageHole& b) { return a.Low < b.Low; });
  return Out{w->keys.load(), std::move(w->holes)};
}

}  // namespace db::kvtx::block::okra
