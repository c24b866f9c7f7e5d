#include "db/world/change.h"

#include <algorithm>
#include <functional>

namespace db::world {

ChangeSetPtr NewUnknownChangeSet() {
  auto cs = std::make_shared<ChangeSet>();
  cs->unknown = true;
  return cs;
}

bool Accepts(const ChangeFilter& filter, const ChangeSetPtr& cs) {
  if (!filter || !cs || cs->unknown) return true;
  return filter(cs);
}

size_t QuadTermHash::operator()(const QuadTerm& t) const noexcept {
  return std::hash<std::string>{}(t.value) * 31 + static_cast<size_t>(t.field);
}

std::array<QuadTerm, 4> QuadTerms(const GraphQuad& q) {
  return {QuadTerm{QuadField::kSubject, q.subject}, QuadTerm{QuadField::kPredicate, q.predicate},
          QuadTerm{QuadField::kObject, q.obj}, QuadTerm{QuadField::kLabel, q.label}};
}

ChangeInterest NewChangeInterest(ChangeFilter filter) {
  ChangeInterest in;
  in.filter = std::move(filter);
  in.all = true;
  return in;
}

bool Accepts(const ChangeInterest* interest, const ChangeSetPtr& cs) {
  if (!interest) return true;
  return Accepts(interest->filter, cs);
}

ChangeSetPtr MergeChangeSets(const ChangeSetPtr& first, const ChangeSetPtr& second, int64_t limit) {
  if (!first) return second;
  if (first->unknown || (second && second->unknown)) return NewUnknownChangeSet();
  auto out = std::make_shared<ChangeSet>();
  out->keys = first->keys;
  out->quads = first->quads;
  if (second) {
    out->keys.insert(out->keys.end(), second->keys.begin(), second->keys.end());
    out->quads.insert(out->quads.end(), second->quads.begin(), second->quads.end());
  }
  std::sort(out->keys.begin(), out->keys.end());
  out->keys.erase(std::unique(out->keys.begin(), out->keys.end()), out->keys.end());
  if (static_cast<int64_t>(out->keys.size() + out->quads.size()) > limit) {
    return NewUnknownChangeSet();
  }
  return out;
}

}  // namespace db::world
