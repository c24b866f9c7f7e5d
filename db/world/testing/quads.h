// Makers of quads and change sets for the world's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/world/change.h"

namespace db::world::testing {

// The quad of the given texts.
inline GraphQuad Q(std::string s, std::string p, std::string o, std::string l = "") {
  GraphQuad q;
  q.subject = std::move(s);
  q.predicate = std::move(p);
  q.obj = std::move(o);
  q.label = std::move(l);
  return q;
}

// A known change set of the given object keys and quads.
inline ChangeSetPtr KnownChange(std::vector<std::string> keys, std::vector<GraphQuad> quads = {}) {
  auto cs = std::make_shared<ChangeSet>();
  cs->keys = std::move(keys);
  cs->quads = std::move(quads);
  return cs;
}

}  // namespace db::world::testing
