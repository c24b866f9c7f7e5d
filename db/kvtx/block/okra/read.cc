// Reads: page descent, zero-copy reads, values, batch reads, write prefetch and the iterator.
#include <algorithm>
#include <condition_variable>

#include "base/task/task.h"
#include "db/block/blob/blob.h"
#include "db/block/unmarshal.h"
#include "db/kvtx/block/okra/internal.h"

namespace db::kvtx::block::okra {

namespace errors = base::errors;
namespace blob = bk::blob;

Error RunLimited(const Context& ctx, size_t n, size_t limit,
                 const std::function<Error(const Context&, size_t)>& fn) {
  if (n == 0) return nullptr;
  if (n == 1) return fn(ctx, 0);
  auto [gctx, cancel] = base::context::WithCancel(ctx);
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
    size_t done = 0;
    Error first;
  };
  auto st = std::make_shared<State>();
  for (size_t i = 0; i < n; ++i) {
    {
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->running < limit; });
      ++st->running;
    }
    base::task::Start([st, i, &fn, gctx = gctx, cancel = cancel]() mutable {
      Error err = gctx.Err() ? gctx.Err() : fn(gctx, i);
      std::lock_guard lock(st->mu);
      if (err && !st->first) {
        st->first = err;
        cancel(nullptr);
      }
      --st->running;
      ++st->done;
      st->cv.notify_all();
    });
  }
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->done == n; });
  cancel(nullptr);
  return st->first;
}

Result<std::pair<PagePtr, bk::Cursor>> Tx::getRootPage(const Context& ctx) {
  bk::Cursor c =
      bcs_.FollowRef(kRootPageRefID, bk::Clone(root_ ? root_->rec.root_page_ref.get() : nullptr));
  auto p = LoadPage(ctx, c);
  if (!p) return errors::Fail(p.error());
  if ((*p)->rec.level != (root_ ? root_->rec.height : 0)) {
    return errors::Fail(errors::Wrapf(ErrRootMetadata, "root page level {} height {}",
                                      (*p)->rec.level, root_ ? root_->rec.height : 0));
  }
  return std::make_pair(std::move(*p), std::move(c));
}

Result<Tx::Found> Tx::findEntry(const Context& ctx, std::string_view key) {
  auto rp = getRootPage(ctx);
  if (!rp) return errors::Fail(rp.error());
  PagePtr page = std::move(rp->first);
  bk::Cursor c = std::move(rp->second);
  while (page->rec.level > 0) {
    int64_t i = SearchEntry(page->rec, key);
    if (i < 0) return Found{};
    bk::Cursor cc = FollowChild(c, page.get(), static_cast<size_t>(i));
    auto child = LoadPage(ctx, cc);
    if (!child) return errors::Fail(child.error());
    if (Error err = CheckChildLevel(page->rec.level, (*child)->rec.level)) {
      return errors::Fail(err);
    }
    if (!ContainsKey((*child)->rec, key)) return Found{};
    page = std::move(*child);
    c = std::move(cc);
  }
  int64_t i = SearchEntry(page->rec, key);
  if (i < 0) return Found{};
  const Entry* e = page->rec.entries[static_cast<size_t>(i)].get();
  if (!e || e->anchor || e->key != key) return Found{};
  return Found{std::move(page), std::move(c), i};
}

bk::ReadCursor FollowFlatRef(const bk::ReadCursor& rc, uint32_t id, const FlatPage& page,
                             const FlatPage::Ref& ref) {
  if (!ref.empty()) {
    return rc.FollowDigest(id, static_cast<net::hash::HashType>(ref.hash_type),
                           page.View(ref.digest));
  }
  return rc.FollowRef(id, nullptr);
}

