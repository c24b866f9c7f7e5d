// Named sub-blocks: inline parts that carry a name, and two helpers over plain lists of them.
//
// The helpers take a list of one element type: pointers (shared or plain) to, or values of, a
// type with GetName() (and Equals(const T*) for CompareNamedSubBlocks).
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/block/block.h"

namespace db::block {

class NamedSubBlock : public virtual SubBlock {
 public:
  virtual std::string_view GetName() const = 0;
};
using NamedSubBlockPtr = std::shared_ptr<NamedSubBlock>;

class ComparableNamedSubBlock : public virtual NamedSubBlock {
 public:
  // Equal in content.
  virtual bool Equals(const ComparableNamedSubBlock* other) const = 0;
};

namespace named_internal {

template <class T>
const auto& Deref(const T& x) {
  if constexpr (requires { *x; }) {
    return *x;
  } else {
    return x;
  }
}

template <class T>
std::string_view NameOf(const T& x) {
  return Deref(x).GetName();
}

}  // namespace named_internal

// Sorts in place by name, byte by byte; the order of equal names is not defined.
template <class T>
void SortNamedSubBlocks(std::vector<T>& list) {
  std::sort(list.begin(), list.end(), [](const T& a, const T& b) {
    return named_internal::NameOf(a) < named_internal::NameOf(b);
  });
}

template <class T>
struct NamedSubBlockChanges {
  std::vector<T> added;
  std::vector<T> removed;  // in no defined order
  std::vector<T> changed;  // the new elements
};

// What changed from old to updated, by name. A name that occurs twice in updated is compared at
// its first occurrence and counts as added at the later ones; of two old elements with one name
// the later counts.
template <class T>
NamedSubBlockChanges<T> CompareNamedSubBlocks(const std::vector<T>& old,
                                              const std::vector<T>& updated) {
  using named_internal::Deref;
  using named_internal::NameOf;
  std::unordered_map<std::string_view, const T*> by_name;
  for (const T& o : old) by_name[NameOf(o)] = &o;
  NamedSubBlockChanges<T> out;
  for (const T& x : updated) {
    auto it = by_name.find(NameOf(x));
    if (it == by_name.end()) {
      out.added.push_back(x);
      continue;
    }
    if (!Deref(*it->second).Equals(&Deref(x))) out.changed.push_back(x);
    by_name.erase(it);
  }
  for (const auto& [name, o] : by_name) out.removed.push_back(*o);
  return out;
}

}  // namespace db::block
