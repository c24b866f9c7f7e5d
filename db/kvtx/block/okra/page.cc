// Pages and the root record as blocks; validation; the shared page helpers.
#include <algorithm>

#include "db/block/blob/blob.h"
#include "db/kvtx/block/okra/internal.h"

namespace db::kvtx::block::okra {

namespace errors = base::errors;
namespace blob = bk::blob;

bool RefPresent(const bk::BlockRef* ref) {
  return ref && ref->hash && ref->hash->hash_type != 0 && !ref->hash->hash.empty();
}

namespace {

bool hasValue(const Entry& e) {
  return RefPresent(e.value_ref.get()) || e.value_is_blob || e.value_blob;
}

int64_t up16(size_t x) { return static_cast<int64_t>((x + 15) / 16 * 16); }

int64_t refHeap(const bk::BlockRef* r) {
  if (!r) return 0;
  if (!r->hash) return 32;
  return 96 + up16(r->hash->hash.capacity());
}

int64_t blobHeap(const blob::Blob* b) {
  if (!b) return 0;
  return 80 + up16(b->raw_data.capacity()) +
         static_cast<int64_t>(b->chunk_index ? b->chunk_index->SizeVT() : 0);
}

}  // namespace

Error Validate(const Page* page) {
  const Page& p = proto::runtime::OrDefault(page);
  if (p.entries.empty() || p.page_hash.size() != kHashSize) {
    return errors::Wrapf(ErrPageMetadata, "level {} entries {} page_hash_len {}", p.level,
                         p.entries.size(), p.page_hash.size());
  }
  std::optional<std::string_view> first_key, prev;
  uint64_t sum = 0;
  for (size_t i = 0; i < p.entries.size(); ++i) {
    const Entry& e = proto::runtime::OrDefault(p.entries[i].get());
    if (e.hash.size() != kHashSize) {
      return errors::Wrapf(ErrEntryMetadata, "entry {} hash_len {}", i, e.hash.size());
    }
    if (!e.anchor) {
      if (e.key.empty()) return errors::Wrapf(ErrEntryMetadata, "entry {} empty key", i);
      if (prev && !(*prev < std::string_view(e.key))) {
        return errors::Wrapf(ErrUnsorted, "entry {}", i);
      }
      if (!first_key) first_key = e.key;
      prev = e.key;
    } else if (i != 0 || !e.key.empty()) {
      return errors::Wrapf(ErrEntryMetadata, "entry {} invalid anchor", i);
    }
    if (p.level >= 1) {
      if (hasValue(e)) return errors::Wrapf(ErrEntryMetadata, "entry {} internal value", i);
      if (RefPresent(e.child_ref.get())) {
        if (Error err = bk::Validate(e.child_ref.get(), false)) {
          return errors::Wrap(err, "child_ref");
        }
      }
    } else {
      if (RefPresent(e.child_ref.get())) {
        return errors::Wrapf(ErrEntryMetadata, "entry {} leaf child ref", i);
      }
      if (e.anchor && hasValue(e)) {
        return errors::Wrapf(ErrEntryMetadata, "entry {} anchor value", i);
      }
    }
    if (e.value_blob && (!e.value_is_blob || RefPresent(e.value_ref.get()))) {
      return errors::Wrapf(ErrEntryMetadata, "entry {} ambiguous inline value", i);
    }
    sum += e.size;
  }
  const Entry& e0 = proto::runtime::OrDefault(p.entries[0].get());
  if (p.starts_at_anchor != e0.anchor)
    return errors::Wrap(ErrPageMetadata, "starts_at_anchor mismatch");
  std::string_view fk = first_key.value_or(std::string_view());
  if (p.starts_at_anchor) {
    if (!p.lower_bound.empty() && p.lower_bound != fk) {
      return errors::Wrap(ErrPageMetadata, "anchor page lower bound");
    }
  } else if (p.lower_bound != fk) {
    return errors::Wrap(ErrPageMetadata, "lower bound mismatch");
  }
  if (!p.upper_bound.empty() && first_key && !(fk < std::string_view(p.upper_bound))) {
    return errors::Wrap(ErrPageMetadata, "upper bound before first key");
  }
  if (p.size != sum) return errors::Wrapf(ErrPageMetadata, "size {} != {}", p.size, sum);
  return nullptr;
}

Result<std::string> PageBlock::MarshalVT() const {
  std::lock_guard lock(parts_mu_);
  if (parts_.empty()) return rec.MarshalVT();
  Page copy = rec;
  for (const auto& [id, part] : parts_) {
    size_t i = id - kValueRefBase;
    if (i < copy.entries.size() && copy.entries[i] && part) {
      copy.entries[i]->value_blob = part->Record();
    }
  }
  return copy.MarshalVT();
}

Error PageBlock::UnmarshalVT(std::string_view data) {
  std::lock_guard lock(parts_mu_);
  parts_.clear();
  return rec.UnmarshalVT(data);
}

Error PageBlock::UnmarshalDecodedBlock(std::string_view data) { return UnmarshalVT(data); }

Entry* PageBlock::entryAt(uint32_t id, uint32_t base) {
  size_t i = id - base;
  if (i >= rec.entries.size() || !rec.entries[i]) return nullptr;
  return rec.entries[i].get();
}

Error PageBlock::ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) {
  if (id < kChildRefBase) return nullptr;
  bool child = id < kValueRefBase;
  Entry* e = entryAt(id, child ? kChildRefBase : kValueRefBase);
  if (!e) return ErrEntryMetadata;
  auto& field = child ? e->child_ref : e->value_ref;
  if (ref) {
    field = *ref;
  } else {
    field.reset();
  }
  return nullptr;
}

