// Bulk building and whole-content replacement.
#include "db/block/blob/blob.h"
#include "db/kvtx/block/okra/internal.h"
#include "proto/runtime/format.h"

namespace db::kvtx::block::okra {

namespace errors = base::errors;

namespace {

using WritePageFn = std::function<Result<bk::BlockRef>(PagePtr)>;

// Closes each page as soon as the next boundary entry arrives; holds one open page per level.
class TreeBuilder {
 public:
  explicit TreeBuilder(WritePageFn write) : write_(std::move(write)) {
    levels_.emplace_back();
    levels_[0].entries.emplace_back(AnchorNode().entry);
  }

  Error add(uint32_t level, Entry e) {
    if (level == levels_.size()) levels_.emplace_back();
    Level& l = levels_[level];
    if (!l.entries.empty() && IsBoundary(e.hash)) {
      if (Error err = buildPage(level, e.key)) return err;
    }
    levels_[level].entries.emplace_back(std::move(e));
    return nullptr;
  }

  struct Finished {
    bk::BlockRef ref;
    Entry entry;
    uint32_t height = 0;
  };

  Result<Finished> finish() {
    for (uint32_t i = 0;; ++i) {
      Level& l = levels_[i];
      if (i > 0 && !l.built && l.entries.size() == 1) {
        auto made = createPage(i, l.entries, {});
        if (!made) return errors::Fail(made.error());
        return Finished{std::move(made->second), *l.entries[0], i};
      }
      if (Error err = buildPage(i, {})) return errors::Fail(err);
    }
  }

 private:
  struct Level {
    std::vector<proto::runtime::Owned<Entry>> entries;
    bool built = false;
  };

  Result<std::pair<PagePtr, bk::BlockRef>> createPage(
      uint32_t level, const std::vector<proto::runtime::Owned<Entry>>& entries,
      std::string_view upper) {
    auto page = std::make_shared<PageBlock>();
    Page& p = page->rec;
    p.level = level;
    p.upper_bound = std::string(upper);
    p.entries = entries;
    const Entry& e0 = proto::runtime::OrDefault(entries.empty() ? nullptr : entries[0].get());
    p.starts_at_anchor = e0.anchor;
    for (const auto& e : entries) {
      p.size += e->size;
      if (p.lower_bound.empty() && !e->anchor) p.lower_bound = e->key;
    }
    auto h = HashPage(&p);
    if (!h) return errors::Fail(h.error());
    p.page_hash = std::move(*h);
    auto ref = write_(page);
    if (!ref) return errors::Fail(ref.error());
    return std::make_pair(std::move(page), std::move(*ref));
  }

  Error buildPage(uint32_t level, std::string_view upper) {
    if (level > kMaxLevel) return ErrMaxHeight;
    Level& l = levels_[level];
    auto made = createPage(level, l.entries, upper);
    if (!made) return made.error();
    Entry parent;
    parent.anchor = made->first->rec.starts_at_anchor;
    parent.key = l.entries[0]->key;
    auto h = HashEntryRange(made->first->rec.entries);
    if (!h) return h.error();
    parent.hash = std::move(*h);
    parent.size = made->first->rec.size;
    parent.child_ref = std::move(made->second);
    levels_[level].entries.clear();
    levels_[level].built = true;
    return add(level + 1, std::move(parent));
  }

