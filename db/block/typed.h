// Typed access to blocks: decoding the block at a cursor as one record type, sub-block
// constructors for inline parts, and the read cursor.
//
// A ReadCursor walks a read-only transaction without adding nodes to its graph: it follows the
// links that the decoded-block cache keeps from a cached parent to its children's cache slots, so
// a lookup that stays in the cache reads no store, decodes nothing and builds no cache key.
//
//   auto rc = db::block::NewReadCursor(ctx, root, root_ref);   // none: use ordinary cursors
//   auto node = db::block::UnmarshalReadBlock<NodeBlock>(ctx, *rc);
//   auto next = rc->FollowRef(2, (*node)->rec.left.get());
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "db/block/cursor.h"
#include "db/block/decoded_cache.h"
#include "db/block/unmarshal.h"

namespace db::block {

// The constructor of the inline part held in *field: the field's value, or, with create and an
// empty field, a new part made by ctor and stored into the field first. An empty field without
// create gives null.
template <class R, class MakeR>
SubBlockCtor NewSubBlockCtor(std::shared_ptr<R>* field, MakeR ctor) {
  return [field, ctor = std::move(ctor)](bool create) -> SubBlockPtr {
    if (!*field && create) *field = ctor();
    return *field;
  };
}

// A read-only position: a value, copied on every step and never changed in place.
class ReadCursor {
 public:
  ReadCursor() = default;

  explicit operator bool() const { return static_cast<bool>(source_); }
  const RefPtr& GetRef() const { return ref_; }
  // Whether this position follows a cached link.
  bool HasLink() const { return link_ != nullptr; }

  // The child at field id with ref: on the cached link when the parent's cached data has one for
  // id with an equal ref, else without a link.
  ReadCursor FollowRef(uint32_t id, const BlockRef* ref) const;
  // As FollowRef for a child held as hash type and digest; a matching link builds no ref.
  ReadCursor FollowDigest(uint32_t id, HashType type, std::string_view digest) const;
  // The raw bytes of the block at this position.
  Result<std::optional<std::string>> FetchLeaf(const Context& ctx) const;
  // An ordinary cursor on a new node at this position, not linked into the graph.
  block::Cursor Cursor() const;

  // The decoded block at this position when it is R: the cached object without copying when the
  // link's data is current, else the ordinary read (which refills the link).
  template <class R>
  Result<std::shared_ptr<R>> Unmarshal(const Context& ctx) const {
    auto hit = fastPath(ctx);
    if (!hit) return base::errors::Fail(hit.error());
    if (*hit) {
      const auto& cached = **hit;
      if (typeid(cached) == typeid(R)) {
        recordFastHit(ctx);
        return AsShared<R>(std::move(*hit));
      }
    }
    auto got = UnmarshalBlock<R>(ctx, Cursor());
    if (!got) return got;
    if (*got) fillLink(ctx, *got);
    return got;
  }

 private:
  friend std::optional<ReadCursor> NewReadCursor(const Context&, const block::Cursor&,
                                                 const BlockRef*);
  ReadCursor(block::Cursor source, DecodedBlockCachePtr cache, RefPtr ref, ReadLinkPtr link)
      : source_(std::move(source)),
        cache_(std::move(cache)),
        ref_(std::move(ref)),
        link_(std::move(link)) {}

  // The link's read data when it is current for this cursor's cache, else null.
  ReadDataPtr current(const Context& ctx) const;
  DecodedBlockCache* contextCache(const Context& ctx) const;
  // The freshness check, then current's block (null when there is none).
  Result<ObjectPtr> fastPath(const Context& ctx) const;
  void recordFastHit(const Context& ctx) const;
  void fillLink(const Context& ctx, const ObjectPtr& obj) const;

  block::Cursor source_;
  DecodedBlockCachePtr cache_;
  RefPtr ref_;
  ReadLinkPtr link_;
};

// A read cursor at ref below a cursor of a read-only transaction, when a decoded-block cache is
// open (the context's, else the transaction's); none otherwise.
std::optional<ReadCursor> NewReadCursor(const Context& ctx, const Cursor& c, const BlockRef* ref);

template <class R>
Result<std::shared_ptr<R>> UnmarshalReadBlock(const Context& ctx, const ReadCursor& rc) {
  if (!rc) return std::shared_ptr<R>();
  return rc.template Unmarshal<R>(ctx);
}

}  // namespace db::block
