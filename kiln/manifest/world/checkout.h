// Opening a manifest wherever its blocks lie, and copying its trees to host folders.
//
//   auto m = CheckoutManifest(ctx, le, access, &ref, "/srv/app/dist", "",
//                             db::unixfs::sync::DeleteMode::kBefore, nullptr, nullptr);
#pragma once

#include <optional>
#include <string>

#include "db/unixfs/sync/sync.h"
#include "kiln/manifest/access.h"
#include "kiln/manifest/world/store.h"

namespace kiln::manifest::world {

// A reference naming a bucket is followed from the world's storage root (into that bucket when
// the root's is another); one naming none is opened where the access function puts it. The
// access function's error carries the callback's.
Error AccessManifest(const Context& ctx, const base::log::Logger& le,
                     const db::world::AccessFunc& access, const ObjectRef* ref,
                     const AccessManifestFn& fn);

struct CheckedOutManifest {
  std::optional<Manifest> manifest;  // absent when the manifest was not read
  Error err;
};

// Mirrors the dist tree into dist_dir and the assets tree into assets_dir (an empty path copies
// nothing) with the delete mode and each folder's filter. A failed copy may leave a partly
// written folder behind.
CheckedOutManifest CheckoutManifest(const Context& ctx, const base::log::Logger& le,
                                    const db::world::AccessFunc& access, const ObjectRef* ref,
                                    const std::string& dist_dir, const std::string& assets_dir,
                                    db::unixfs::sync::DeleteMode mode,
                                    const db::unixfs::sync::FilterCb& dist_filter,
                                    const db::unixfs::sync::FilterCb& assets_filter);

}  // namespace kiln::manifest::world