Result<FoundRead> Tx::findReadEntry(const Context& ctx, std::string_view key) {
  bk::ReadCursor rc = *read_root_;
  auto got = rc.Unmarshal<FlatPage>(ctx);
  if (!got) return errors::Fail(got.error());
  std::shared_ptr<FlatPage> page = std::move(*got);
  if (!page) return FoundRead{};
  if (page->Level() != root_->rec.height) {
    return errors::Fail(errors::Wrapf(ErrRootMetadata, "root page level {} height {}",
                                      page->Level(), root_->rec.height));
  }
  while (page->Level() > 0) {
    int64_t i = page->SearchEntry(key);
    if (i < 0) return FoundRead{};
    rc = FollowFlatRef(rc, EntryChildRefID(static_cast<size_t>(i)), *page,
                       page->At(static_cast<size_t>(i)).child);
    auto child = rc.Unmarshal<FlatPage>(ctx);
    if (!child) return errors::Fail(child.error());
    if (!*child) return FoundRead{};
    if (Error err = CheckChildLevel(page->Level(), (*child)->Level())) return errors::Fail(err);
    if (!(*child)->ContainsKey(key)) return FoundRead{};
    page = std::move(*child);
  }
  int64_t i = page->SearchEntry(key);
  if (i < 0) return FoundRead{};
  const FlatPage::FlatEntry& e = page->At(static_cast<size_t>(i));
  if ((e.flags & FlatPage::kAnchor) || page->View(e.key) != key) return FoundRead{};
  return FoundRead{std::move(page), std::move(rc), i};
}

namespace {

Result<std::string> readAt(const Context& ctx, const bk::Cursor& vc, bool is_blob) {
  if (is_blob) return blob::FetchToBytes(ctx, vc);
  auto got = vc.FetchLeaf(ctx);
  if (!got) return errors::Fail(got.error());
  return got->value_or(std::string());
}

}  // namespace

Result<std::string> Tx::entryToValue(const Context& ctx, const PageBlock& page, const bk::Cursor& c,
                                     size_t i) {
  const Entry& e = proto::runtime::OrDefault(page.rec.entries[i].get());
  if (e.value_blob && e.value_blob->blob_type == blob::BlobType_RAW) {
    if (Error err = ctx.Err()) return errors::Fail(err);
    return e.value_blob->raw_data;
  }
  return readAt(ctx, FollowValue(c, &page, i), e.value_is_blob);
}

Result<std::string> ReadEntryValue(const Context& ctx, const FlatPage& page,
                                   const bk::ReadCursor& rc, size_t i) {
  const FlatPage::FlatEntry& e = page.At(i);
  if (e.flags & FlatPage::kRawBlob) {
    if (Error err = ctx.Err()) return errors::Fail(err);
    return std::string(page.View(e.raw));
  }
  if (e.flags & FlatPage::kInlineBlob) {
    bk::Cursor c = rc.Cursor();
    auto full = bk::UnmarshalBlock<PageBlock>(ctx, c);
    if (!full) return errors::Fail(full.error());
    return blob::FetchToBytes(ctx, FollowValue(c, full->get(), i));
  }
  bk::ReadCursor vc = FollowFlatRef(rc, EntryValueRefID(i), page, e.value);
  if (e.flags & FlatPage::kValueIsBlob) return blob::FetchToBytes(ctx, vc.Cursor());
  auto got = vc.FetchLeaf(ctx);
  if (!got) return errors::Fail(got.error());
  return got->value_or(std::string());
}

// --- batch reads -------------------------------------------------------------------------------

namespace {

struct Lookup {
  std::string_view key;
  size_t index;
};

struct BatchNode {
  PagePtr page;
  bk::Cursor cursor;
  std::vector<Lookup> lookups;
};

struct BatchLoad {
  const BatchNode* node;
  size_t idx;
  std::vector<Lookup> lookups;
  std::string value;
  PagePtr page;
  bk::Cursor cursor;
};

void appendBatchLoads(std::vector<BatchLoad>& loads, const BatchNode& node) {
  const Page& p = node.page->rec;
  size_t j = 0;
  while (j < node.lookups.size()) {
    int64_t i = SearchEntry(p, node.lookups[j].key);
    if (p.level > 0) {
      size_t k = j + 1;
      while (k < node.lookups.size() && SearchEntry(p, node.lookups[k].key) == i) ++k;
      if (i >= 0) {
        loads.push_back(
            BatchLoad{&node,
                      static_cast<size_t>(i),
                      std::vector<Lookup>(node.lookups.begin() + j, node.lookups.begin() + k),
                      {},
                      nullptr,
                      {}});
      }
      j = k;
      continue;
    }
    if (i >= 0) {
      const Entry* e = p.entries[static_cast<size_t>(i)].get();
      if (e && !e->anchor && e->key == node.lookups[j].key) {
        loads.push_back(
            BatchLoad{&node, static_cast<size_t>(i), {node.lookups[j]}, {}, nullptr, {}});
      }
    }
    ++j;
  }
}

}  // namespace

