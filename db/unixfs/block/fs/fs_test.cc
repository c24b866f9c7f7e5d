#include "db/unixfs/block/fs/fs.h"

#include <gtest/gtest.h>

#include "db/unixfs/block/tree_testing.h"

namespace db::unixfs::block::fs {
namespace {

namespace ue = unixfs::errors;
using testing::Ts;

// A writer that records the paths it is given and answers err; it changes nothing.
struct RecordingWriter final : unixfs::FSWriter {
  std::vector<std::string> calls;
  Error err;
  std::string join(const Path& p) { return "/" + JoinPath(p, false); }
  Error rec(std::string what) {
    calls.push_back(std::move(what));
    return err;
  }
  Error Copy(const Context&, const Path& s, const Path& d, Time) override {
    return rec("copy " + join(s) + " " + join(d));
  }
  void FilesystemError(const Error& e) override { calls.push_back("error " + e.Message()); }
  Error Mknod(const Context&, const std::vector<Path>& ps, const FSCursorNodeType&, FileMode,
              Time) override {
    return rec("mknod " + join(ps.at(0)));
  }
  Error MknodWithContent(const Context&, const Path& p, const FSCursorNodeType&, int64_t,
                         const ReadFn&, FileMode, Time) override {
    return rec("mknod-content " + join(p));
  }
  Error Remove(const Context&, const std::vector<Path>& ps, Time) override {
    return rec("remove " + join(ps.at(0)));
  }
  Error Rename(const Context&, const Path& s, const Path& d, Time) override {
    return rec("rename " + join(s) + " " + join(d));
  }
  Error SetModTimestamp(const Context&, const std::vector<Path>& ps, Time) override {
    return rec("mtime " + join(ps.at(0)));
  }
  Error SetPermissions(const Context&, const std::vector<Path>& ps, FileMode, Time) override {
    return rec("perms " + join(ps.at(0)) + " n=" + std::to_string(ps.at(0).size()));
  }
  Error Symlink(const Context&, const Path& p, const Path&, bool, Time) override {
    return rec("symlink " + join(p));
  }
  Error Truncate(const Context&, const Path& p, int64_t, Time) override {
    return rec("truncate " + join(p));
  }
  Error WriteAt(const Context&, const Path& p, int64_t, std::span<const uint8_t>, Time) override {
    return rec("write " + join(p));
  }
};

// A block file system over a memory store, with a directory at the root.
struct FSFixture {
  testing::TreeFixture tree;
  Context ctx;
  FSPtr fs;
  std::shared_ptr<Writer> writer = std::make_shared<Writer>();

  explicit FSFixture(std::shared_ptr<unixfs::FSWriter> w = nullptr,
                     NodeType root_type = NodeType_DIRECTORY) {
    db::bucket::lookup::Cursor bls;
    bls.SetTransactionStore(tree.store);
    bls.SetRootRef(tree.ref.get());
    fs = NewFS(ctx, root_type, std::move(bls), w ? w : writer);
    writer->SetFS(fs);
  }
  ~FSFixture() { fs->Release(); }

