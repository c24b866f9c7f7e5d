// Typed object lookups, generic over the body block type T (a block with UnmarshalVT and a
// default constructor): an object's root block decoded as T, alone or for many keys at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/block/cursor.h"
#include "db/block/unmarshal.h"
#include "db/world/access.h"
#include "db/world/batch.h"

namespace db::world {

// Hands the block references of a record decoded from body to the body's keep callback, under a
// context with ctx's values that is not cancelled with it. A record whose references cannot be
// listed is left alone.
void KeepDecoded(const Context& ctx, const ObjectBody& body, const ::db::block::Object& record);

template <class T>
struct ObjectBodyResult {
  std::string object_key;
  std::shared_ptr<T> body;  // absent for a missing object; empty for an object without bytes
  bool exists = false;
};

template <class T>
struct LookedUpObject {
  std::shared_ptr<T> body;
  ObjectStatePtr state;  // the caller releases it
};

// The object's root block decoded as T; "object not found" for a missing key. On success the
// caller releases the returned state.
template <class T>
Result<LookedUpObject<T>> LookupObject(const Context& ctx, WorldState& ws, std::string_view key) {
  auto os = MustGetObject(ctx, ws, key);
  if (!os) return base::errors::Fail(os.error());
  LookedUpObject<T> out;
  auto got = AccessObjectState(ctx, os->get(), false, [&](::db::block::Cursor& c) -> Error {
    auto rec = ::db::block::UnmarshalBlock<T>(ctx, c);
    if (!rec) return rec.error();
    out.body = std::move(*rec);
    return nullptr;
  });
  if (got.err) {
    ReleaseObjectState(os->get());
    return base::errors::Fail(got.err);
  }
  out.state = std::move(*os);
  return out;
}

// One result per key, in order, decoded from the bodies read in one batch.
template <class T>
Result<std::vector<ObjectBodyResult<T>>> LookupObjectBodies(const Context& ctx, WorldState& ws,
                                                            const std::vector<std::string>& keys) {
  auto bodies = GetObjectBodiesBatch(ctx, ws, keys);
  if (!bodies) return base::errors::Fail(bodies.error());
  std::vector<ObjectBodyResult<T>> out;
  out.reserve(bodies->size());
  for (const auto& b : *bodies) {
    ObjectBodyResult<T> r{b.object_key, nullptr, b.exists};
    if (b.exists) {
      r.body = std::make_shared<T>();
      if (b.body) {
        if (Error e = r.body->UnmarshalVT(*b.body)) return base::errors::Fail(e);
        KeepDecoded(ctx, b, *r.body);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The object's body as T through the batch path; when that fails, through LookupObject.
template <class T>
Result<std::shared_ptr<T>> LookupObjectBody(const Context& ctx, WorldState& ws,
                                            std::string_view key) {
  auto got = LookupObjectBodies<T>(ctx, ws, {std::string(key)});
  if (!got) {
    auto one = LookupObject<T>(ctx, ws, key);
    if (!one) return base::errors::Fail(one.error());
    ReleaseObjectState(one->state.get());
    return std::move(one->body);
  }
  auto& r = got->front();
  if (!r.exists) return base::errors::Fail(ErrObjectNotFound());
  return std::move(r.body);
}

}  // namespace db::world
