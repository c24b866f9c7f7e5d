// KeyedRefCount: a keyed routine set whose keys live while they are referenced.
//
// AddKeyRef takes a reference on a key: the first reference registers the key (its routine starts
// once the set has a context), later ones share it. Releasing the last reference removes the key,
// subject to the set's release delay, so a key that is asked for again soon keeps its run.
// RemoveKey drops a key whatever references it has; those references' later Release does nothing.
// Everything else is passed straight to the wrapped set.
//
// The lock of this object is taken before the lock of the wrapped set; the set never calls back
// into this object while holding its own lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/keyed/keyed.h"

namespace util::keyed {

template <class K, class D, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class KeyedRefCount;

// One reference to one key. Release may be called any number of times from any task; only the
// first call counts, and none counts after RemoveKey of the key. Dropping the last pointer to a
// reference releases it.
template <class K, class D, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class KeyedRef {
 public:
  using Owner = KeyedRefCount<K, D, Hash, KeyEqual>;

  KeyedRef(std::weak_ptr<Owner> rc, K key) : rc_(std::move(rc)), key_(std::move(key)) {}
  KeyedRef(const KeyedRef&) = delete;
  KeyedRef& operator=(const KeyedRef&) = delete;
  ~KeyedRef() { Release(); }

  void Release() {
    if (rel_.exchange(true)) return;
    if (auto rc = rc_.lock()) rc->ReleaseRef(this);
  }

  const K& key() const { return key_; }

 private:
  friend Owner;
  const std::weak_ptr<Owner> rc_;
  const K key_;
  std::atomic<bool> rel_{false};
};

template <class K, class D, class Hash, class KeyEqual>
class KeyedRefCount : public std::enable_shared_from_this<KeyedRefCount<K, D, Hash, KeyEqual>> {
 public:
  using Set = Keyed<K, D, Hash, KeyEqual>;
  using Ref = KeyedRef<K, D, Hash, KeyEqual>;
  using Cond = typename Set::Cond;

  // Use NewKeyedRefCount.
  struct Token {
    explicit Token() = default;
  };
  KeyedRefCount(Token, std::shared_ptr<Set> keyed) : keyed_(std::move(keyed)) {}
  KeyedRefCount(const KeyedRefCount&) = delete;
  KeyedRefCount& operator=(const KeyedRefCount&) = delete;

  // Takes a new reference on the key. A new key is built and started when the set has a context;
  // a registered key has a pending delayed removal and a pending retry cancelled and is started
  // again unless it is running or ended well. Returns (the reference, the key's data, whether the
  // key was registered before, also when it only waited for its delayed removal).
  std::tuple<std::shared_ptr<Ref>, D, bool> AddKeyRef(const K& key) {
    std::lock_guard lock(mtx_);
    auto ref = std::make_shared<Ref>(this->weak_from_this(), key);
    auto [data, existed] = keyed_->SetKey(key, true);
    refs_[key].push_back(ref.get());
    return {std::move(ref), std::move(data), existed};
  }

  // Removes the key whatever references it has (the release delay applies); their later Release
  // does nothing. Returns whether the set held the key.
  bool RemoveKey(const K& key) {
    std::lock_guard lock(mtx_);
    if (auto it = refs_.find(key); it != refs_.end()) {
      for (Ref* ref : it->second) ref->rel_.store(true);
      refs_.erase(it);
    }
    return keyed_->RemoveKey(key);
  }

  void SetContext(std::optional<base::context::Context> ctx, bool restart) {
    keyed_->SetContext(std::move(ctx), restart);
  }
  void ClearContext() { keyed_->ClearContext(); }

  std::pair<bool, bool> RestartRoutine(const K& key, std::span<const Cond> conds = {}) {
    return keyed_->RestartRoutine(key, conds);
  }
  std::pair<bool, bool> RestartRoutine(const K& key, std::initializer_list<Cond> conds) {
    return keyed_->RestartRoutine(key, conds);
  }
  std::pair<bool, bool> ResetRoutine(const K& key, std::span<const Cond> conds = {}) {
    return keyed_->ResetRoutine(key, conds);
  }
  std::pair<bool, bool> ResetRoutine(const K& key, std::initializer_list<Cond> conds) {
    return keyed_->ResetRoutine(key, conds);
  }
  std::pair<int64_t, int64_t> RestartAllRoutines(std::span<const Cond> conds = {}) {
    return keyed_->RestartAllRoutines(conds);
  }
  std::pair<int64_t, int64_t> RestartAllRoutines(std::initializer_list<Cond> conds) {
    return keyed_->RestartAllRoutines(conds);
  }
  std::pair<int64_t, int64_t> ResetAllRoutines(std::span<const Cond> conds = {}) {
    return keyed_->ResetAllRoutines(conds);
  }
  std::pair<int64_t, int64_t> ResetAllRoutines(std::initializer_list<Cond> conds) {
    return keyed_->ResetAllRoutines(conds);
  }

  std::pair<D, bool> GetKey(const K& key) const { return keyed_->GetKey(key); }
  std::vector<K> GetKeys() const { return keyed_->GetKeys(); }
  std::vector<KeyWithData<K, D>> GetKeysWithData() const { return keyed_->GetKeysWithData(); }

 private:
  friend Ref;

  void ReleaseRef(Ref* ref) {
    std::lock_guard lock(mtx_);
    auto it = refs_.find(ref->key_);
    if (it == refs_.end()) return;
    std::vector<Ref*>& list = it->second;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] != ref) continue;
      list[i] = list.back();
      list.pop_back();
      if (list.empty()) {
        refs_.erase(it);
        keyed_->RemoveKey(ref->key_);
      }
      return;
    }
  }

  const std::shared_ptr<Set> keyed_;
  std::mutex mtx_;
  // The live references of each key; a reference leaves its list before it is destroyed.
  std::unordered_map<K, std::vector<Ref*>, Hash, KeyEqual> refs_;
};

// A reference-counted set over NewKeyed(ctor, opts...).
template <class K, class D, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>,
          class... Opts>
std::shared_ptr<KeyedRefCount<K, D, Hash, KeyEqual>> NewKeyedRefCount(Constructor<K, D> ctor,
                                                                      Opts&&... opts) {
  using RC = KeyedRefCount<K, D, Hash, KeyEqual>;
  return std::make_shared<RC>(
      typename RC::Token(),
      NewKeyed<K, D, Hash, KeyEqual>(std::move(ctor), std::forward<Opts>(opts)...));
}

// A reference-counted set over NewKeyedWithLogger(ctor, le, opts...).
template <class K, class D, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>,
          class... Opts>
std::shared_ptr<KeyedRefCount<K, D, Hash, KeyEqual>> NewKeyedRefCountWithLogger(
    Constructor<K, D> ctor, base::log::Logger le, Opts&&... opts) {
  return NewKeyedRefCount<K, D, Hash, KeyEqual>(std::move(ctor), WithExitLogger(std::move(le)),
                                                std::forward<Opts>(opts)...);
}

}  // namespace util::keyed