  OpsPtr RootOps() {
    auto root = fs->GetProxyCursor(ctx);
    EXPECT_TRUE(root) << root.error().Message();
    auto ops = (*root)->GetCursorOps(ctx);
    EXPECT_TRUE(ops) << ops.error().Message();
    return std::dynamic_pointer_cast<Ops>(*ops);
  }
  OpsPtr At(const Path& path) {
    OpsPtr at = RootOps();
    for (const auto& name : path) {
      auto c = at->Lookup(ctx, name);
      EXPECT_TRUE(c) << name << ": " << c.error().Message();
      if (!c) return nullptr;
      auto ops = (*c)->GetCursorOps(ctx);
      EXPECT_TRUE(ops) << ops.error().Message();
      if (!ops) return nullptr;
      at = std::dynamic_pointer_cast<Ops>(*ops);
    }
    return at;
  }
  std::vector<std::string> List(const OpsPtr& ops, uint64_t skip = 0) {
    std::vector<std::string> out;
    Error err = ops->ReaddirAll(ctx, skip, [&](const FSCursorDirent& d) {
      out.push_back(d.GetName());
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }
};

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(UnixFSBlockFS, RootsThatCannotBeRead) {
  FSFixture missing;
  ASSERT_FALSE(missing.fs->UpdateRootRef(missing.ctx, nullptr));
  EXPECT_EQ(missing.fs->GetProxyCursor(missing.ctx).error(), db::block::ErrNotFound);
  EXPECT_EQ(missing.writer->WriteAt(missing.ctx, {"a"}, 0, Bytes("x"), std::nullopt),
            db::block::ErrNotFound);

  FSFixture file_root(nullptr, NodeType_FILE);
  EXPECT_EQ(file_root.fs->GetProxyCursor(file_root.ctx).error().Message(),
            "expected node type NodeType_FILE but got NodeType_DIRECTORY");
}

TEST(UnixFSBlockFS, ChangesCommitAndReleaseOldCursors) {
  FSFixture f;
  OpsPtr root = f.RootOps();
  auto root_cursor = *f.fs->GetProxyCursor(f.ctx);
  ASSERT_FALSE(root->Mknod(f.ctx, false, {"a", "d"}, *NewFSCursorNodeType_File(), 0, std::nullopt));
  EXPECT_TRUE(root->CheckReleased());
  EXPECT_TRUE(root_cursor->CheckReleased());
  EXPECT_EQ(root->GetSize(f.ctx).error(), ue::ErrReleased());
  EXPECT_EQ(f.List(f.RootOps()), (std::vector<std::string>{"a", "d"}));

  OpsPtr a = f.At({"a"});
  ASSERT_TRUE(a);
  // Reads of an empty file end at once.
  std::vector<uint8_t> none;
  EXPECT_EQ(a->ReadAt(f.ctx, 0, none), std::make_pair(int64_t(0), ue::ErrEOF()));
  ASSERT_FALSE(a->WriteAt(f.ctx, 0, Bytes("0123456789"), std::nullopt));
  EXPECT_TRUE(a->CheckReleased());
  a = f.At({"a"});
  EXPECT_EQ(*a->GetSize(f.ctx), 10u);
  EXPECT_EQ(*a->GetOptimalWriteSize(f.ctx), 1024000);
  std::vector<uint8_t> buf(4);
  EXPECT_EQ(a->ReadAt(f.ctx, 8, buf), std::make_pair(int64_t(2), ue::ErrEOF()));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "89");
  EXPECT_EQ(a->ReadAt(f.ctx, 10, buf), std::make_pair(int64_t(0), ue::ErrEOF()));
  EXPECT_EQ(a->ReadAt(f.ctx, 2, buf), std::make_pair(int64_t(4), Error()));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "2345");
  EXPECT_EQ(f.At({"d"})->WriteAt(f.ctx, 0, Bytes("x"), std::nullopt), Error());
  EXPECT_EQ(f.RootOps()->WriteAt(f.ctx, 0, Bytes("x"), std::nullopt), ue::ErrNotFile());
  EXPECT_EQ(f.RootOps()->ReadAt(f.ctx, 0, buf).second, ue::ErrNotFile());
  EXPECT_EQ(f.RootOps()->Lookup(f.ctx, "zz").error(), ue::ErrNotExist());
  EXPECT_EQ(f.At({"a"})->Lookup(f.ctx, "x").error(), ue::ErrNotDirectory());

