// The change index: files watchers under the object keys and quad terms that their interests
// name, keeps read sets that several watchers share once, and answers for a change set which
// watchers are concerned for certain (direct) and which must still be confirmed with their
// interest's Accepts (others).
//
// Not safe for concurrent use: its user serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/world/change.h"

namespace db::world {

// The index over opaque watcher ids; ChangeIndex<W> below maps watchers onto it.
class ChangeIndexCore {
 public:
  using Id = const void*;
  ChangeIndexCore();
  ~ChangeIndexCore();
  ChangeIndexCore(const ChangeIndexCore&) = delete;
  ChangeIndexCore& operator=(const ChangeIndexCore&) = delete;

  // Registers or re-files w; the interest may be absent (concerned by every change).
  void Add(Id w, ChangeInterestPtr interest);
  // Unregistering an unknown watcher changes nothing.
  void Remove(Id w);
  struct Found {
    std::vector<Id> direct;
    std::vector<Id> others;
  };
  Found Candidates(const ChangeSet& cs) const;
  size_t Len() const;
  // The number of read sets held for the watchers' shared lists.
  size_t HeldSets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// W: a pointer-like watcher type compared by identity (raw or shared pointer).
template <class W>
class ChangeIndex {
 public:
  void Add(const W& w, ChangeInterestPtr interest) {
    members_[Key(w)] = w;
    core_.Add(Key(w), std::move(interest));
  }
  void Remove(const W& w) {
    core_.Remove(Key(w));
    members_.erase(Key(w));
  }
  // (direct, others): distinct watchers, no watcher in both lists.
  std::pair<std::vector<W>, std::vector<W>> Candidates(const ChangeSet& cs) const {
    auto found = core_.Candidates(cs);
    std::pair<std::vector<W>, std::vector<W>> out;
    out.first.reserve(found.direct.size());
    out.second.reserve(found.others.size());
    for (auto id : found.direct) out.first.push_back(members_.at(id));
    for (auto id : found.others) out.second.push_back(members_.at(id));
    return out;
  }
  std::vector<W> All() const {
    std::vector<W> out;
    out.reserve(members_.size());
    for (const auto& [id, w] : members_) out.push_back(w);
    return out;
  }
  size_t Len() const { return core_.Len(); }
  size_t HeldSets() const { return core_.HeldSets(); }

 private:
  static ChangeIndexCore::Id Key(const W& w) { return &*w; }
  ChangeIndexCore core_;
  std::unordered_map<ChangeIndexCore::Id, W> members_;
};

}  // namespace db::world
