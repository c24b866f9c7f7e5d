// Opening a stored manifest with both of its file systems for the length of one callback.
//
//   Error err = AccessManifest(ctx, le, lookup_cursor,
//       [&](const Context& ctx, db::bucket::lookup::Cursor& bls, db::block::Cursor& root,
//           const Manifest* m, const db::unixfs::FSHandlePtr& dist,
//           const db::unixfs::FSHandlePtr& assets) -> Error { ... });
#pragma once

#include <functional>

#include "db/bucket/lookup/cursor.h"
#include "db/unixfs/handle.h"
#include "kiln/manifest/manifest.h"

namespace kiln::manifest {

using Context = base::context::Context;

// The cursors and handles are valid only while the callback runs; the manifest is none when the
// block held nothing (its fields then read as empty).
using AccessManifestFn = std::function<Error(
    const Context& ctx, db::bucket::lookup::Cursor& bls, db::block::Cursor& root,
    const Manifest* m, const db::unixfs::FSHandlePtr& dist, const db::unixfs::FSHandlePtr& assets)>;

// Decodes the manifest at the cursor's object root, opens its dist and assets trees read from the
// same bucket with the same transform configuration, runs fn and releases everything it opened.
// Nothing is written. The callback's error is returned unchanged.
Error AccessManifest(const Context& ctx, const base::log::Logger& le,
                     db::bucket::lookup::Cursor& bls, const AccessManifestFn& fn);

}  // namespace kiln::manifest
