// The keys two trees differ in, found top-down side by side without reading shared subtrees.
#include <algorithm>
#include <unordered_set>

#include "db/kvtx/block/iavl/iavl.h"
#include "db/kvtx/block/kvstore.h"
#include "db/kvtx/block/okra/internal.h"

namespace db::kvtx::block {

namespace errors = base::errors;

namespace {

constexpr size_t kMaxSteps = 100000;
constexpr size_t kLoadLimit = 16;

struct DiffNode {
  bk::Cursor cursor;
  KVImplType kind = KV_IMPL_TYPE_UNKNOWN;
  bool loaded = false;
  bool leaf = false;
  uint32_t height = 0;
  // The loading parent's height; 0 for a root. A child must stand below it.
  uint32_t parent_height = 0;
  std::optional<std::string> lower;
  std::string key;
  std::string value;
  std::vector<DiffNode> children;  // descending key order
};

// Bottom (front) to top (back): descending key order, the top holds the smallest keys.
using Frontier = std::vector<DiffNode>;

Error loadNode(const Context& ctx, DiffNode& n) {
  if (n.loaded) return nullptr;
  n.loaded = true;
  if (n.kind == KV_IMPL_TYPE_IAVL) {
    auto got = iavl::LoadNode(ctx, n.cursor);
    if (!got) return got.error();
    if (!*got) {
      return errors::Wrap(bk::NotFoundError(n.cursor.GetRef().get()), "iavl frontier node");
    }
    const iavl::NodeBlock& node = **got;
    if (n.parent_height != 0 && node.rec.height >= n.parent_height) {
      return errors::Errorf("iavl node height {} not below its parent's height {}", node.rec.height,
                            n.parent_height);
    }
    n.height = node.rec.height;
    if (node.IsLeaf()) {
      n.leaf = true;
      n.key = node.rec.key;
      n.lower = node.rec.key;
      n.value = node.Record().MarshalVT();
      return nullptr;
    }
    DiffNode right, left;
    right.cursor = n.cursor.FollowRef(iavl::kRightRefID, bk::Clone(node.rec.right_child_ref.get()));
    right.kind = n.kind;
    right.lower = node.rec.key;
    right.parent_height = n.height;
    left.cursor = n.cursor.FollowRef(iavl::kLeftRefID, bk::Clone(node.rec.left_child_ref.get()));
    left.kind = n.kind;
    left.lower = n.lower;
    left.parent_height = n.height;
    n.children.push_back(std::move(right));
    n.children.push_back(std::move(left));
    return nullptr;
  }
  auto obj = n.cursor.Unmarshal(ctx, okra::NewPageBlock());
  if (!obj) return obj.error();
  auto page = std::dynamic_pointer_cast<okra::PageBlock>(*obj);
  if (!page) return errors::Wrap(bk::NotFoundError(n.cursor.GetRef().get()), "okra frontier page");
  const okra::Page& p = page->rec;
  if (n.parent_height != 0 && p.level + 2 != n.parent_height) {
    return okra::CheckChildLevel(n.parent_height - 1, p.level);
  }
  n.height = p.level + 1;
  for (size_t i = p.entries.size(); i-- > 0;) {
    const okra::Entry* e = p.entries[i].get();
    if (!e) continue;
    DiffNode c;
    if (p.level > 0) {
      if (!okra::RefPresent(e->child_ref.get())) continue;
      c.cursor = okra::FollowChild(n.cursor, page.get(), i);
      c.kind = n.kind;
      c.lower = e->anchor ? n.lower : std::optional<std::string>(e->key);
      c.parent_height = n.height;
    } else {
      if (e->anchor) continue;
      c.loaded = c.leaf = true;
      c.key = e->key;
      c.lower = e->key;
      c.value = e->hash;
    }
    n.children.push_back(std::move(c));
  }
  return nullptr;
}

Error loadNodes(const Context& ctx, std::vector<DiffNode*> nodes) {
  std::erase_if(nodes, [](DiffNode* n) { return !n || n->loaded; });
  if (nodes.size() == 1) return loadNode(ctx, *nodes[0]);
  return okra::RunLimited(ctx, nodes.size(), kLoadLimit,
                          [&](const Context& lctx, size_t i) { return loadNode(lctx, *nodes[i]); });
}

Result<Frontier> newDiffTree(const Context& ctx, const bk::Cursor& c) {
  auto kvs = LoadKeyValueStore(ctx, c);
  if (!kvs) return errors::Fail(kvs.error());
  Frontier f;
  KVImplType kind = (*kvs)->impl_type();
  switch (kind) {
    case KV_IMPL_TYPE_IAVL: {
      const auto& root = (*kvs)->iavl_root;
      if (!root || root->rec.size == 0) return f;
      DiffNode n;
      n.cursor = c.FollowSubBlock(2);
      n.kind = kind;
      f.push_back(std::move(n));
      return f;
    }
    case KV_IMPL_TYPE_OKRA:
    case KV_IMPL_TYPE_OKRA_INLINE: {
      const auto& root = (*kvs)->okra_root;
      if (!root || root->rec.size == 0) return f;
      DiffNode n;
      n.cursor = c.FollowSubBlock(3).FollowRef(okra::kRootPageRefID,
                                               bk::Clone(root->rec.root_page_ref.get()));
      n.kind = kind;
      f.push_back(std::move(n));
      return f;
    }
    default:
      return errors::Fail(NewErrUnknownImpl(kind));
  }
}

std::string digestOf(const bk::Cursor& c) {
  bk::RefPtr r = c.GetRef();
  return r && r->hash ? r->hash->hash : std::string();
}

class Ranges {
 public:
  explicit Ranges(const std::vector<KeyRange>* r) : r_(r) {}
  bool active() const { return r_ != nullptr; }