  WritePageFn write_;
  std::vector<Level> levels_;
};

}  // namespace

Error Tx::replaceAll(const Context& ctx, const Seq<std::pair<const BuildEntry*, Error>>& seq) {
  if (!write_) return kvtx::ErrReadOnly();
  if (ended()) return kvtx::ErrDiscarded();
  if (Error err = Flush(ctx)) return err;
  TreeBuilder b([&](PagePtr page) { return WriteStagedBlock(ctx, bcs_, std::move(page)); });
  Error recorded, build_err;
  std::optional<std::string> prev;
  bool any = false;
  seq([&](std::pair<const BuildEntry*, Error> item) -> bool {
    if (Error err = ctx.Err()) {
      recorded = err;
      return false;
    }
    if (item.second) {
      recorded = item.second;
      return false;
    }
    const BuildEntry& be = *item.first;
    if (be.Key.empty()) {
      build_err = ErrEntryMetadata;
      return false;
    }
    if (prev && !(std::string_view(*prev) < std::string_view(be.Key))) {
      build_err = ErrUnsorted;
      return false;
    }
    auto node = NewLevelValueNode(be.Key, be.ValueRef ? &*be.ValueRef : nullptr, be.ValueIsBlob,
                                  be.ValueBlob ? &*be.ValueBlob : nullptr);
    if (!node) {
      build_err = node.error();
      return false;
    }
    if (Error err = b.add(0, std::move(node->entry))) {
      build_err = err;
      return false;
    }
    prev = be.Key;
    any = true;
    return true;
  });
  if (!build_err && any) {
    auto fin = b.finish();
    if (!fin) {
      build_err = fin.error();
    } else if (!recorded) {
      Root r;
      r.size = fin->entry.size;
      r.height = fin->height;
      r.root_hash = fin->entry.hash;
      r.root_page_ref = std::move(fin->ref);
      r.hash_size = kHashSize;
      r.fanout_degree = kFanoutDegree;
      if (r.size == 0) {
        if (Error err = setEmptyRoot(ctx)) return err;
      } else {
        replaceRoot(std::move(r), nullptr);
      }
      return ctx.Err();
    }
  }
  if (recorded) return recorded;
  if (build_err) return build_err;
  return setEmptyRoot(ctx);
}

Error Tx::ReplaceAllEntries(const Context& ctx,
                            const Seq<std::pair<const BuildEntry*, Error>>& seq) {
  return replaceAll(ctx, seq);
}

Error Tx::ReplaceAll(const Context& ctx,
                     const Seq<std::pair<std::string_view, std::string_view>>& seq) {
  return replaceAll(ctx,
                    [&](const std::function<bool(std::pair<const BuildEntry*, Error>)>& yield) {
                      seq([&](std::pair<std::string_view, std::string_view> kv) -> bool {
                        BuildEntry be;
                        be.Key = std::string(kv.first);
                        auto v = buildValueEntry(ctx, kv.second);
                        if (!v) return yield({&be, v.error()});
                        be.ValueRef = std::move(v->ref);
                        be.ValueIsBlob = v->is_blob;
                        be.ValueBlob = std::move(v->blob);
                        return yield({&be, nullptr});
                      });
                    });
}

Error Tx::ReplaceAllBlocks(const Context& ctx,
                           const Seq<std::pair<std::string_view, bk::BlockPtr>>& seq) {
  return replaceAll(ctx,
                    [&](const std::function<bool(std::pair<const BuildEntry*, Error>)>& yield) {
                      seq([&](std::pair<std::string_view, bk::BlockPtr> kv) -> bool {
                        BuildEntry be;
                        be.Key = std::string(kv.first);
                        auto ref = WriteStagedBlock(ctx, bcs_, std::move(kv.second));
                        if (!ref) return yield({&be, ref.error()});
                        be.ValueRef = std::move(*ref);
                        return yield({&be, nullptr});
                      });
                    });
}

Result<std::vector<BuildEntry>> Tx::CopyEntries(const Context& ctx, Tx& source,
                                                std::vector<BuildEntry> entries) {
  if (Error err = Flush(ctx)) return errors::Fail(err);
  for (BuildEntry& be : entries) {
    if (be.ValueBlob || !be.ValueRef || !RefPresent(&*be.ValueRef)) continue;
    auto v = source.Get(ctx, be.Key);
    if (!v) {
      return errors::Fail(
          errors::Wrapf(v.error(), "read value of key {}", proto::runtime::Quote(be.Key)));
    }
    if (!*v) {
      return errors::Fail(errors::Errorf("key {} not found while copying its value",
                                         proto::runtime::Quote(be.Key)));
    }
    auto built = buildValueEntry(ctx, **v);
    if (!built) return errors::Fail(built.error());
    be.ValueRef = std::move(built->ref);
    be.ValueIsBlob = built->is_blob;
    be.ValueBlob = std::move(built->blob);
  }
  return entries;
}

}  // namespace db::kvtx::block::okra