bk::Ctor PageBlock::GetBlockRefCtor(uint32_t id) {
  if (id >= kChildRefBase && id < kValueRefBase) return NewPageBlock();
  return nullptr;
}

Result<std::map<uint32_t, const bk::BlockRef*>> PageBlock::GetBlockRefs() const {
  std::map<uint32_t, const bk::BlockRef*> out;
  for (size_t i = 0; i < rec.entries.size(); ++i) {
    const Entry* e = rec.entries[i].get();
    if (!e) continue;
    if (RefPresent(e->child_ref.get())) out.emplace(EntryChildRefID(i), e->child_ref.get());
    if (RefPresent(e->value_ref.get())) out.emplace(EntryValueRefID(i), e->value_ref.get());
  }
  return out;
}

Error PageBlock::ApplySubBlock(uint32_t id, bk::SubBlockPtr sub) {
  Entry* e = id >= kValueRefBase ? entryAt(id, kValueRefBase) : nullptr;
  if (!e) return ErrEntryMetadata;
  auto b = std::dynamic_pointer_cast<blob::BlobBlock>(sub);
  if (!b) return bk::ErrUnexpectedType;
  std::lock_guard lock(parts_mu_);
  e->value_blob = b->Record();
  parts_[id] = std::move(b);
  return nullptr;
}

bk::SubBlockCtor PageBlock::GetSubBlockCtor(uint32_t id) {
  Entry* e = id >= kValueRefBase ? entryAt(id, kValueRefBase) : nullptr;
  if (!e) return nullptr;
  return [this, id, e](bool create) -> bk::SubBlockPtr {
    std::lock_guard lock(parts_mu_);
    auto it = parts_.find(id);
    if (it != parts_.end()) return it->second;
    if (!e->value_blob && !create) return nullptr;
    if (!e->value_blob) e->value_blob = blob::Blob();
    auto part = std::make_shared<blob::BlobBlock>(*e->value_blob);
    parts_[id] = part;
    return part;
  };
}

std::map<uint32_t, bk::SubBlockPtr> PageBlock::GetSubBlocks() const {
  std::map<uint32_t, bk::SubBlockPtr> out;
  std::lock_guard lock(parts_mu_);
  for (size_t i = 0; i < rec.entries.size(); ++i) {
    const Entry* e = rec.entries[i].get();
    if (!e || !e->value_blob) continue;
    uint32_t id = EntryValueRefID(i);
    auto it = parts_.find(id);
    if (it != parts_.end()) {
      out.emplace(id, it->second);
    } else {
      auto part = std::make_shared<blob::BlobBlock>(*e->value_blob);
      parts_[id] = part;
      out.emplace(id, std::move(part));
    }
  }
  return out;
}