Result<std::vector<std::optional<std::string>>> Tx::GetBatch(const Context& ctx,
                                                             std::span<const std::string> keys) {
  std::vector<std::optional<std::string>> out(keys.size());
  std::vector<Lookup> lookups;
  lookups.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty()) return errors::Fail(kvtx::ErrEmptyKey());
    lookups.push_back(Lookup{keys[i], i});
  }
  if (Error err = ctx.Err()) return errors::Fail(err);
  if (Error err = Flush(ctx)) return errors::Fail(err);
  if (size() == 0 || lookups.empty()) return out;
  std::stable_sort(lookups.begin(), lookups.end(),
                   [](const Lookup& a, const Lookup& b) { return a.key < b.key; });
  auto rp = getRootPage(ctx);
  if (!rp) return errors::Fail(rp.error());
  std::vector<std::unique_ptr<BatchNode>> nodes;
  nodes.push_back(std::make_unique<BatchNode>(
      BatchNode{std::move(rp->first), std::move(rp->second), std::move(lookups)}));
  while (!nodes.empty()) {
    std::vector<BatchLoad> loads;
    for (const auto& n : nodes) appendBatchLoads(loads, *n);
    Error err = RunLimited(ctx, loads.size(), 16, [&](const Context& lctx, size_t k) -> Error {
      BatchLoad& l = loads[k];
      const PageBlock* page = l.node->page.get();
      if (page->rec.level > 0) {
        l.cursor = FollowChild(l.node->cursor, page, l.idx);
        auto child = LoadPage(lctx, l.cursor);
        if (!child) return child.error();
        if (Error cerr = CheckChildLevel(page->rec.level, (*child)->rec.level)) return cerr;
        l.page = std::move(*child);
        return nullptr;
      }
      auto v = entryToValue(lctx, *page, l.node->cursor, l.idx);
      if (!v) return v.error();
      l.value = std::move(*v);
      return nullptr;
    });
    if (err) return errors::Fail(err);
    std::vector<std::unique_ptr<BatchNode>> next;
    for (BatchLoad& l : loads) {
      if (l.node->page->rec.level > 0) {
        auto child = std::make_unique<BatchNode>(BatchNode{l.page, l.cursor, {}});
        for (const Lookup& lk : l.lookups) {
          if (ContainsKey(l.page->rec, lk.key)) child->lookups.push_back(lk);
        }
        if (!child->lookups.empty()) next.push_back(std::move(child));
      } else {
        out[l.lookups[0].index] = std::move(l.value);
      }
    }
    nodes = std::move(next);
  }
  return out;
}

// --- prefetching writes ------------------------------------------------------------------------

Error Tx::PrefetchWriteBatch(const Context& ctx, std::span<const std::string> keys) {
  if (!write_ || ended() || size() == 0) return ctx.Err();
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  Error first;
  PagePtr leaf;
  for (std::string_view key : sorted) {
    if (Error err = ctx.Err()) return err;
    if (key.empty() || (leaf && PageContainsKey(leaf->rec, false, key))) continue;
    auto path = findPagePath(ctx, 0, false, key);
    if (!path) {
      if (!first) first = path.error();
      leaf = nullptr;
      continue;
    }
    leaf = path->back().page;
    if (Error err = prefetchPredecessors(ctx, *path, path->size() - 1, key); err && !first) {
      first = err;
    }
  }
  return first;
}

Error Tx::prefetchPredecessors(const Context& ctx, const Path& path, size_t a,
                               std::string_view key) {
  Error first;
  for (size_t f = a; f >= 1; --f) {
    const Page& p = path[f].page->rec;
    bool at_start;
    if (f == path.size() - 1) {
      const Entry* e0 = p.entries.empty() ? nullptr : p.entries[0].get();
      at_start = e0 && CompareNodeKeys(e0->anchor, e0->key, false, key) == 0;
    } else {
      at_start = path[f + 1].index == 0;
    }
    if (!at_start || p.starts_at_anchor) continue;
    Path upto(path.begin(), path.begin() + static_cast<int64_t>(f) + 1);
    auto prev = previousPagePath(ctx, upto, p.level);
    if (!prev) {
      if (!first) first = prev.error();
      continue;
    }
    if (!*prev) continue;
    if (Error err = prefetchPredecessors(ctx, **prev, f - 1, key); err && !first) first = err;
  }
  return first;
}

