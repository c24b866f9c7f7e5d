#include "kiln/manifest/world/checkout.h"

#include "db/bucket/lookup/cursor.h"

namespace kiln::manifest::world {

Error AccessManifest(const Context& ctx, const base::log::Logger& le,
                     const db::world::AccessFunc& access, const ObjectRef* ref,
                     const AccessManifestFn& fn) {
  if (!ref || ref->bucket_id.empty()) {
    return access(ctx, ref, [&](db::world::StorageCursor& cur) -> Error {
      return manifest::AccessManifest(ctx, le, cur, fn);
    });
  }
  return access(ctx, nullptr, [&](db::world::StorageCursor& cur) -> Error {
    db::bucket::BucketOpArgs args = cur.GetOpArgs();
    auto bucket_le = le.WithField("bucket-id", ref->bucket_id);
    Result<db::bucket::lookup::Cursor> followed = [&] {
      if (args.bucket_id == ref->bucket_id) {
        bucket_le.Debug("following manifest ref in current bucket");
        auto got = cur.FollowRef(ctx, ref);
        if (got) bucket_le.Debug("accessing followed manifest in current bucket");
        return got;
      }
      std::string root_bucket = args.bucket_id;
      args.bucket_id = ref->bucket_id;
      args.volume_id.clear();
      bucket_le.WithField("root-bucket-id", root_bucket)
          .Debug("following manifest ref in external bucket");
      auto got = cur.FollowRefWithOpArgs(ctx, ref, &args);
      if (got) bucket_le.Debug("accessing followed manifest in external bucket");
      return got;
    }();
    if (!followed) return followed.error();
    Error err = manifest::AccessManifest(ctx, le, *followed, fn);
    followed->Release();
    return err;
  });
}

CheckedOutManifest CheckoutManifest(const Context& ctx, const base::log::Logger& le,
                                    const db::world::AccessFunc& access, const ObjectRef* ref,
                                    const std::string& dist_dir, const std::string& assets_dir,
                                    db::unixfs::sync::DeleteMode mode,
                                    const db::unixfs::sync::FilterCb& dist_filter,
                                    const db::unixfs::sync::FilterCb& assets_filter) {
  CheckedOutManifest out;
  out.err = AccessManifest(
      ctx, le, access, ref,
      [&](const Context& c, db::bucket::lookup::Cursor&, db::block::Cursor&, const Manifest* m,
          const db::unixfs::FSHandlePtr& dist, const db::unixfs::FSHandlePtr& assets) -> Error {
        if (m) out.manifest = *m;
        if (!dist_dir.empty()) {
          if (Error err = db::unixfs::sync::Sync(c, dist_dir, dist, mode, dist_filter)) return err;
        }
        if (!assets_dir.empty()) {
          if (Error err = db::unixfs::sync::Sync(c, assets_dir, assets, mode, assets_filter)) {
            return err;
          }
        }
        return nullptr;
      });
  return out;
}

}  // namespace kiln::manifest::world