Result<bk::BlockPtr> PageBlock::CloneBlock() const {
  auto data = MarshalVT();
  if (!data) return errors::Fail(data.error());
  auto c = std::make_shared<PageBlock>();
  if (Error err = c->rec.UnmarshalVT(*data)) return errors::Fail(err);
  return c;
}

int64_t PageBlock::DecodedHeapSize() const {
  const Page& p = rec;
  int64_t n = 144 + up16(p.lower_bound.capacity()) + up16(p.upper_bound.capacity()) +
              up16(p.page_hash.capacity()) + up16(p.unknown_fields_.capacity()) +
              up16(8 * p.entries.capacity());
  for (const auto& e : p.entries) {
    if (!e) continue;
    n += 128 + up16(e->key.capacity()) + up16(e->hash.capacity()) +
         up16(e->unknown_fields_.capacity()) + refHeap(e->child_ref.get()) +
         refHeap(e->value_ref.get()) + blobHeap(e->value_blob.get());
  }
  return n;
}

bk::Ctor NewPageBlock() {
  return [] { return std::make_shared<PageBlock>(); };
}

bk::Cursor FollowChild(const bk::Cursor& c, const PageBlock* page, size_t i) {
  if (!page || i >= page->rec.entries.size()) return {};
  const Entry* e = page->rec.entries[i].get();
  return c.FollowRef(EntryChildRefID(i), bk::Clone(e ? e->child_ref.get() : nullptr));
}

bk::Cursor FollowValue(const bk::Cursor& c, const PageBlock* page, size_t i) {
  if (!page || i >= page->rec.entries.size()) return {};
  const Entry* e = page->rec.entries[i].get();
  if (e && e->value_blob) return c.FollowSubBlock(EntryValueRefID(i));
  return c.FollowRef(EntryValueRefID(i), bk::Clone(e ? e->value_ref.get() : nullptr));
}

// --- root ------------------------------------------------------------------------------------

Error RootBlock::ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) {
  if (id != kRootPageRefID) return nullptr;
  if (ref) {
    rec.root_page_ref = *ref;
  } else {
    rec.root_page_ref.reset();
  }
  return nullptr;
}

bk::Ctor RootBlock::GetBlockRefCtor(uint32_t id) {
  return id == kRootPageRefID ? NewPageBlock() : nullptr;
}

Result<std::map<uint32_t, const bk::BlockRef*>> RootBlock::GetBlockRefs() const {
  if (rec.size == 0) return std::map<uint32_t, const bk::BlockRef*>{};
  return std::map<uint32_t, const bk::BlockRef*>{{kRootPageRefID, rec.root_page_ref.get()}};
}

Error Validate(const Root* root) {
  if (!root) return nullptr;
  const Root& r = *root;
  if (r.size != 0) {
    if (r.height == 0 || r.root_hash.size() != kHashSize || r.hash_size != kHashSize ||
        r.fanout_degree != kFanoutDegree) {
      return ErrRootMetadata;
    }
    return bk::Validate(r.root_page_ref.get(), false);
  }
  if (r.height != 0 || !r.root_hash.empty() || r.hash_size != 0 || r.fanout_degree != 0 ||
      RefPresent(r.root_page_ref.get())) {
    return ErrEmptyRootHeight;
  }
  return nullptr;
}

// --- helpers ---------------------------------------------------------------------------------