  // The same reference releases nothing; another one releases every cursor.
  OpsPtr held = f.At({"a"});
  auto ref = f.fs->GetBucketCursor().GetRef();
  ASSERT_FALSE(f.fs->UpdateRootRef(f.ctx, ref.root_ref.get()));
  EXPECT_FALSE(held->CheckReleased());
  ASSERT_FALSE(f.fs->UpdateRootRef(f.ctx, f.tree.ref.get()));
  EXPECT_TRUE(held->CheckReleased());
  EXPECT_TRUE(f.List(f.RootOps()).empty());
}

TEST(UnixFSBlockFS, LinksListingsMovesAndAttributes) {
  FSFixture f;
  OpsPtr root = f.RootOps();
  ASSERT_FALSE(root->Mknod(f.ctx, false, {"d", "e"}, *NewFSCursorNodeType_Dir(), 0, std::nullopt));
  ASSERT_FALSE(f.RootOps()->Symlink(f.ctx, false, "l", {"a", "b"}, true, std::nullopt));
  ASSERT_FALSE(f.RootOps()->MknodWithContent(f.ctx, "f", *NewFSCursorNodeType_File(), 3,
                                             db::block::blob::BytesReader("abc"), 0,
                                             std::nullopt));
  EXPECT_EQ(f.List(f.RootOps()), (std::vector<std::string>{"d", "e", "f", "l"}));
  EXPECT_EQ(f.List(f.RootOps(), 2), (std::vector<std::string>{"f", "l"}));
  EXPECT_TRUE(f.List(f.RootOps(), 4).empty());
  EXPECT_TRUE(f.List(f.RootOps(), 99).empty());

  OpsPtr l = f.At({"l"});
  EXPECT_EQ(*l->GetSize(f.ctx), 4u);  // "/a/b"
  auto own = l->Readlink(f.ctx, "");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->parts, (Path{"a", "b"}));
  EXPECT_TRUE(own->absolute);
  EXPECT_TRUE(f.RootOps()->Readlink(f.ctx, "l"));
  EXPECT_EQ(f.RootOps()->Readlink(f.ctx, "d").error(), ue::ErrNotSymlink());
  EXPECT_EQ(f.RootOps()->Readlink(f.ctx, "zz").error(), ue::ErrNotExist());

  // A move within the file system; to another file system it is not done here.
  OpsPtr file = f.At({"f"});
  ASSERT_TRUE(*file->MoveTo(f.ctx, f.At({"d"}), "g", std::nullopt));
  EXPECT_EQ(f.List(f.At({"d"})), (std::vector<std::string>{"g"}));
  FSFixture other;
  EXPECT_FALSE(*f.At({"d", "g"})->MoveTo(f.ctx, other.RootOps(), "g", std::nullopt));
  ASSERT_TRUE(*f.At({"d", "g"})->CopyTo(f.ctx, f.RootOps(), "copy", std::nullopt));
  std::vector<uint8_t> buf(3);
  EXPECT_EQ(f.At({"copy"})->ReadAt(f.ctx, 0, buf).first, 3);

