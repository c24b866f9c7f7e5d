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

Result<quadstore::QuadIndex> FindCompleteIndex(const quadstore::QuadStore& store,
                                               const std::vector<QuadDir>& dirs) {
  for (const auto& idx : store.Layout()) {
    if (idx.state == quadstore::IndexState::kComplete && idx.dirs == dirs) return idx;
  }
  std::string names;
  for (QuadDir d : dirs) {
    if (!names.empty()) names.push_back(' ');
    names.append(QuadDirName(d));
  }
  return errors::Fail(errors::Errorf("graph has no complete [{}] index", names));
}

Result<ListedObjects> ListObjectsWithTypeOnGraph(const Context& ctx, quadstore::QuadStore& store,
                                                 std::string_view type_id,
                                                 std::string_view start_after, uint32_t limit) {
  if (type_id.empty()) return errors::Fail(ErrEmptyTypeID());
  if (limit == 0) return errors::Fail(errors::New("limit must be non-zero"));
  ListedObjects out;
  auto type_node = store.ValueOf(ctx, GraphValue::IRI(TypeNodeKey(type_id)));
  if (!type_node) return errors::Fail(type_node.error());
  if (!*type_node) return out;
  auto pred = store.ValueOf(ctx, ParseGraphValue(kTypePredicate));
  if (!pred) return errors::Fail(pred.error());
  if (!*pred) return out;
  uint64_t after = 0;
  if (!start_after.empty()) {
    auto n = store.ValueOf(ctx, GraphValue::IRI(std::string(start_after)));
    if (!n) return errors::Fail(n.error());
    if (!*n) return errors::Fail(errors::New("start_after has no graph node"));
    after = n->key;
  }
  auto idx = FindCompleteIndex(store, {QuadDir::kObject, QuadDir::kPredicate, QuadDir::kSubject});
  if (!idx) return errors::Fail(idx.error());
  const size_t page = std::min<uint32_t>(limit, 1000);
  const uint64_t prefix[] = {type_node->key, pred->key};
  Error e = store.ScanIndex(
      ctx, *idx, prefix, after,
      [&](uint64_t subject, const std::function<Result<bool>()>& live) -> Error {
        auto alive = live();
        if (!alive) return alive.error();
        if (!*alive) return nullptr;
        if (out.keys.size() >= page) {
          out.more = true;
          return ErrEndOfStream();
        }
        auto v = store.NameOf(ctx, NodeRef{subject});
        if (!v) return v.error();
        if (!*v || (*v)->kind != GraphValueKind::kIRI) {
          return errors::New("type subject is not an object key");
        }
        out.keys.push_back((*v)->value);
        return nullptr;
      });
  if (e) return errors::Fail(e);
  return out;
}

}  // namespace db::world::types
