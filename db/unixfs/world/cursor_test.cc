#include "db/unixfs/world/cursor.h"

#include <gtest/gtest.h>

#include "db/unixfs/block/tree_testing.h"
#include "db/unixfs/errors/errors.h"
#include "db/world/testing/memworld.h"
#include "db/world/types/types.h"

namespace db::unixfs::world {
namespace {

namespace ublock = ::db::unixfs::block;
namespace wd = ::db::world;
using base::context::Background;

std::string CursorErr(const Error& e) { return e ? std::string(e.Message()) : "ok"; }

Time Sec(int64_t s) {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(s));
}

// A memory world holding the file-system object "fs" (an empty directory).
struct WorldFs {
  std::shared_ptr<wd::testing::MemWorld> w = wd::testing::MemWorld::New();
  Context ctx = Background();
  wd::PeerID sender;

  WorldFs() { Init("fs"); }
  void Init(const std::string& key) {
    FsOp<FsInitOp> init;
    init.rec.object_key = key;
    init.rec.fs_type = FSType_FS_NODE;
    init.rec.timestamp = ublock::testing::Ts(100);
    ASSERT_FALSE(w->ApplyWorldOp(ctx, &init, sender).err);
  }
  wd::ObjectStatePtr Object() { return *wd::MustGetObject(ctx, *w, "fs"); }
  uint64_t Rev() { return Object()->GetRootRef(ctx)->rev; }
  // A file made in the world directly, not through any cursor.
  void MakeFile(const std::string& name) {
    ublock::NodeTypeOf file(ublock::NodeType_FILE);
    ASSERT_FALSE(FsMknod(ctx, *Object(), sender, FSType_FS_NODE, {{name}}, file, 0644, Sec(5)).err);
  }
  std::vector<std::string> Names(const FSHandlePtr& h) {
    std::vector<std::string> out;
    EXPECT_FALSE(h->ReaddirAll(ctx, 0, [&](const auto& e) {
      out.push_back(e.GetName());
      return Error();
    }));
    return out;
  }
};

TEST(WorldCursor, OnlyNodeTreesOpenAndMissingObjectsDoNotExist) {
  WorldFs f;
  for (int t : {0, 2, 3, 7}) {
    auto c =
        NewFSCursorWithContext(f.ctx, Logger(), f.w, "fs", static_cast<FSType>(t), false, nullptr);
    auto got = c->GetProxyCursor(f.ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(CursorErr(got.error()), "TODO support pos type: " + String(static_cast<FSType>(t)));
    EXPECT_FALSE(c->CheckReleased());
    c->Release();
  }
  auto c = NewFSCursorWithContext(f.ctx, Logger(), f.w, "later", FSType_FS_NODE, false, nullptr);
  EXPECT_EQ(CursorErr(c->GetProxyCursor(f.ctx).error()), "file does not exist");
  f.Init("later");
  auto a = c->GetProxyCursor(f.ctx);
  auto b = c->GetProxyCursor(f.ctx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*c->GetCursorOps(f.ctx));
  c->Release();
  EXPECT_EQ(CursorErr(c->GetProxyCursor(f.ctx).error()), "cursor or inode released");
}

TEST(WorldCursor, ReleaseNoticesAndWaits) {
  WorldFs f;
  auto [c, writer] =
      NewFSCursorWithWriterContext(f.ctx, Logger(), f.w, "fs", FSType_FS_NODE, f.sender);
  ASSERT_TRUE(c->GetProxyCursor(f.ctx));
  int notices = 0;
  c->AddChangeCb([&](const FSCursorChange& ch) {
    EXPECT_TRUE(ch.Released);
    notices++;
    return true;
  });
  EXPECT_FALSE(c->WaitObjectRev(f.ctx, f.Rev()));  // seen already

  auto [cctx, cancel] = base::context::WithCancel(f.ctx);
  cancel();
  EXPECT_EQ(CursorErr(c->WaitObjectRev(cctx, f.Rev() + 5)), "context canceled");

  c->Release();
  c->Release();  // no second notice
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(CursorErr(c->WaitObjectRev(f.ctx, 1)), "cursor or inode released");
  FSCursorChange late;
  c->AddChangeCb([&](const FSCursorChange& ch) {
    late = ch;
    return true;
  });
  EXPECT_TRUE(late.Released);
  EXPECT_EQ(late.Offset, 0u);
  EXPECT_EQ(late.Size, 0u);
}

TEST(WorldCursor, WritesBecomeOperationsAndChangesInTheWorldAreFollowed) {
  WorldFs f;
  auto c = FollowUnixfsRef(
      f.ctx, Logger(), f.w,
      [] {
        UnixfsRef r;
        r.object_key = "fs";
        return r;
      }(),
      f.sender, true);
  // The object was made by an init operation, so its kind is read from its type.
  ASSERT_TRUE(c) << c.error().Message();
  auto h = NewFSHandle(*c);
  ublock::NodeTypeOf file(ublock::NodeType_FILE);
  const uint64_t before = f.Rev();
  ASSERT_FALSE(h->Mknod(f.ctx, true, {"a"}, file, 0644, Sec(10)));
  EXPECT_GT(f.Rev(), before);  // applied in the world
  auto a = h->Lookup(f.ctx, "a");
  ASSERT_TRUE(a) << a.error().Message();
  std::string data = "hello";
  ASSERT_FALSE((*a)->WriteAt(f.ctx, 0, {reinterpret_cast<const uint8_t*>(data.data()), data.size()},
                             Sec(11)));
  std::string back(5, '\0');
  auto [n, err] = (*a)->ReadAt(f.ctx, 0, {reinterpret_cast<uint8_t*>(back.data()), back.size()});
  EXPECT_EQ(n, 5);
  EXPECT_EQ(back, "hello");

  // A change made in the world by someone else shows up once its revision was seen.
  f.MakeFile("b");
  ASSERT_FALSE((*c)->WaitObjectRev(f.ctx, f.Rev()));
  EXPECT_EQ(f.Names(h), (std::vector<std::string>{"a", "b"}));

  // Deleting the object releases the file system and the cursor, with one notice.
  int notices = 0;
  (*c)->AddChangeCb([&](const FSCursorChange& ch) {
    notices += ch.Released;
    return true;
  });
  ASSERT_TRUE(*f.w->DeleteObject(f.ctx, "fs"));
  EXPECT_EQ(CursorErr((*c)->WaitObjectRev(f.ctx, 1u << 30)), "cursor or inode released");
  (*c)->Release();
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE((*c)->CheckReleased());
  h->Release();
}

TEST(WorldCursor, ReadOnlyCursorsKeepTheirFirstRoot) {
  WorldFs f;
  f.MakeFile("a");
  UnixfsRef ref;
  ref.object_key = "fs";
  ref.fs_type = FSType_FS_NODE;
  auto h = BuildFSFromUnixfsRef(f.ctx, Logger(), f.w, f.sender, ref, false, false, Sec(1));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(f.Names(*h), (std::vector<std::string>{"a"}));
  f.MakeFile("b");
  EXPECT_EQ(f.Names(*h), (std::vector<std::string>{"a"}));
  ublock::NodeTypeOf file(ublock::NodeType_FILE);
  EXPECT_EQ(CursorErr((*h)->Mknod(f.ctx, true, {"c"}, file, 0644, Sec(2))), "read-only fs");
  (*h)->Release();

  // An object without a type cannot name its own kind.
  ASSERT_TRUE(f.w->CreateObject(f.ctx, "untyped", nullptr));
  ref.object_key = "untyped";
  ref.fs_type = FSType_UNKNOWN;
  EXPECT_EQ(CursorErr(FollowUnixfsRef(f.ctx, Logger(), f.w, ref, f.sender, false).error()),
            "FSType_UNKNOWN: invalid fs type");
}

TEST(WorldWriter, RefusalsAndConfirmation) {
  WorldFs f;
  ublock::NodeTypeOf file(ublock::NodeType_FILE);
  FSWriter missing(f.w, "nope", FSType_FS_NODE, f.sender);
  EXPECT_FALSE(missing.Mknod(f.ctx, {}, file, 0644, Sec(1)));
  EXPECT_EQ(CursorErr(missing.Symlink(f.ctx, {"l"}, {}, false, Sec(1))), "empty path");
  EXPECT_EQ(CursorErr(missing.Truncate(f.ctx, {"x"}, 0, Sec(1))), "file does not exist");
  missing.FilesystemError(base::errors::New("ignored"));

  FSWriter w(f.w, "fs", FSType_FS_NODE, f.sender);
  ASSERT_FALSE(w.Mknod(f.ctx, {{"f"}}, file, 0644, Sec(1)));
  ASSERT_FALSE(w.SetPermissions(f.ctx, {{"f"}}, 0104755, Sec(2)));
  // A confirmation that gives up leaves the change applied.
  w.SetConfirmFunc([](const Context&, uint64_t) { return base::context::Canceled(); });
  EXPECT_EQ(CursorErr(w.Mknod(f.ctx, {{"g"}}, file, 0644, Sec(3))), "context canceled");
  std::string dump;
  ASSERT_FALSE(AccessUnixfsObject(
                   f.ctx, *f.Object(), false, FSType_FS_NODE,
                   [&](ublock::FSTree& t) {
                     dump = ublock::testing::TreeFixture().Dump(t.shared_from_this());
                     auto at = ublock::LookupFSTreePath(t.shared_from_this(), {"f"});
                     EXPECT_EQ(at.tree->GetPermissions(), 0755u);
                     return Error();
                   },
                   nullptr)
                   .err);
  EXPECT_EQ(dump, "f=0 g=0 ");
}

}  // namespace
}  // namespace db::unixfs::world
