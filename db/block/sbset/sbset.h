// Sub-block sets: one repeated field of inline records seen as one sub-block of its block.
//
// The set stands under the field's id in the cursor tree, and the element at index i is its
// sub-block with id i. The set holds no data: the list belongs to the block that owns the field,
// and a small container of that block type gives the set access to it. Sets are cheap views;
// block types make a fresh one whenever one is asked for.
//
//   auto set = NewNamedSubBlockSet(container, cursor);
//   auto [elem, elem_cursor, found] = set->LookupByName("name");
//   set->SortNamedRefs();   // also run by the transaction before the set's node is written
//
// A set has no lock: the cursor operations it calls take the transaction's lock one at a time,
// so a swap, delete or sort is not atomic. One task at a time edits a list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>

#include "db/block/block.h"
#include "db/block/cursor.h"
#include "db/block/named.h"

namespace db::block::sbset {

extern const Error ErrContainerNil;   // "sub-block container is nil"
extern const Error ErrOutOfRange;     // "sub-block reference out of range"
extern const Error ErrNotNamed;       // "sub-block was not a namedsubblock"
extern const Error ErrNameNotUnique;  // "sub-block name is not unique"
extern const Error ErrNameEmpty;      // "sub-block name is empty"

// The access a block type gives to one of its lists of E.
template <class E>
class Container {
 public:
  virtual ~Container() = default;
  // The element at i; none at or past the end (or for an absent element).
  virtual std::shared_ptr<E> Get(int64_t i) const = 0;
  virtual int64_t Len() const = 0;
  // Replaces the element at an index inside the list.
  virtual void Set(int64_t i, std::shared_ptr<E> elem) = 0;
  // Removes the elements from index len on.
  virtual void Truncate(int64_t len) = 0;
};
using SubBlockContainer = Container<SubBlock>;
using NamedSubBlockContainer = Container<NamedSubBlock>;

// What both kinds of set share.
template <class E>
class BasicSet : public SubBlock, public BlockWithSubBlocks {
 public:
  BasicSet(std::shared_ptr<Container<E>> container, Cursor cursor)
      : container_(std::move(container)), cursor_(std::move(cursor)) {}

  const Cursor& GetCursor() const { return cursor_; }
  // 0 without a container.
  int64_t Len() const { return container_ ? container_->Len() : 0; }
  // Exchanges two elements and, when the set has a cursor, their cursors. Out-of-range indexes
  // and absent elements leave everything as it was.
  void Swap(int64_t i, int64_t j);

  // Puts sub at the index equal to id.
  Error ApplySubBlock(uint32_t id, SubBlockPtr sub) override;
  // An entry per index, absent elements as null; empty without a container.
  std::map<uint32_t, SubBlockPtr> GetSubBlocks() const override;
  // Gives the element at id while id is below the length at the time of the call; a set never
  // creates elements. None without a container.
  SubBlockCtor GetSubBlockCtor(uint32_t id) override;

 protected:
  std::shared_ptr<E> At(int64_t i) const {
    return container_ && i >= 0 && i < container_->Len() ? container_->Get(i) : nullptr;
  }
  Cursor CursorAt(int64_t i) const {
    return cursor_ ? cursor_.FollowSubBlock(static_cast<uint32_t>(i)) : Cursor();
  }

  std::shared_ptr<Container<E>> container_;
  Cursor cursor_;
};

extern template class BasicSet<SubBlock>;
extern template class BasicSet<NamedSubBlock>;

// Elements addressed by index.
class SubBlockSet final : public BasicSet<SubBlock> {
 public:
  using BasicSet::BasicSet;
  // The element and, with a set cursor, its cursor; nothing past the end. i must not be
  // negative.
  std::pair<SubBlockPtr, Cursor> Get(int64_t i) const;
  SubBlockPtr GetSubBlock(int64_t i) const { return At(i); }
};

// Elements that carry a name, sorted by name (byte by byte) before every write.
class NamedSubBlockSet final : public BasicSet<NamedSubBlock>, public BlockWithPreWriteHook {
 public:
  using BasicSet::BasicSet;

  struct Found {
    NamedSubBlockPtr elem;
    Cursor cursor;
    bool found = false;
  };

  const std::shared_ptr<NamedSubBlockContainer>& GetContainer() const { return container_; }
  // Present elements first by name; indexes past the end sort last.
  bool Less(int64_t i, int64_t j) const;

  // Binary search for the exact name: its first index, or where it would go (-1 past the end).
  std::tuple<int64_t, NamedSubBlockPtr, bool> LookupIndexByName(std::string_view name) const;
  // The first element whose name equals name under Unicode simple case folding.
  std::tuple<int64_t, NamedSubBlockPtr, bool> LookupIndexByNameCaseInsensitive(
      std::string_view name) const;
  Found LookupByName(std::string_view name) const;
  Found LookupByNameCaseInsensitive(std::string_view name) const;
  // Removes the element of that exact name: the last element moves into its index, so the list
  // is out of order until the next sort. Hands back the removed element and its cursor.
  Found DeleteByName(std::string_view name);

  // Sorts by name through Swap, so element cursors follow their elements.
  void SortNamedRefs();
  Error BlockPreWriteHook() override {
    SortNamedRefs();
    return nullptr;
  }
  // Names are unique and, with reject_empty, not empty; absent elements are skipped.
  Error ValidateUnique(bool reject_empty) const;

 private:
  Found WithCursor(std::tuple<int64_t, NamedSubBlockPtr, bool> hit) const;
};

inline std::shared_ptr<SubBlockSet> NewSubBlockSet(std::shared_ptr<SubBlockContainer> c,
                                                   Cursor cursor) {
  return std::make_shared<SubBlockSet>(std::move(c), std::move(cursor));
}
inline std::shared_ptr<NamedSubBlockSet> NewNamedSubBlockSet(
    std::shared_ptr<NamedSubBlockContainer> c, Cursor cursor) {
  return std::make_shared<NamedSubBlockSet>(std::move(c), std::move(cursor));
}

}  // namespace db::block::sbset
