#include "db/world/parent/parent.h"

#include "db/world/graph.h"

namespace db::world::parent {

namespace errors = base::errors;

namespace {

GraphQuad ParentFilter(std::string_view key) {
  GraphQuad f;
  f.subject = KeyToGraphValue(key);
  f.predicate = std::string(kParentPredicate);
  return f;
}

}  // namespace

Result<std::string> GetObjectParent(const Context& ctx, WorldState& ws, std::string_view key) {
  if (key.empty()) return errors::Fail(ErrEmptyObjectKey());
  auto found = ws.LookupGraphQuads(ctx, ParentFilter(key), 1);
  if (!found) return errors::Fail(found.error());
  if (found->empty()) return std::string();
  return GraphValueToKey(found->front().obj);
}

Error SetObjectParent(const Context& ctx, WorldState& ws, std::string_view child,
                      std::string_view parent_key, bool replace) {
  if (child.empty()) return ErrEmptyObjectKey();
  GraphQuad want = ParentFilter(child);
  want.obj = KeyToGraphValue(parent_key);
  bool have = false;
  if (replace) {
    auto found = ws.LookupGraphQuads(ctx, ParentFilter(child), 1000000);
    if (!found) return found.error();
    for (const auto& q : *found) {
      if (!parent_key.empty() && q.obj == want.obj) {
        have = true;
        continue;
      }
      if (Error err = ws.DeleteGraphQuad(ctx, q)) return err;
    }
  }
  if (have || parent_key.empty()) return nullptr;
  return ws.SetGraphQuad(ctx, want);
}

}  // namespace db::world::parent
