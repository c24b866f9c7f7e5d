#include "kiln/manifest/world/checkout.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "db/block/memstore.h"
#include "db/unixfs/block/fs/fs.h"
#include "db/unixfs/block/tree_testing.h"
#include "db/unixfs/handle.h"

namespace kiln::manifest::world {
namespace {

namespace sfs = std::filesystem;
using db::unixfs::FSHandlePtr;

db::unixfs::Time CheckoutAt(int64_t s) {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(s));
}

// A host folder for one test, removed afterwards.
struct CheckoutHostDir {
  sfs::path base;
  CheckoutHostDir() {
    std::string tmpl = (sfs::temp_directory_path() / "ost-manifest-checkout-XXXXXX").string();
    base = ::mkdtemp(tmpl.data());
  }
  ~CheckoutHostDir() {
    std::error_code ec;
    sfs::remove_all(base, ec);
  }
  std::map<std::string, std::string> Tree(const std::string& sub) const {
    std::map<std::string, std::string> out;
    sfs::path dir = base / sub;
    if (!sfs::exists(dir)) return out;
    for (auto& e : sfs::recursive_directory_iterator(dir)) {
      std::string rel = e.path().lexically_relative(dir).string();
      if (e.is_directory()) {
        out[rel] = "/";
      } else {
        std::ifstream in(e.path(), std::ios::binary);
        out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return out;
  }
};

// Trees and a manifest block in one memory store, opened by an access function of the test's.
struct ManifestFixture {
  Context ctx;
  std::shared_ptr<db::block::MemStore> store = std::make_shared<db::block::MemStore>();
  int accesses = 0;
  std::vector<bool> access_had_ref;

  db::world::AccessFunc Access() {
    return [this](const Context&, const ObjectRef* ref, const db::world::AccessFn& fn) -> Error {
      ++accesses;
      access_had_ref.push_back(ref != nullptr);
      db::world::StorageCursor cur;
      cur.SetTransactionStore(store);
      if (ref && ref->root_ref) cur.SetRootRef(ref->root_ref.get());
      Error err = fn(cur);
      cur.Release();
      return err;
    };
  }

  // Writes the files (path → content) as a new tree; the reference of its root.
  db::block::BlockRef Tree(const std::map<std::string, std::string>& files) {
    // An empty root directory first: the file system edits an existing tree.
    auto [tx, at] = db::block::NewTransaction(store, nullptr, nullptr, nullptr);
    at.SetBlock(db::unixfs::block::NewFSNode(db::unixfs::block::NodeType_DIRECTORY, 0755,
                                             db::unixfs::block::testing::Ts(1)),
                true);
    auto empty = tx->Write(ctx, false);
    EXPECT_FALSE(empty.err) << empty.err.Message();
    db::bucket::lookup::Cursor bls;
    bls.SetTransactionStore(store);
    bls.SetRootRef(empty.ref.get());
    auto writer = std::make_shared<db::unixfs::block::fs::Writer>();
    auto bfs = db::unixfs::block::fs::NewFS(ctx, db::unixfs::block::NodeType_DIRECTORY,
                                            std::move(bls), writer);
    writer->SetFS(bfs);
    FSHandlePtr root = db::unixfs::NewFSHandle(bfs);
    for (const auto& [path, content] : files) {
      auto slash = path.rfind('/');
      FSHandlePtr dir = root;
      std::string name = path;
      if (slash != std::string::npos) {
        dir = root->MkdirAllPathLookup(ctx, path.substr(0, slash), 0755, CheckoutAt(1)).value();
        name = path.substr(slash + 1);
      }
      EXPECT_FALSE(dir->Mknod(ctx, false, {name}, db::unixfs::NodeTypeFlags(false, true, false),
                              0644, CheckoutAt(1)));
      auto h = dir->Lookup(ctx, name).value();
      std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(content.data()),
                                    content.size());
      EXPECT_FALSE(h->WriteAt(ctx, 0, data, CheckoutAt(1)));
      EXPECT_FALSE(h->Sync(ctx));
      h->Release();
      if (dir != root) dir->Release();
    }
    db::block::BlockRef ref = *bfs->GetBucketCursor().GetRef().root_ref;
    root->Release();
    bfs->Release();
    return ref;
  }

  ObjectRef Put(const Manifest& m) {
    auto put = store->PutBlock(ctx, m.MarshalVT(), nullptr);
    EXPECT_TRUE(put);
    ObjectRef ref;
    ref.root_ref = put->ref;
    return ref;
  }

  ObjectRef Standard() {
    Manifest m;
    m.meta.emplace().manifest_id = "tool";
    m.entrypoint = "bin/tool";
    m.dist_fs_ref = Tree({{"bin/tool", "run me"}, {"lib.txt", "library"}});
    m.assets_fs_ref = Tree({{"logo.svg", "<svg/>"}});
    return Put(m);
  }
};

std::vector<std::string> ListHandle(const Context& ctx, const FSHandlePtr& h) {
  std::vector<std::string> out;
  Error err = h->ReaddirAll(ctx, 0, [&](const db::unixfs::FSCursorDirent& d) {
    out.push_back(d.GetName() + (d.GetIsDirectory() ? "/" : ""));
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(ManifestAccess, OpensBothTreesForTheCallbackOnly) {
  ManifestFixture fx;
  ObjectRef ref = fx.Standard();
  FSHandlePtr kept_dist, kept_assets;
  Error err = AccessManifest(
      fx.ctx, base::log::Logger(), fx.Access(), &ref,
      [&](const Context& ctx, db::bucket::lookup::Cursor&, db::block::Cursor&, const Manifest* m,
          const FSHandlePtr& dist, const FSHandlePtr& assets) -> Error {
        EXPECT_TRUE(m && m->entrypoint == "bin/tool");
        EXPECT_EQ(ListHandle(ctx, dist), (std::vector<std::string>{"bin/", "lib.txt"}));
        EXPECT_EQ(ListHandle(ctx, assets), (std::vector<std::string>{"logo.svg"}));
        kept_dist = dist;
        kept_assets = assets;
        return nullptr;
      });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(fx.access_had_ref, (std::vector<bool>{true}));
  ASSERT_TRUE(kept_dist && kept_assets);
  EXPECT_TRUE(kept_dist->CheckReleased());
  EXPECT_TRUE(kept_assets->CheckReleased());

  // The callback's error comes back unchanged, and the handles are released on that way too.
  const Error refused = base::errors::New("refused by callback");
  kept_dist.reset();
  err = AccessManifest(fx.ctx, base::log::Logger(), fx.Access(), &ref,
                       [&](const Context&, db::bucket::lookup::Cursor&, db::block::Cursor&,
                           const Manifest*, const FSHandlePtr& dist, const FSHandlePtr&) {
                         kept_dist = dist;
                         return refused;
                       });
  EXPECT_EQ(err, refused);
  EXPECT_TRUE(kept_dist->CheckReleased());
}

TEST(ManifestAccess, EmptyRootMissingBlockAndOtherBucket) {
  ManifestFixture fx;
  // No root block: the callback runs with no manifest and two empty trees.
  bool called = false;
  ObjectRef empty;
  Error err = AccessManifest(
      fx.ctx, base::log::Logger(), fx.Access(), &empty,
      [&](const Context&, db::bucket::lookup::Cursor&, db::block::Cursor&, const Manifest* m,
          const FSHandlePtr& dist, const FSHandlePtr& assets) -> Error {
        called = true;
        // Nothing stored: the manifest reads as empty and both handles exist.
        EXPECT_TRUE(!m || m->entrypoint.empty());
        EXPECT_TRUE(dist && assets);
        return nullptr;
      });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(called);

  auto never = [&](const Context&, db::bucket::lookup::Cursor&, db::block::Cursor&,
                   const Manifest*, const FSHandlePtr&, const FSHandlePtr&) -> Error {
    ADD_FAILURE() << "callback ran";
    return nullptr;
  };
  // A root block the store does not hold fails before anything is opened.
  ObjectRef missing;
  missing.root_ref = db::block::BuildBlockRef("not stored", nullptr).value();
  EXPECT_TRUE(AccessManifest(fx.ctx, base::log::Logger(), fx.Access(), &missing, never));

  // A reference into another bucket is followed from the storage root: the access function is
  // asked for the root (no reference), and the follow's error is returned.
  ObjectRef other = fx.Standard();
  other.bucket_id = "elsewhere";
  fx.access_had_ref.clear();
  EXPECT_TRUE(AccessManifest(fx.ctx, base::log::Logger(), fx.Access(), &other, never));
  EXPECT_EQ(fx.access_had_ref, (std::vector<bool>{false}));
}

TEST(ManifestCheckout, MirrorsTreesWithDeleteModeAndFilters) {
  ManifestFixture fx;
  CheckoutHostDir host;
  ObjectRef ref = fx.Standard();
  std::string dist = (host.base / "dist").string(), assets = (host.base / "assets").string();

  auto got = CheckoutManifest(fx.ctx, base::log::Logger(), fx.Access(), &ref, dist, assets,
                              db::unixfs::sync::DeleteMode::kBefore, nullptr, nullptr);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_TRUE(got.manifest);
  EXPECT_EQ(got.manifest->entrypoint, "bin/tool");
  EXPECT_EQ(host.Tree("dist"), (std::map<std::string, std::string>{
                                   {"bin", "/"}, {"bin/tool", "run me"}, {"lib.txt", "library"}}));
  EXPECT_EQ(host.Tree("assets"), (std::map<std::string, std::string>{{"logo.svg", "<svg/>"}}));

  // A stale file goes with the delete mode; the dist filter keeps lib.txt out; no assets folder
  // means the assets are not copied again.
  std::ofstream(host.base / "dist" / "stale") << "old";
  sfs::remove_all(host.base / "assets");
  auto skip_lib = [](const Context&, const std::string& path,
                     const db::unixfs::FSCursorNodeType&) -> std::pair<bool, Error> {
    return {path != "lib.txt", nullptr};
  };
  sfs::remove(host.base / "dist" / "lib.txt");
  got = CheckoutManifest(fx.ctx, base::log::Logger(), fx.Access(), &ref, dist, "",
                         db::unixfs::sync::DeleteMode::kBefore, skip_lib, nullptr);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(host.Tree("dist"),
            (std::map<std::string, std::string>{{"bin", "/"}, {"bin/tool", "run me"}}));
  EXPECT_FALSE(sfs::exists(host.base / "assets"));

  // Both folders empty: nothing copied, the manifest still read.
  got = CheckoutManifest(fx.ctx, base::log::Logger(), fx.Access(), &ref, "", "",
                         db::unixfs::sync::DeleteMode::kNone, nullptr, nullptr);
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.manifest && got.manifest->meta->manifest_id == "tool");
}

}  // namespace
}  // namespace kiln::manifest::world
