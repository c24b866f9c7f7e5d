// Manifests as objects of a world graph: a manifest store object links what it holds with quads
// of the predicate "kiln/manifest" (labelled with the manifest id), and the held objects are
// manifests (root: the manifest's own object ref), signed manifest references (root: a
// ManifestRef block in the world's storage) and bundles.
//
//   CreateManifestStore(ctx, ws, "plugin-host/abc");
//   SetManifest(ctx, ws, NewManifestArtifactKey(&ref), ref);    // only when it would change
//
// The writing functions run inside the caller's world operation or transaction; nothing here
// bumps revisions or writes links (the store operation does, ops.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "db/block/quad/quad.pb.h"
#include "db/bucket/objectref.pb.h"
#include "db/world/access.h"
#include "db/world/world.h"
#include "kiln/manifest/manifest.h"

namespace db::block {
class Cursor;
}  // namespace db::block
namespace db::bucket::lookup {
class Cursor;
}  // namespace db::bucket::lookup

namespace kiln::manifest::world {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;
using db::bucket::ObjectRef;
using db::world::WorldState;

inline constexpr std::string_view kManifestStoreTypeID = "kiln/manifest-store";
inline constexpr std::string_view kManifestRefTypeID = "kiln/manifest-ref";
// The predicate of a link from a holder to what it holds.
inline constexpr std::string_view kManifestPredicate = "kiln/manifest";

// "<" + text + ">", or empty for the empty text.
std::string ManifestIRI(std::string_view text);

// The link from subject to object labelled with the manifest id (no label for an empty id).
db::block::quad::Quad NewManifestQuad(std::string_view subject_key, std::string_view object_key,
                                      std::string_view manifest_id);

// Creates an untyped-root object of type "kiln/manifest-store"; false when any object is there.
Result<bool> CreateManifestStore(const Context& ctx, WorldState& ws, std::string_view key);
// The same in its own transactions: a read to see whether it exists, then a write committed only
// when the store was created.
Result<bool> CreateManifestStoreInEngine(const Context& ctx, db::world::Engine& eng,
                                         std::string_view key);

// Points the object at the manifest's object ref, typed "kiln/manifest", unless it already holds
// that build (see ManifestObjectReplaces). Whether it changed.
Result<bool> SetManifest(const Context& ctx, WorldState& ws, std::string_view key,
                         const ObjectRef* ref);
// Writes the reference as the object's root block, typed "kiln/manifest-ref", unless exactly that
// record is stored. A manifest object ref in the world's own bucket is stored without bucket id.
Result<bool> SetManifestRef(const Context& ctx, WorldState& ws, std::string_view key,
                            const ManifestRef& ref);

template <class T>
struct Looked {
  T rec;
  ObjectRef ref;  // the object's root ref that was read
};

// The decoded root block of the object; "object not found" for a missing key. The type is not
// examined and the record is not validated.
Result<Looked<Manifest>> LookupManifest(const Context& ctx, WorldState& ws, std::string_view key);
// As stored, with the world's bucket id put back where it was left out.
Result<Looked<ManifestRef>> LookupManifestRef(const Context& ctx, WorldState& ws,
                                              std::string_view key);
Result<Looked<ManifestBundle>> LookupManifestBundle(const Context& ctx, WorldState& ws,
                                                    std::string_view key);
// The reference as it lies, without bucket id rewriting.
Result<Looked<ManifestRef>> ReadManifestRefObject(const Context& ctx, WorldState& ws,
                                                  std::string_view key);

// Whether exactly ref (rewritten as it would be stored) is stored at key as a reference.
Result<bool> CheckManifestRefStored(const Context& ctx, WorldState& ws, std::string_view key,
                                    const ManifestRef& ref);
// Whether an existing object at key gives way to new_ref: anything but a manifest does; a
// manifest does when it holds another build, or the same build outside the world's bucket while
// new_ref lies inside it.
Result<bool> ManifestObjectReplaces(const Context& ctx, WorldState& ws, std::string_view key,
                                    db::world::ObjectState& os, const ObjectRef* new_ref);

// The bucket id of the world's storage cursor; empty when it carries no operation arguments.
Result<std::string> LookupWorldBucketID(const Context& ctx, WorldState& ws);
// A copy of ref whose manifest object ref (when it has a root block) names to instead of from.
ManifestRef ReplaceManifestBucketID(const ManifestRef& ref, std::string_view from,
                                    std::string_view to);
bool InWorldBucket(const ObjectRef* ref, std::string_view world_bucket);

// The ref carries a digest: a non-empty digest under a set (non-zero) hash type.
bool BlockRefHashed(const db::block::BlockRef* ref);

// Both absent; or both root blocks hashed and equal; else the two refs equal field by field.
bool ManifestObjectRefsSameExecutable(const ObjectRef* a, const ObjectRef* b);

// A copy that carries its transform configuration inline and no configuration reference. A
// reference to a configuration block needs access (the world's AccessWorldState) to read it:
// "manifest object ref transform config requires world access" without.
Result<std::optional<ObjectRef>> CanonicalizeManifestObjectRef(const Context& ctx,
                                                               const db::world::AccessFunc* access,
                                                               const ObjectRef* ref);

}  // namespace kiln::manifest::world
