#include "db/world/types/types.h"

#include "db/world/access.h"
#include "db/world/graph.h"

namespace db::world::types {

namespace errors = base::errors;

const Error& ErrEmptyTypeID() {
  static const Error e = errors::New("type ID empty");
  return e;
}

std::string TypeNodeKey(std::string_view type_id) {
  if (type_id.empty()) return {};
  return std::string(kTypesPrefix) + std::string(type_id);
}

namespace {

GraphQuad TypeFilter(std::string_view key) {
  GraphQuad f;
  f.subject = KeyToGraphValue(key);
  f.predicate = std::string(kTypePredicate);
  return f;
}

}  // namespace

Error EnsureTypeExists(const Context& ctx, WorldState& ws, std::string_view type_id) {
  const std::string node = TypeNodeKey(type_id);
  auto has = ws.HasObject(ctx, node);
  if (!has) return has.error();
  if (*has) return nullptr;
  auto os = ws.CreateObject(ctx, node, nullptr);
  if (!os) return os.error();
  ReleaseObjectState(os->get());
  return nullptr;
}

Error SetObjectType(const Context& ctx, WorldState& ws, std::string_view key,
                    std::string_view type_id) {
  if (key.empty() || type_id.empty()) return ErrEmptyObjectKey();
  if (Error err = EnsureTypeExists(ctx, ws, type_id)) return err;
  GraphQuad want = TypeFilter(key);
  want.obj = KeyToGraphValue(TypeNodeKey(type_id));
  auto found = ws.LookupGraphQuads(ctx, TypeFilter(key), 1000000);
  if (!found) return found.error();
  bool have = false;
  for (const auto& q : *found) {
    if (q.obj == want.obj) {
      have = true;
      continue;
    }
    if (Error err = ws.DeleteGraphQuad(ctx, q)) return err;
  }
  if (have) return nullptr;
  return ws.SetGraphQuad(ctx, want);
}

Result<std::string> GetObjectType(const Context& ctx, WorldState& ws, std::string_view key) {
  if (key.empty()) return errors::Fail(ErrEmptyObjectKey());
  auto found = ws.LookupGraphQuads(ctx, TypeFilter(key), 1000000);
  if (!found) return errors::Fail(found.error());
  for (const auto& q : *found) {
    auto k = GraphValueToKey(q.obj);
    if (!k) return errors::Fail(k.error());
    if (k->starts_with(kTypesPrefix)) return k->substr(kTypesPrefix.size());
  }
  return std::string();
}

Error CheckObjectType(const Context& ctx, WorldState& ws, std::string_view key,
                      std::string_view expected) {
  auto got = GetObjectType(ctx, ws, key);
  if (!got) return got.error();
  if (*got == expected) return nullptr;
  if (!got->empty()) {
    return errors::Errorf("object {}: expected type {} but got \"{}\"", key, expected, *got);
  }
  return errors::Errorf("object {}: expected object to exist w/ a valid type", key);
}

Error IterateObjectsWithType(const Context& ctx, WorldState& lister, std::string_view type_id,
                             const TypedKeyFn& fn) {
  if (type_id.empty()) return ErrEmptyTypeID();
  if (!fn) return nullptr;
  std::string after;
  for (;;) {
    auto page = lister.ListObjectsWithType(ctx, type_id, after, 1000);
    if (!page) return page.error();
    for (const auto& k : page->keys) {
      auto go = fn(k);
      if (!go) return go.error();
      if (!*go) return nullptr;
    }
    // A lister that reports more with an empty page could not move on: it ends here.
    if (!page->more || page->keys.empty()) return nullptr;
    after = page->keys.back();
  }
}

Result<std::vector<std::string>> ListObjectsWithType(const Context& ctx, WorldState& lister,
                                                     std::string_view type_id) {
  std::vector<std::string> out;
  Error err =
      IterateObjectsWithType(ctx, lister, type_id, [&](const std::string& k) -> Result<bool> {
        out.push_back(k);
        return true;
      });
  if (err) return errors::Fail(err);
  return out;
}

}  // namespace db::world::types
