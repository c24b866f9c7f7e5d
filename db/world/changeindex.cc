#include "db/world/changeindex.h"

#include <optional>
#include <string>
#include <unordered_set>

#include "db/world/readset.h"

namespace db::world {

namespace {

bool IsAll(const ChangeInterest* in) { return !in || in->all; }

template <class M>
struct Entries {
  M first;
  std::optional<std::unordered_set<M>> rest;
};

template <class M>
struct NameIndex {
  std::unordered_map<std::string, Entries<M>> keys;
  std::unordered_map<QuadTerm, Entries<M>, QuadTermHash> terms;
  std::unordered_set<M> all;

  template <class Map, class K>
  static void FileUnder(Map& map, const K& item, M m) {
    auto it = map.find(item);
    if (it == map.end()) {
      map.emplace(item, Entries<M>{m, std::nullopt});
    } else if (it->second.first != m) {
      if (!it->second.rest) it->second.rest.emplace();
      it->second.rest->insert(m);
    }
  }

  template <class Map, class K>
  static void UnfileFrom(Map& map, const K& item, M m) {
    auto it = map.find(item);
    if (it == map.end()) return;
    Entries<M>& e = it->second;
    if (e.first == m) {
      if (e.rest && !e.rest->empty()) {
        e.first = *e.rest->begin();
        e.rest->erase(e.rest->begin());
        if (e.rest->empty()) e.rest.reset();
      } else {
        map.erase(it);
      }
    } else if (e.rest) {
      e.rest->erase(m);
    }
  }

  void Add(M m, const ChangeInterest* in) {
    if (IsAll(in)) {
      all.insert(m);
      return;
    }
    for (const auto& k : in->keys) FileUnder(keys, k, m);
    for (const auto& t : in->terms) FileUnder(terms, t, m);
  }

  void Remove(M m, const ChangeInterest* in) {
    if (IsAll(in)) {
      all.erase(m);
      return;
    }
    for (const auto& k : in->keys) UnfileFrom(keys, k, m);
    for (const auto& t : in->terms) UnfileFrom(terms, t, m);
  }

  template <class Map, class K, class H>
  static void ReplaceIndexed(Map& map, const std::vector<K>& old_items,
                             const std::vector<K>& new_items, M m) {
    std::unordered_set<K, H> left(old_items.begin(), old_items.end());
    for (const auto& item : new_items) {
      if (left.erase(item)) continue;
      FileUnder(map, item, m);
    }
    for (const auto& item : left) UnfileFrom(map, item, m);
  }

  void Replace(M m, const ChangeInterest* old_in, const ChangeInterest* new_in) {
    if (IsAll(old_in) || IsAll(new_in)) {
      Remove(m, old_in);
      Add(m, new_in);
      return;
    }
    ReplaceIndexed<decltype(keys), std::string, std::hash<std::string>>(keys, old_in->keys,
                                                                        new_in->keys, m);
    ReplaceIndexed<decltype(terms), QuadTerm, QuadTermHash>(terms, old_in->terms, new_in->terms, m);
  }

  static void Collect(const Entries<M>& e, std::unordered_set<M>& out) {
    out.insert(e.first);
    if (e.rest) out.insert(e.rest->begin(), e.rest->end());
  }

  void CollectKeys(const ChangeSet& cs, std::unordered_set<M>& out) const {
    for (const auto& k : cs.keys) {
      auto it = keys.find(k);
      if (it != keys.end()) Collect(it->second, out);
    }
  }

  void CollectOthers(const ChangeSet& cs, std::unordered_set<M>& out) const {
    out.insert(all.begin(), all.end());
    if (terms.empty()) return;
    for (const auto& q : cs.quads) {
      for (const auto& t : QuadTerms(q)) {
        auto it = terms.find(t);
        if (it != terms.end()) Collect(it->second, out);
      }
    }
  }
};

struct HeldSet {
  ReadSetPtr set;
  ChangeInterest names;
  std::vector<HeldSet*> joined;
  std::unordered_set<HeldSet*> parents;
  std::unordered_set<ChangeIndexCore::Id> watchers;
};

}  // namespace

struct ChangeIndexCore::Impl {
  std::unordered_map<Id, ChangeInterestPtr> interests;
  NameIndex<Id> watchers;
  NameIndex<HeldSet*> sets;
  std::unordered_map<const ReadSet*, std::unique_ptr<HeldSet>> held;

