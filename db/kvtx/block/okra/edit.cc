// Level editing, page paths, page building and root replacement.
#include <algorithm>

#include "db/kvtx/block/okra/internal.h"

namespace db::kvtx::block::okra {

namespace errors = base::errors;

namespace {

bool lessNodeKey(const NodeKey& a, const NodeKey& b) { return CompareNodeKeys(a, b) < 0; }

bool containsSortedNodeKey(const std::vector<NodeKey>& keys, bool anchor, std::string_view key) {
  NodeKey k{anchor, std::string(key)};
  return std::binary_search(keys.begin(), keys.end(), k, lessNodeKey);
}

bool samePageStart(const Page& a, const Page& b) {
  return CompareEntries(a.entries.empty() ? nullptr : a.entries[0].get(),
                        b.entries.empty() ? nullptr : b.entries[0].get()) == 0;
}

}  // namespace

// --- single keys -------------------------------------------------------------------------------

Error Tx::setEntry(const Context& ctx, std::string_view key, const ValueHalf& v) {
  auto node =
      NewLevelValueNode(key, v.ref ? &*v.ref : nullptr, v.is_blob, v.blob ? &*v.blob : nullptr);
  if (!node) return node.error();
  if (size() == 0) {
    std::vector<LevelNode> nodes;
    nodes.push_back(AnchorNode());
    nodes.push_back(std::move(*node));
    return setRootFromLevelNodes(ctx, 0, std::move(nodes));
  }
  auto f = findEntry(ctx, key);
  if (!f) return f.error();
  std::vector<NodeKey> removed;
  if (f->page) {
    const Entry* e = f->page->rec.entries[static_cast<size_t>(f->index)].get();
    if (e->hash == node->entry.hash) return ctx.Err();
    removed.push_back(EntryKey(e));
  }
  std::vector<LevelNode> added;
  added.push_back(std::move(*node));
  return replaceLevelEntries(ctx, 0, std::move(removed), std::move(added));
}

Result<bool> Tx::deleteEntry(const Context& ctx, std::string_view key) {
  auto f = findEntry(ctx, key);
  if (!f) return errors::Fail(f.error());
  if (!f->page) return false;
  if (size() == 1) {
    if (Error err = setEmptyRoot(ctx)) return errors::Fail(err);
    return true;
  }
  std::vector<NodeKey> removed{EntryKey(f->page->rec.entries[static_cast<size_t>(f->index)].get())};
  if (Error err = replaceLevelEntries(ctx, 0, std::move(removed), {})) return errors::Fail(err);
  return true;
}

// --- page paths --------------------------------------------------------------------------------

Result<Path> Tx::findPagePath(const Context& ctx, uint32_t level, bool anchor,
                              std::string_view key) {
  if (size() == 0 || root_->rec.height < level) return errors::Fail(ErrRootMetadata);
  auto rp = getRootPage(ctx);
  if (!rp) return errors::Fail(rp.error());
  Path path{Frame{std::move(rp->first), std::move(rp->second), -1}};
  for (;;) {
    const Frame& top = path.back();
    if (level >= top.page->rec.level) {
      if (level != top.page->rec.level) return errors::Fail(ErrPageMetadata);
      if (Error err = ctx.Err()) return errors::Fail(err);
      return path;
    }
    int64_t idx = anchor ? 0 : SearchEntry(top.page->rec, key);
    if (idx < 0) return errors::Fail(ErrPageMetadata);
    bk::Cursor cc = FollowChild(top.cursor, top.page.get(), static_cast<size_t>(idx));
    auto child = LoadPage(ctx, cc);
    if (!child) return errors::Fail(child.error());
    if (Error err = CheckChildLevel(top.page->rec.level, (*child)->rec.level)) {
      return errors::Fail(err);
    }
    path.push_back(Frame{std::move(*child), std::move(cc), idx});
  }
}

Result<std::optional<Path>> Tx::previousPagePath(const Context& ctx, const Path& path,
                                                 uint32_t level) {
  for (size_t i = path.size() - 1; i-- > 0;) {
    int64_t idx = path[i + 1].index;
    if (idx > 0) {
      Path upto(path.begin(), path.begin() + static_cast<int64_t>(i) + 1);
      auto p = descendPagePath(ctx, std::move(upto), static_cast<size_t>(idx - 1), level, false);
      if (!p) return errors::Fail(p.error());
      return std::optional<Path>(std::move(*p));
    }
  }
  return std::optional<Path>();
}

Result<std::optional<Path>> Tx::nextPagePath(const Context& ctx, const Path& path, uint32_t level) {
  for (size_t i = path.size() - 1; i-- > 0;) {
    int64_t idx = path[i + 1].index;
    if (static_cast<size_t>(idx + 1) < path[i].page->rec.entries.size()) {
      Path upto(path.begin(), path.begin() + static_cast<int64_t>(i) + 1);
      auto p = descendPagePath(ctx, std::move(upto), static_cast<size_t>(idx + 1), level, true);
      if (!p) return errors::Fail(p.error());
      return std::optional<Path>(std::move(*p));
    }
  }
  return std::optional<Path>();
}

Result<Path> Tx::descendPagePath(const Context& ctx, Path path, size_t index, uint32_t level,
                                 bool leftmost) {
  if (path.empty()) return errors::Fail(ErrPageMetadata);
  for (bool first = true;; first = false) {
    const Frame& top = path.back();
    if (!first && level >= top.page->rec.level) break;
    size_t idx = first ? index : (leftmost ? 0 : top.page->rec.entries.size() - 1);
    bk::Cursor cc = FollowChild(top.cursor, top.page.get(), idx);
    auto child = LoadPage(ctx, cc);
    if (!child) return errors::Fail(child.error());
    if (Error err = CheckChildLevel(top.page->rec.level, (*child)->rec.level)) {
      return errors::Fail(err);
    }
    path.push_back(Frame{std::move(*child), std::move(cc), static_cast<int64_t>(idx)});
  }
  if (Error err = ctx.Err()) return errors::Fail(err);
  return path;
}

namespace {

std::vector<LevelNode> parentNodesForPages(std::vector<BuiltPage>& pages, Error& err) {
  std::vector<LevelNode> out;
  for (BuiltPage& bp : pages) {
    auto h = HashEntryRange(bp.page->rec.entries);
    if (!h) {
      err = h.error();
      return {};
    }
    LevelNode n;
    const Entry& e0 = *bp.page->rec.entries[0];
    n.entry.anchor = e0.anchor;
    n.entry.key = e0.key;
    n.entry.hash = std::move(*h);
    n.entry.size = bp.page->rec.size;
    if (auto ref = bp.cursor.GetRef()) n.entry.child_ref = *ref;
    n.child = bp.cursor;
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

// --- one level ---------------------------------------------------------------------------------

Error Tx::replaceLevelEntries(const Context& ctx, uint32_t level, std::vector<NodeKey> removed,
                              std::vector<LevelNode> added) {
  if (removed.empty() && added.empty()) return ctx.Err();
  std::sort(removed.begin(), removed.end(), lessNodeKey);
  std::stable_sort(added.begin(), added.end(), [](const LevelNode& a, const LevelNode& b) {
    return CompareEntries(&a.entry, &b.entry) < 0;
  });
  std::vector<NodeKey> affected = removed;
  for (const LevelNode& n : added) affected.push_back(EntryKey(&n.entry));
  std::sort(affected.begin(), affected.end(), lessNodeKey);

  std::vector<std::vector<Path>> groups;
  for (const NodeKey& k : affected) {
    if (!groups.empty() &&
        PageContainsKey(groups.back().back().back().page->rec, k.anchor, k.key)) {
      continue;
    }
    auto path = findPagePath(ctx, level, k.anchor, k.key);
    if (!path) return path.error();
    const Page& p = path->back().page->rec;
    std::vector<Path> cands;
    const Entry* e0 = p.entries[0].get();
    if (containsSortedNodeKey(removed, e0->anchor, e0->key) && !p.starts_at_anchor) {
      auto prev = previousPagePath(ctx, *path, level);
      if (!prev) return prev.error();
      if (*prev) cands.push_back(std::move(**prev));
    }
    cands.push_back(std::move(*path));
    if (!groups.empty() &&
        samePageStart(groups.back().back().back().page->rec, cands.front().back().page->rec)) {
      for (size_t i = 1; i < cands.size(); ++i) groups.back().push_back(std::move(cands[i]));
    } else {
      groups.push_back(std::move(cands));
    }
  }

  std::vector<NodeKey> parent_removed;
  std::vector<LevelNode> parent_added;
  size_t ai = 0;
  for (const auto& group : groups) {
    if (Error err = ctx.Err()) return err;
    std::vector<LevelNode> nodes;
    for (const Path& path : group) {
      const Frame& leaf = path.back();
      const Page& p = leaf.page->rec;
      parent_removed.push_back(EntryKey(p.entries[0].get()));
      for (size_t k = 0; k < p.entries.size(); ++k) {
        const Entry* e = p.entries[k].get();
        if (!e || containsSortedNodeKey(removed, e->anchor, e->key)) continue;
        LevelNode n{*e, {}};
        if (level > 0) n.child = FollowChild(leaf.cursor, leaf.page.get(), k);
        nodes.push_back(std::move(n));
      }
    }
    std::string upper = group.back().back().page->rec.upper_bound;
    while (ai < added.size()) {
      const LevelNode& n = added[ai];
      if (!upper.empty() && !n.entry.anchor && !(std::string_view(n.entry.key) < upper)) break;
      nodes.push_back(std::move(added[ai]));
      ++ai;
    }
    std::stable_sort(nodes.begin(), nodes.end(), [](const LevelNode& a, const LevelNode& b) {
      return CompareEntries(&a.entry, &b.entry) < 0;
    });
    if (Error err = ValidateLevelNodes(nodes)) return err;
    if (level == root_->rec.height) return setRootFromLevelNodes(ctx, level, std::move(nodes));
    auto pages = buildPagesFromLevelNodes(level, nodes, upper);
    if (!pages) return pages.error();
    Error perr;
    auto parents = parentNodesForPages(*pages, perr);
    if (perr) return perr;
    for (LevelNode& n : parents) parent_added.push_back(std::move(n));
  }
  if (ai < added.size()) return ErrPageMetadata;
  return replaceLevelEntries(ctx, level + 1, std::move(parent_removed), std::move(parent_added));
}

// --- pages and the root ------------------------------------------------------------------------

Result<std::vector<BuiltPage>> Tx::buildPagesFromLevelNodes(uint32_t level,
                                                            std::vector<LevelNode>& nodes,
                                                            std::string_view upper) {
  if (nodes.empty()) return errors::Fail(ErrPageMetadata);
  std::vector<BuiltPage> out;
  size_t j = 0;
  while (j < nodes.size()) {
    size_t i = j + 1;
    while (i < nodes.size() && !EntryStartsPage(&nodes[i].entry)) ++i;
    auto page = std::make_shared<PageBlock>();
    Page& p = page->rec;
    p.level = level;
    p.upper_bound = i < nodes.size() ? nodes[i].entry.key : std::string(upper);
    p.entries.reserve(i - j);
    for (size_t k = j; k < i; ++k) p.entries.emplace_back(nodes[k].entry);
    if (Error err = RefreshPage(p)) return errors::Fail(err);
    bk::Cursor pc = bcs_.Detach(false);
    pc.ClearAllRefs();
    pc.SetRefAtCursor(nullptr, false);
    pc.SetBlock(page, true);
    for (size_t k = j; k < i; ++k) {
      if (nodes[k].child) pc.SetRef(EntryChildRefID(k - j), nodes[k].child);
    }
    out.push_back(BuiltPage{std::move(page), std::move(pc)});
    j = i;
  }
  return out;
}

Error Tx::setRootFromLevelNodes(const Context& ctx, uint32_t level, std::vector<LevelNode> nodes) {
  auto pages = buildPagesFromLevelNodes(level, nodes, {});
  if (!pages) return pages.error();
  for (;;) {
    if (pages->size() == 1 && (*pages)[0].page->rec.entries.size() == 1 && level != 0) {
      return setRootPage(ctx, (*pages)[0].page, (*pages)[0].cursor);
    }
    if (level >= kMaxLevel) return ErrMaxHeight;
    Error err;
    nodes = parentNodesForPages(*pages, err);
    if (err) return err;
    ++level;
    pages = buildPagesFromLevelNodes(level, nodes, {});
    if (!pages) return pages.error();
  }
}

Error Tx::setRootPage(const Context& ctx, PagePtr page, bk::Cursor cursor) {
  bk::Cursor passed = cursor;
  while (page->rec.level >= 2 && page->rec.entries.size() == 1) {
    bk::Cursor cc = FollowChild(cursor, page.get(), 0);
    if (!cc) return ErrPageMetadata;
    auto child = LoadPage(ctx, cc);
    if (!child) return child.error();
    if (Error err = CheckChildLevel(page->rec.level, (*child)->rec.level)) return err;
    if ((*child)->rec.entries.size() != 1) break;
    page = std::move(*child);
    cursor = std::move(cc);
  }
  if (page->rec.size == 0) {
    Error err = setEmptyRoot(ctx);
    DiscardPages(passed);
    return err;
  }
  Root r;
  r.size = page->rec.size;
  r.height = page->rec.level;
  r.root_hash = page->rec.entries[0]->hash;
  if (auto ref = cursor.GetRef()) r.root_page_ref = *ref;
  r.hash_size = kHashSize;
  r.fanout_degree = kFanoutDegree;
  replaceRoot(std::move(r), &cursor);
  DiscardPages(passed);
  return ctx.Err();
}

Error Tx::setEmptyRoot(const Context& ctx) {
  replaceRoot(Root(), nullptr);
  return ctx.Err();
}

void Tx::replaceRoot(Root root, const bk::Cursor* cursor) {
  bk::Cursor old;
  if (size() != 0) old = bcs_.FollowRef(kRootPageRefID, bk::Clone(root_->rec.root_page_ref.get()));
  root_ = std::make_shared<RootBlock>(std::move(root));
  bcs_.ClearAllRefs();
  bcs_.SetBlock(root_, true);
  if (cursor) bcs_.SetRef(kRootPageRefID, *cursor);
  DiscardPages(old);
  if (root_changed_cb_) root_changed_cb_(bcs_);
}

}  // namespace db::kvtx::block::okra