Result<Path> Tx::lastPagePath(const Context& ctx, uint32_t level) {
  if (size() == 0 || root_->rec.height < level) return errors::Fail(ErrRootMetadata);
  auto rp = getRootPage(ctx);
  if (!rp) return errors::Fail(rp.error());
  Path path{Frame{std::move(rp->first), std::move(rp->second), -1}};
  while (level < path.back().page->rec.level) {
    const Frame& top = path.back();
    size_t idx = top.page->rec.entries.size() - 1;
    bk::Cursor cc = FollowChild(top.cursor, top.page.get(), idx);
    auto child = LoadPage(ctx, cc);
    if (!child) return errors::Fail(child.error());
    if (Error err = CheckChildLevel(top.page->rec.level, (*child)->rec.level)) {
      return errors::Fail(err);
    }
    path.push_back(Frame{std::move(*child), std::move(cc), static_cast<int64_t>(idx)});
  }
  if (path.back().page->rec.level != level) return errors::Fail(ErrPageMetadata);
  if (Error err = ctx.Err()) return errors::Fail(err);
  return path;
}

// --- the iterator ------------------------------------------------------------------------------

Iterator::Iterator(const Context& ctx, Tx* tx, std::string_view prefix, bool reverse)
    : ctx_(ctx), tx_(tx), reverse_(reverse), prefix_(prefix) {
  if (Error err = ctx.Err()) {
    err_ = err;
  } else if (Error ferr = tx_->Flush(ctx)) {
    err_ = ferr;
  } else if (!prefix_.empty()) {
    upper_ = PrefixUpper(prefix_);
  }
}

Iterator::~Iterator() { releaseSnapshot(); }

Error Iterator::checkContext() {
  if (closed_ || err_) return err_;
  if (Error err = ctx_.Err()) err_ = err;
  return err_;
}

void Iterator::releaseSnapshot() {
  if (snapshot_) {
    if (auto kids = snapshot_->DiscardDetached()) {
      for (const auto& [id, kc] : *kids) DiscardPages(kc);
    }
    snapshot_.reset();
  }
  path_.reset();
  key_.clear();
  valid_ = false;
}

bool Iterator::inBounds(std::string_view key) const {
  if (!prefix_.empty() && !kvtx::HasPrefix(key, prefix_)) return false;
  if (upper_ && !(key < std::string_view(*upper_))) return false;
  return true;
}

bool Iterator::setCurrent(const Path& path, size_t i) {
  const Entry* e = path.back().page->rec.entries[i].get();
  if (!e || e->anchor || !inBounds(e->key)) {
    valid_ = false;
    return false;
  }
  key_.assign(e->key);
  if (!path_) path_ = std::make_unique<Path>();
  if (&path != path_.get()) *path_ = path;
  index_ = i;
  valid_ = started_ = true;
  return true;
}

Result<Path> Iterator::seekPath(std::string_view start, bool from_end) {
  if (!start.empty()) return tx_->findPagePath(ctx_, 0, false, start);
  if (from_end) return tx_->lastPagePath(ctx_, 0);
  return tx_->findPagePath(ctx_, 0, true, {});
}

Error Iterator::firstAtOrAfter(Path path, std::string_view start) {
  for (;;) {
    const Page& p = path.back().page->rec;
    for (size_t i = 0; i < p.entries.size(); ++i) {
      const Entry* e = p.entries[i].get();
      if (!e || e->anchor) continue;
      if (!start.empty() && std::string_view(e->key) < start) continue;
      setCurrent(path, i);
      return nullptr;
    }
    auto next = tx_->nextPagePath(ctx_, path, 0);
    if (!next) return next.error();
    if (!*next) return nullptr;
    path = std::move(**next);
  }
}

Error Iterator::lastAtOrBefore(Path path, std::string_view bound, bool strict) {
  for (;;) {
    const Page& p = path.back().page->rec;
    for (size_t i = p.entries.size(); i-- > 0;) {
      const Entry* e = p.entries[i].get();
      if (!e || e->anchor) continue;
      if (!bound.empty()) {
        std::string_view k(e->key);
        if (strict ? !(k < bound) : (k > bound)) continue;
      }
      setCurrent(path, i);
      return nullptr;
    }
    auto prev = tx_->previousPagePath(ctx_, path, 0);
    if (!prev) return prev.error();
    if (!*prev) return nullptr;
    path = std::move(**prev);
  }
}