  HeldSet* Hold(const ReadSetPtr& rs) {
    auto it = held.find(rs.get());
    if (it != held.end()) return it->second.get();
    auto h = std::make_unique<HeldSet>();
    h->set = rs;
    std::vector<ReadSetPtr> joined = rs->NameReads(h->names);
    HeldSet* hp = h.get();
    held.emplace(rs.get(), std::move(h));
    sets.Add(hp, &hp->names);
    if (hp->names.all) return hp;
    for (const auto& j : joined) {
      HeldSet* child = Hold(j);
      child->parents.insert(hp);
      hp->joined.push_back(child);
    }
    return hp;
  }

  void ReleaseUnheld(HeldSet* h) {
    if (!h->watchers.empty() || !h->parents.empty()) return;
    sets.Remove(h, &h->names);
    std::vector<HeldSet*> children = h->joined;
    held.erase(h->set.get());  // h is gone from here on
    for (HeldSet* c : children) {
      c->parents.erase(h);
      ReleaseUnheld(c);
    }
  }

  void ReleaseShared(Id w, const ChangeInterest* old_in, const ChangeInterest* new_in) {
    if (IsAll(old_in)) return;
    std::unordered_set<const ReadSet*> keep;
    if (!IsAll(new_in)) {
      for (const auto& s : new_in->shared) keep.insert(s.get());
    }
    for (const auto& s : old_in->shared) {
      if (keep.contains(s.get())) continue;
      auto it = held.find(s.get());
      if (it == held.end()) continue;
      HeldSet* h = it->second.get();
      h->watchers.erase(w);
      ReleaseUnheld(h);
    }
  }

  // Visits S (minus skip) and every parent reached from it, adding their watchers to out.
  static void ReachWatchers(std::unordered_set<HeldSet*>& s, std::unordered_set<Id>& out,
                            const std::unordered_set<HeldSet*>* skip) {
    std::vector<HeldSet*> stack;
    for (HeldSet* h : s) {
      if (!skip || !skip->contains(h)) stack.push_back(h);
    }
    while (!stack.empty()) {
      HeldSet* h = stack.back();
      stack.pop_back();
      out.insert(h->watchers.begin(), h->watchers.end());
      for (HeldSet* p : h->parents) {
        if (s.contains(p) || (skip && skip->contains(p))) continue;
        s.insert(p);
        stack.push_back(p);
      }
    }
  }
};

ChangeIndexCore::ChangeIndexCore() : impl_(std::make_unique<Impl>()) {}
ChangeIndexCore::~ChangeIndexCore() = default;

void ChangeIndexCore::Add(Id w, ChangeInterestPtr interest) {
  auto& im = *impl_;
  auto it = im.interests.find(w);
  const bool had = it != im.interests.end();
  ChangeInterestPtr old = had ? it->second : nullptr;
  im.interests[w] = interest;
  if (had) {
    im.watchers.Replace(w, old.get(), interest.get());
  } else {
    im.watchers.Add(w, interest.get());
  }
  if (!IsAll(interest.get())) {
    for (const auto& s : interest->shared) im.Hold(s)->watchers.insert(w);
  }
  if (had) im.ReleaseShared(w, old.get(), interest.get());
}

void ChangeIndexCore::Remove(Id w) {
  auto& im = *impl_;
  auto it = im.interests.find(w);
  if (it == im.interests.end()) return;
  ChangeInterestPtr in = std::move(it->second);
  im.interests.erase(it);
  im.watchers.Remove(w, in.get());
  im.ReleaseShared(w, in.get(), nullptr);
}

ChangeIndexCore::Found ChangeIndexCore::Candidates(const ChangeSet& cs) const {
  const auto& im = *impl_;
  Found out;
  if (cs.unknown) {
    out.others.reserve(im.interests.size());
    for (const auto& [w, in] : im.interests) out.others.push_back(w);
    return out;
  }
  std::unordered_set<Id> direct, others;
  im.watchers.CollectKeys(cs, direct);
  im.watchers.CollectOthers(cs, others);
  if (!im.held.empty()) {
    std::unordered_set<HeldSet*> by_key, by_other;
    im.sets.CollectKeys(cs, by_key);
    im.sets.CollectOthers(cs, by_other);
    Impl::ReachWatchers(by_key, direct, nullptr);
    Impl::ReachWatchers(by_other, others, &by_key);
  }
  out.direct.assign(direct.begin(), direct.end());
  for (Id w : others) {
    if (!direct.contains(w)) out.others.push_back(w);
  }
  return out;
}

size_t ChangeIndexCore::Len() const { return impl_->interests.size(); }
size_t ChangeIndexCore::HeldSets() const { return impl_->held.size(); }

}  // namespace db::world
