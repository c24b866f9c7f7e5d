#include "kiln/manifest/access.h"

#include "db/block/unmarshal.h"
#include "db/unixfs/block/fs/fs.h"

namespace kiln::manifest {

namespace {

// One tree of the manifest: the cursor clone (owned by the file system), the file system and
// the handle, released in the reverse order of opening.
struct OpenedManifestTree {
  db::unixfs::block::fs::FSPtr fs;
  db::unixfs::FSHandlePtr handle;

  OpenedManifestTree() = default;
  OpenedManifestTree(const OpenedManifestTree&) = delete;
  OpenedManifestTree& operator=(const OpenedManifestTree&) = delete;
  ~OpenedManifestTree() {
    if (handle) handle->Release();
    if (fs) fs->Release();
  }

  Error Open(const Context& ctx, const db::bucket::lookup::Cursor& bls,
             const db::block::BlockRef* root) {
    db::bucket::lookup::Cursor clone = bls.Clone();
    clone.SetRootRef(root);
    auto writer = std::make_shared<db::unixfs::block::fs::Writer>();
    fs = db::unixfs::block::fs::NewFS(ctx, db::unixfs::block::NodeType_DIRECTORY,
                                      std::move(clone), writer);
    writer->SetFS(fs);
    handle = db::unixfs::NewFSHandle(fs);
    return nullptr;
  }
};

}  // namespace

Error AccessManifest(const Context& ctx, const base::log::Logger& le,
                     db::bucket::lookup::Cursor& bls, const AccessManifestFn& fn) {
  // The transaction is only read from and never committed.
  auto [tx, root] = bls.BuildTransactionWithStore(nullptr, nullptr);
  le.Debug("unmarshalling manifest");
  auto blk = db::block::UnmarshalBlock<ManifestBlock>(ctx, root);
  if (!blk) return blk.error();
  const Manifest* m = *blk ? &(*blk)->rec : nullptr;
  const db::block::BlockRef* dist_ref = m ? m->dist_fs_ref.get() : nullptr;
  const db::block::BlockRef* assets_ref = m ? m->assets_fs_ref.get() : nullptr;
  le.WithField("assets-fs-ref", db::block::MarshalLog(assets_ref))
      .WithField("dist-fs-ref", db::block::MarshalLog(dist_ref))
      .WithField("entrypoint", m ? m->entrypoint : std::string())
      .Debug("manifest unmarshalled");

  // Declared in opening order so that leaving releases the assets tree first.
  OpenedManifestTree dist;
  OpenedManifestTree assets;
  le.Debug("building manifest dist filesystem handle");
  if (Error err = dist.Open(ctx, bls, dist_ref)) return err;
  le.Debug("building manifest assets filesystem handle");
  if (Error err = assets.Open(ctx, bls, assets_ref)) return err;
  le.Debug("calling manifest access callback");
  return fn(ctx, bls, root, m, dist.handle, assets.handle);
}

}  // namespace kiln::manifest
