// KeyedList: a set of values unique by a key derived from each value, which reports every change
// of the set to a callback: a value added, replaced by a different one under the same key, or
// removed. Given full snapshots of a collection one after another (SetValues), it reports only
// what differs from the previous snapshot.
//
// No locking: one task at a time uses a list. The change callback runs inside the operation that
// caused it and must not change the list.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace util::unique {

template <class K, class V, class Hash = std::hash<K>>
class KeyedList {
 public:
  // The key under which a value is held.
  using KeyFn = std::function<K(const V& value)>;
  // Whether next counts as the same as the held value, so that nothing changes.
  using CmpFn = std::function<bool(const K& key, const V& next, const V& held)>;
  // Told of every change in the order the changes are made: added (added), replaced (neither
  // flag; value is the new one) or removed (removed; value is the one that was held).
  using ChangedFn = std::function<void(const K& key, const V& value, bool added, bool removed)>;

  // All three functions are required.
  KeyedList(KeyFn get_key, CmpFn cmp, ChangedFn changed)
      : get_key_(std::move(get_key)), cmp_(std::move(cmp)), changed_(std::move(changed)) {}

  // Afterwards the list holds exactly the keys of vals. Additions and replacements are reported
  // first, in the order of vals, then the removals in no particular order.
  void SetValues(std::span<const V> vals) {
    std::unordered_set<K, Hash> unseen;
    unseen.reserve(vals_.size());
    for (const auto& [key, held] : vals_) unseen.insert(key);
    for (const V& v : vals) {
      K key = get_key_(v);
      unseen.erase(key);
      Store(std::move(key), v);
    }
    for (const K& key : unseen) Remove(key);
  }
  void SetValues(std::initializer_list<V> vals) { SetValues(std::span<const V>(vals)); }

  // Adds or replaces by key, in the given order; removes nothing.
  void AppendValues(std::span<const V> vals) {
    for (const V& v : vals) Store(get_key_(v), v);
  }
  void AppendValues(std::initializer_list<V> vals) { AppendValues(std::span<const V>(vals)); }

  // Removes the given keys that are held.
  void RemoveKeys(std::span<const K> keys) {
    for (const K& key : keys) Remove(key);
  }
  void RemoveKeys(std::initializer_list<K> keys) { RemoveKeys(std::span<const K>(keys)); }

  // Removes the keys of the given values, whatever value is held under them.
  void RemoveValues(std::span<const V> vals) {
    for (const V& v : vals) Remove(get_key_(v));
  }
  void RemoveValues(std::initializer_list<V> vals) { RemoveValues(std::span<const V>(vals)); }

  // Every held key, respectively value, in no particular order.
  std::vector<K> GetKeys() const {
    std::vector<K> keys;
    keys.reserve(vals_.size());
    for (const auto& [key, v] : vals_) keys.push_back(key);
    return keys;
  }
  std::vector<V> GetValues() const {
    std::vector<V> vals;
    vals.reserve(vals_.size());
    for (const auto& [key, v] : vals_) vals.push_back(v);
    return vals;
  }

 private:
  void Store(K key, const V& v) {
    auto it = vals_.find(key);
    if (it == vals_.end()) {
      it = vals_.emplace(std::move(key), v).first;
      changed_(it->first, it->second, true, false);
      return;
    }
    if (cmp_(it->first, v, it->second)) return;
    it->second = v;
    changed_(it->first, it->second, false, false);
  }

  void Remove(const K& key) {
    auto node = vals_.extract(key);
    if (!node) return;
    changed_(node.key(), node.mapped(), false, true);
  }

  KeyFn get_key_;
  CmpFn cmp_;
  ChangedFn changed_;
  std::unordered_map<K, V, Hash> vals_;
};

template <class K, class V>
KeyedList<K, V> NewKeyedList(typename KeyedList<K, V>::KeyFn get_key,
                             typename KeyedList<K, V>::CmpFn cmp,
                             typename KeyedList<K, V>::ChangedFn changed) {
  return KeyedList<K, V>(std::move(get_key), std::move(cmp), std::move(changed));
}

}  // namespace util::unique