int CompareNodeKeys(bool a_anchor, std::string_view a, bool b_anchor, std::string_view b) {
  if (a_anchor && b_anchor) return 0;
  if (a_anchor) return -1;
  if (b_anchor) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CompareEntries(const Entry* a, const Entry* b) {
  const Entry& x = proto::runtime::OrDefault(a);
  const Entry& y = proto::runtime::OrDefault(b);
  return CompareNodeKeys(x.anchor, x.key, y.anchor, y.key);
}

int CompareEntryKey(const Entry* e, std::string_view key) {
  if (e && e->anchor) return -1;
  int c = std::string_view(e ? e->key : std::string()).compare(key);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int64_t SearchEntry(const Page& page, std::string_view key) {
  // The first entry above the key, minus one.
  size_t lo = 0, hi = page.entries.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (CompareEntryKey(page.entries[mid].get(), key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return static_cast<int64_t>(lo) - 1;
}

bool ContainsKey(const Page& page, std::string_view key) {
  if (!page.starts_at_anchor && key < std::string_view(page.lower_bound)) return false;
  if (!page.upper_bound.empty() && !(key < std::string_view(page.upper_bound))) return false;
  return true;
}

bool PageContainsKey(const Page& page, bool anchor, std::string_view key) {
  if (anchor) return page.starts_at_anchor;
  return ContainsKey(page, key);
}

Error ValidateLevelNodes(const std::vector<LevelNode>& nodes) {
  if (nodes.empty()) return ErrPageMetadata;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0 && nodes[i].entry.anchor) return ErrEntryMetadata;
    if (i > 0 && CompareEntries(&nodes[i - 1].entry, &nodes[i].entry) >= 0) return ErrUnsorted;
  }
  return nullptr;
}

Result<LevelNode> NewLevelValueNode(std::string_view key, const bk::BlockRef* ref, bool is_blob,
                                    const bk::blob::Blob* blob) {
  auto h = HashBuildEntry(key, ref, is_blob, blob);
  if (!h) return errors::Fail(h.error());
  LevelNode n;
  n.entry.key = std::string(key);
  n.entry.hash = std::move(*h);
  n.entry.size = 1;
  if (ref) n.entry.value_ref = *ref;
  n.entry.value_is_blob = is_blob;
  if (blob) n.entry.value_blob = *blob;
  return n;
}

LevelNode AnchorNode() {
  LevelNode n;
  n.entry.anchor = true;
  n.entry.hash = MustAnchorHash();
  return n;
}

Error RefreshPage(Page& page) {
  const Entry& e0 =
      proto::runtime::OrDefault(page.entries.empty() ? nullptr : page.entries[0].get());
  page.starts_at_anchor = e0.anchor;
  uint64_t size = 0;
  for (const auto& e : page.entries) {
    if (!e) continue;
    if (page.lower_bound.empty() && !e->anchor) page.lower_bound = e->key;
    size += e->size;
  }
  page.size = size;
  page.page_hash.clear();
  auto h = HashPage(&page);
  if (!h) return h.error();
  page.page_hash = std::move(*h);
  return Validate(&page);
}

Result<PagePtr> LoadPage(const Context& ctx, const bk::Cursor& c) {
  if (!c) return errors::Fail(errors::Wrap(bk::NotFoundError(nullptr), "okra page"));
  auto obj = c.Unmarshal(ctx, NewPageBlock());
  if (!obj) return errors::Fail(obj.error());
  if (!*obj) return errors::Fail(errors::Wrap(bk::NotFoundError(c.GetRef().get()), "okra page"));
  auto p = std::dynamic_pointer_cast<PageBlock>(*obj);
  if (!p) return errors::Fail(bk::ErrUnexpectedType);
  return p;
}

Error CheckChildLevel(uint32_t parent_level, uint32_t child_level) {
  if (parent_level >= 1 && child_level == parent_level - 1) return nullptr;
  return errors::Wrapf(ErrPageMetadata, "child page level {} below level {}", child_level,
                       parent_level);
}

void DiscardPages(const bk::Cursor& c) {
  auto kids = c.DiscardDetached();
  if (!kids) return;
  for (const auto& [id, kc] : *kids) {
    if (id >= kChildRefBase && id < kValueRefBase) DiscardPages(kc);
  }
}

std::optional<std::string> PrefixUpper(std::string_view prefix) {
  std::string end = kvtx::PrefixEnd(prefix);
  if (end.empty()) return std::nullopt;
  return end;
}

}  // namespace db::kvtx::block::okra