  OpsPtr released = f.RootOps();
  released->Release();
  EXPECT_TRUE(released->GetXattrs(f.ctx)->empty());
  ASSERT_FALSE(f.RootOps()->Remove(f.ctx, {"e", "zz"}, std::nullopt));
  EXPECT_EQ(f.List(f.RootOps()), (std::vector<std::string>{"copy", "d", "l"}));
}

TEST(UnixFSBlockFS, PathsAndWriterFailures) {
  auto w = std::make_shared<RecordingWriter>();
  FSFixture f(w);
  // The recording writer changes nothing: the root stays and cursors stay live.
  ASSERT_FALSE(w->err);
  ASSERT_FALSE(f.writer->Mknod(f.ctx, {{"x"}, {"x", "y"}}, *NewFSCursorNodeType_Dir(), 0,
                               std::nullopt));
  OpsPtr root = f.RootOps();
  ASSERT_FALSE(root->SetPermissions(f.ctx, 0700, std::nullopt));
  auto rc = std::dynamic_pointer_cast<Cursor>(*f.fs->GetProxyCursor(f.ctx));
  EXPECT_TRUE((*rc->GetPath(f.ctx))->empty());
  OpsPtr y = f.At({"x", "y"});
  ASSERT_FALSE(y->Mknod(f.ctx, false, {"z"}, *NewFSCursorNodeType_File(), 0, std::nullopt));
  ASSERT_FALSE(y->SetModTimestamp(f.ctx, std::nullopt));
  EXPECT_EQ(w->calls, (std::vector<std::string>{"perms /. n=0", "mknod /x/y/z", "mtime /x/y"}));

  // A removal through a writer that does not commit at once still shows in the listing.
  OpsPtr x = f.At({"x"});
  ASSERT_FALSE(x->Remove(f.ctx, {"y"}, std::nullopt));
  EXPECT_TRUE(f.List(x).empty());

  // A failing writer releases the operations; the cursor resolves new ones.
  w->err = base::errors::New("refused");
  auto xc = *f.RootOps()->Lookup(f.ctx, "x");
  auto ops = *xc->GetCursorOps(f.ctx);
  EXPECT_EQ(ops->SetPermissions(f.ctx, 0, std::nullopt).Message(), "refused");
  EXPECT_TRUE(ops->CheckReleased());
  auto again = xc->GetCursorOps(f.ctx);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, ops);
  EXPECT_FALSE((*again)->CheckReleased());
}

TEST(UnixFSBlockFS, ReleasedFileSystem) {
  FSFixture f;
  OpsPtr root = f.RootOps();
  auto rc = *f.fs->GetProxyCursor(f.ctx);
  f.fs->Release();
  EXPECT_TRUE(rc->CheckReleased());
  EXPECT_TRUE(root->CheckReleased());
  EXPECT_EQ(f.fs->GetProxyCursor(f.ctx).error(), ue::ErrReleased());
  EXPECT_EQ(f.fs->UpdateRootRef(f.ctx, nullptr), ue::ErrReleased());
  EXPECT_EQ(rc->GetCursorOps(f.ctx).error(), ue::ErrReleased());
  int notices = 0;
  f.fs->AddChangeCb([&](const FSCursorChange& ch) {
    notices += ch.Released && ch.Cursor.get() == f.fs.get();
    return false;
  });
  rc->AddChangeCb([&](const FSCursorChange& ch) {
    notices += ch.Released && ch.Cursor == rc;
    return false;
  });
  EXPECT_EQ(notices, 2);
  EXPECT_FALSE(f.writer->Mknod(f.ctx, {}, *NewFSCursorNodeType_File(), 0, std::nullopt));
  EXPECT_FALSE(f.writer->SetPermissions(f.ctx, {}, 0, std::nullopt));
  EXPECT_EQ(f.writer->Remove(f.ctx, {}, std::nullopt), ue::ErrReleased());
}

TEST(UnixFSBlockFS, FailingChangeLeavesTheRoot) {
  FSFixture f;
  OpsPtr root = f.RootOps();
  auto before = f.fs->GetBucketCursor().GetRef();
  EXPECT_EQ(f.writer->Mknod(f.ctx, {{"missing", "x"}}, *NewFSCursorNodeType_File(), 0,
                            std::nullopt),
            ue::ErrNotExist());
  EXPECT_FALSE(root->CheckReleased());
  EXPECT_TRUE(before.EqualVT(f.fs->GetBucketCursor().GetRef()));
  // A change that leaves the root's reference as it was releases nothing.
  ASSERT_FALSE(f.writer->Mknod(f.ctx, {{"d"}}, *NewFSCursorNodeType_Dir(), 0, Time(std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(5)))));
  root = f.RootOps();
  ASSERT_FALSE(f.writer->Mknod(f.ctx, {{"d"}}, *NewFSCursorNodeType_Dir(), 0, std::nullopt));
  EXPECT_FALSE(root->CheckReleased());
}

}  // namespace
}  // namespace db::unixfs::block::fs