Error Iterator::seekForward(std::string_view key) {
  std::string start = prefix_;
  if (!key.empty() && key > std::string_view(prefix_)) start = std::string(key);
  auto path = seekPath(start, false);
  if (!path) return path.error();
  return firstAtOrAfter(std::move(*path), start);
}

Error Iterator::seekReverse(std::string_view key) {
  if (!key.empty() && key < std::string_view(prefix_)) return nullptr;
  if (upper_ && (key.empty() || !(key < std::string_view(*upper_)))) {
    auto path = seekPath(*upper_, true);
    if (!path) return path.error();
    return lastAtOrBefore(std::move(*path), *upper_, true);
  }
  auto path = seekPath(key, true);
  if (!path) return path.error();
  return lastAtOrBefore(std::move(*path), key, false);
}

Error Iterator::Seek(std::string_view key) {
  if (Error err = checkContext()) return err;
  releaseSnapshot();
  valid_ = false;
  started_ = true;
  if (tx_->size() == 0) return nullptr;
  auto rp = tx_->getRootPage(ctx_);
  if (!rp) return rp.error();
  snapshot_ = tx_->bcs_.Detach(true);
  return reverse_ ? seekReverse(key) : seekForward(key);
}

bool Iterator::next() {
  const Page& p = path_->back().page->rec;
  if (index_ + 1 < p.entries.size()) return setCurrent(*path_, index_ + 1);
  auto np = tx_->nextPagePath(ctx_, *path_, 0);
  if (!np) {
    err_ = np.error();
    return false;
  }
  valid_ = false;
  if (!*np) return false;
  if (Error err = firstAtOrAfter(std::move(**np), {})) {
    err_ = err;
    return false;
  }
  return valid_;
}

bool Iterator::previous() {
  if (index_ >= 1) return setCurrent(*path_, index_ - 1);
  auto pp = tx_->previousPagePath(ctx_, *path_, 0);
  if (!pp) {
    err_ = pp.error();
    return false;
  }
  valid_ = false;
  if (!*pp) return false;
  if (Error err = lastAtOrBefore(std::move(**pp), {}, false)) {
    err_ = err;
    return false;
  }
  return valid_;
}

bool Iterator::Next() {
  if (checkContext()) return false;
  if (valid_) return reverse_ ? previous() : next();
  if (!started_) {
    if (Error err = Seek({})) {
      if (!err_) err_ = err;
      return false;
    }
    return Valid();
  }
  return false;
}

std::string_view Iterator::Key() const {
  if (!Valid()) return {};
  return key_;
}

Result<std::string_view> Iterator::Value() {
  if (!valid_ || err_) {
    if (err_) return errors::Fail(err_);
    return std::string_view();
  }
  if (Error err = checkContext()) return errors::Fail(err);
  const Frame& leaf = path_->back();
  auto v = tx_->entryToValue(ctx_, *leaf.page, leaf.cursor, index_);
  if (!v) return errors::Fail(v.error());
  val_ = std::move(*v);
  return std::string_view(val_);
}

Result<std::string> Iterator::ValueCopy(std::string buf) {
  buf.clear();
  if (valid_ && !err_) {
    const Entry* e = path_->back().page->rec.entries[index_].get();
    if (e->value_blob && e->value_blob->blob_type == blob::BlobType_RAW) {
      if (Error err = checkContext()) return errors::Fail(err);
      buf.append(e->value_blob->raw_data);
      return buf;
    }
  }
  auto v = Value();
  if (!v) return errors::Fail(v.error());
  buf.append(v->data(), v->size());
  return buf;
}

kvtx::CursorPtr Iterator::ValueCursor() {
  if (!valid_ || err_ || checkContext()) return nullptr;
  const Frame& leaf = path_->back();
  return std::make_shared<bk::Cursor>(FollowValue(leaf.cursor, leaf.page.get(), index_));
}

void Iterator::Close() {
  releaseSnapshot();
  err_ = base::context::Canceled();
  valid_ = false;
  closed_ = true;
}

}  // namespace db::kvtx::block::okra