  // The first range whose end lies above lower.
  const KeyRange* firstEndingAfter(const std::optional<std::string>& lower) const {
    std::string_view lo = lower ? std::string_view(*lower) : std::string_view();
    auto it = std::partition_point(r_->begin(), r_->end(), [&](const KeyRange& k) {
      return k.End && std::string_view(*k.End) <= lo;
    });
    return it == r_->end() ? nullptr : &*it;
  }

  bool mayHoldKeyIn(const Frontier& f) const {
    if (f.empty()) return true;
    const DiffNode& top = f.back();
    const KeyRange* r = firstEndingAfter(top.lower);
    if (!r) return false;
    if (top.loaded && top.leaf) return !r->Start || std::string_view(*r->Start) <= top.key;
    if (f.size() == 1) return true;
    const auto& upper = f[f.size() - 2].lower;
    return !upper || !r->Start || std::string_view(*r->Start) < std::string_view(*upper);
  }

  bool spanHoldsKeyIn(const std::optional<std::string>& lower,
                      const std::optional<std::string>& upper) const {
    const KeyRange* r = firstEndingAfter(lower);
    if (!r) return false;
    return !upper || !r->Start || std::string_view(*r->Start) < std::string_view(*upper);
  }

 private:
  const std::vector<KeyRange>* r_;
};

Error expand(const Context& ctx, Frontier& f, const Frontier& other, const Ranges& ranges) {
  DiffNode& n = f.back();
  std::optional<std::string> upper =
      f.size() >= 2 ? f[f.size() - 2].lower : std::optional<std::string>();
  std::unordered_set<std::string> seen;
  for (size_t i = other.size(); i-- > 0;) {
    const DiffNode& o = other[i];
    if (upper && o.lower && !(std::string_view(*o.lower) < std::string_view(*upper))) break;
    if (o.cursor && o.kind == n.kind) seen.insert(digestOf(o.cursor));
    for (const DiffNode& c : o.children) {
      if (c.cursor) seen.insert(digestOf(c.cursor));
    }
  }
  std::vector<DiffNode*> chosen;
  std::optional<std::string> cu = upper;
  for (DiffNode& c : n.children) {
    bool pick = !c.loaded && !seen.contains(digestOf(c.cursor)) &&
                (!ranges.active() || ranges.spanHoldsKeyIn(c.lower, cu));
    if (pick) chosen.push_back(&c);
    cu = c.lower;
  }
  if (Error err = loadNodes(ctx, chosen)) return err;
  std::vector<DiffNode> kids = std::move(n.children);
  f.pop_back();
  for (DiffNode& c : kids) f.push_back(std::move(c));
  return nullptr;
}

}  // namespace

std::vector<KeyRange> NormalizeKeyRanges(std::vector<KeyRange> ranges) {
  std::erase_if(ranges, [](const KeyRange& r) { return r.Start && r.End && *r.Start > *r.End; });
  std::stable_sort(ranges.begin(), ranges.end(), [](const KeyRange& a, const KeyRange& b) {
    if (!a.Start) return b.Start.has_value();
    return b.Start && *a.Start < *b.Start;
  });
  std::vector<KeyRange> out;
  for (KeyRange& r : ranges) {
    if (!out.empty()) {
      KeyRange& last = out.back();
      bool starts_after = last.End && r.Start && *r.Start > *last.End;
      if (!starts_after) {
        if (!r.End || (last.End && *r.End > *last.End)) last.End = r.End;
        continue;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<ChangedKeys> ChangedKeysLimited(const Context& ctx, const bk::Cursor& ca,
                                       const bk::Cursor& cb,
                                       const std::optional<std::vector<KeyRange>>& ranges,
                                       size_t limit) {
  auto fa = newDiffTree(ctx, ca);
  if (!fa) return errors::Fail(fa.error());
  auto fb = newDiffTree(ctx, cb);
  if (!fb) return errors::Fail(fb.error());
  Frontier& A = *fa;
  Frontier& B = *fb;
  Ranges rg(ranges ? &*ranges : nullptr);
  ChangedKeys out;
  for (size_t steps = 0;; ++steps) {
    if (A.empty() && B.empty()) {
      out.complete = true;
      return out;
    }
    if (Error err = ctx.Err()) return errors::Fail(err);
    if (!rg.active() && (steps >= kMaxSteps || out.keys.size() >= limit)) return ChangedKeys{};
    if (rg.active()) {
      if (!rg.mayHoldKeyIn(A)) {
        A.pop_back();
        continue;
      }
      if (!rg.mayHoldKeyIn(B)) {
        B.pop_back();
        continue;
      }
    }
    DiffNode* a = A.empty() ? nullptr : &A.back();
    DiffNode* b = B.empty() ? nullptr : &B.back();
    if (a && b && a->cursor && b->cursor && a->kind == b->kind) {
      bk::RefPtr ra = a->cursor.GetRef();
      if (!bk::GetEmpty(ra.get()) && bk::EqualsRef(ra.get(), b->cursor.GetRef().get())) {
        A.pop_back();
        B.pop_back();
        continue;
      }
    }
    if (Error err = loadNodes(ctx, {a, b})) return errors::Fail(err);
    if (rg.active() && (!rg.mayHoldKeyIn(A) || !rg.mayHoldKeyIn(B))) continue;
    if (a && b && a->leaf && !b->leaf && b->lower && a->key < *b->lower) {
      out.keys.push_back(a->key);
      A.pop_back();
    } else if (a && b && b->leaf && !a->leaf && a->lower && b->key < *a->lower) {
      out.keys.push_back(b->key);
      B.pop_back();
    } else if (!a || a->leaf || (b && !b->leaf && a->height < b->height)) {
      if (!b || b->leaf) {
        if (!a || (b && b->key < a->key)) {
          out.keys.push_back(b->key);
          B.pop_back();
        } else if (!b || a->key < b->key) {
          out.keys.push_back(a->key);
          A.pop_back();
        } else {
          if (a->value != b->value) out.keys.push_back(a->key);
          A.pop_back();
          B.pop_back();
        }
      } else if (Error err = expand(ctx, B, A, rg)) {
        return errors::Fail(err);
      }
    } else if (Error err = expand(ctx, A, B, rg)) {
      return errors::Fail(err);
    }
  }
}

Result<std::vector<std::string>> ChangedKeysIn(const Context& ctx, const bk::Cursor& a,
                                               const bk::Cursor& b, std::vector<KeyRange> ranges) {
  if (ranges.empty()) return std::vector<std::string>();
  auto got = ChangedKeysLimited(ctx, a, b, NormalizeKeyRanges(std::move(ranges)), 0);
  if (!got) return errors::Fail(got.error());
  return std::move(got->keys);
}

}  // namespace db::kvtx::block
