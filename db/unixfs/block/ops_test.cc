#include "db/unixfs/block/ops.h"

#include <gtest/gtest.h>

#include "db/unixfs/block/tree_testing.h"

namespace db::unixfs::block {
namespace {

namespace ue = unixfs::errors;
namespace blob = db::block::blob;
using testing::TreeFixture;
using testing::Ts;

std::string ReadFile(TreeFixture& f, const Path& path) {
  auto t = LookupFSTreePath(f.root, path);
  EXPECT_FALSE(t.err) << t.err.Message();
  if (t.err) return "";
  auto h = t.tree->BuildFileHandle(f.ctx);
  EXPECT_TRUE(h);
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto [n, err] = (*h)->Read(buf);
    out.append(reinterpret_cast<char*>(buf.data()), n);
    if (err) break;
  }
  (*h)->Close();
  return out;
}

int64_t TimeOf(TreeFixture& f, const Path& path) {
  auto t = LookupFSTreePath(f.root, path);
  return t.tree ? t.tree->GetFSNode()->rec.GetModTime().seconds : -1;
}

TEST(UnixFSOps, MknodSymlinkAndRemoveByPath) {
  TreeFixture f;
  ASSERT_FALSE(Mknod(f.root, {{"d"}, {}, {"d", "e"}}, NodeType_DIRECTORY, 0, Ts(5)));
  EXPECT_EQ(TimeOf(f, {}), 5);
  ASSERT_FALSE(Mknod(f.root, {{"d", "f"}}, NodeType_FILE, 0, Ts(6)));
  EXPECT_EQ(TimeOf(f, {"d"}), 5);  // a new file leaves its directory's time
  EXPECT_FALSE(Mknod(f.root, {{"d"}}, NodeType_DIRECTORY, 0, Ts(7)));
  EXPECT_EQ(Mknod(f.root, {{"d", "f"}}, NodeType_FILE, 0, nullptr), ue::ErrExist());
  EXPECT_EQ(Mknod(f.root, {{"x", "y"}}, NodeType_FILE, 0, nullptr), ue::ErrNotExist());
  EXPECT_EQ(Mknod(f.root, {{"d", "f", "g"}}, NodeType_FILE, 0, nullptr), ue::ErrNotDirectory());

  FSSymlink link;
  link.target_path.emplace().nodes = {"..", "t"};
  ASSERT_TRUE(Symlink(f.root, {"d", "f"}, link, nullptr));
  EXPECT_EQ(Symlink(f.root, {}, link, nullptr).error(), ue::ErrEmptyPath());
  f.Commit();
  EXPECT_EQ(f.Dump(), "d/ d/e/ d/f->../t ");

  auto rm = Remove(f.root, {{"d", "nothing"}}, Ts(9));
  ASSERT_TRUE(rm);
  EXPECT_FALSE(*rm);
  EXPECT_EQ(Remove(f.root, {{"d", "f", "x"}}, nullptr).error(), ue::ErrNotDirectory());
  rm = Remove(f.root, {{"d", "e"}, {"d", "f"}}, Ts(10));
  ASSERT_TRUE(rm && *rm);
  EXPECT_EQ(TimeOf(f, {"d"}), 10);
  f.Commit();
  EXPECT_EQ(f.Dump(), "d/ ");
}

TEST(UnixFSOps, PermissionsAndTimes) {
  TreeFixture f;
  ASSERT_FALSE(Mknod(f.root, {{"a"}}, NodeType_FILE, 0, Ts(3)));
  // No time, or the epoch itself, would store a time that reading refuses: the placeholder is
  // stored instead, and the node stays readable.
  ASSERT_FALSE(SetModTimestamp(f.root, {{"a"}}, Ts(77)));
  EXPECT_EQ(TimeOf(f, {"a"}), 77);
  ASSERT_FALSE(SetModTimestamp(f.root, {{"a"}}, nullptr));
  EXPECT_EQ(TimeOf(f, {"a"}), kPlaceholderSeconds);
  ASSERT_FALSE(SetModTimestamp(f.root, {{"a"}}, Ts(77)));
  ASSERT_FALSE(SetModTimestamp(f.root, {{"a"}}, Ts(0)));
  EXPECT_EQ(TimeOf(f, {"a"}), kPlaceholderSeconds);
  ASSERT_FALSE(Mknod(f.root, {{"epoch"}}, NodeType_FILE, 0, Ts(0)));
  f.Commit();
  EXPECT_EQ(TimeOf(f, {"epoch"}), kPlaceholderSeconds);
  ASSERT_FALSE(SetPermissions(f.root, {{"a"}}, 0600 | kModeDir, nullptr));
  auto a = LookupFSTreePath(f.root, {"a"});
  EXPECT_EQ(a.tree->GetPermissions(), 0600u);
  EXPECT_EQ(TimeOf(f, {"a"}), kPlaceholderSeconds);
  EXPECT_EQ(SetPermissions(f.root, {{"a"}, {"b"}}, 0, nullptr), ue::ErrNotExist());
}

TEST(UnixFSOps, WriteTruncateAndBlobs) {
  TreeFixture f;
  ASSERT_FALSE(Mknod(f.root, {{"f"}}, NodeType_FILE, 0, Ts(1)));
  ASSERT_FALSE(WriteAt(f.ctx, f.root, nullptr, {"f"}, 0, 0, blob::BytesReader(""), Ts(2)));
  EXPECT_EQ(TimeOf(f, {"f"}), 2);  // nothing written, still stamped
  ASSERT_FALSE(WriteAt(f.ctx, f.root, nullptr, {"f"}, 0, 5, blob::BytesReader("hello"), Ts(3)));
  ASSERT_FALSE(WriteAt(f.ctx, f.root, nullptr, {"f"}, 3, 4, blob::BytesReader("p me"), Ts(4)));
  f.Commit();
  EXPECT_EQ(ReadFile(f, {"f"}), "help me");
  EXPECT_EQ(WriteAt(f.ctx, f.root, nullptr, {}, 0, 1, blob::BytesReader("x"), nullptr),
            ue::ErrEmptyPath());
  EXPECT_EQ(WriteAt(f.ctx, f.root, nullptr, {"f", "g"}, 0, 1, blob::BytesReader("x"), nullptr),
            ue::ErrNotDirectory());
  EXPECT_EQ(TruncateFile(f.ctx, f.root, {}, 1, nullptr), ue::ErrEmptyPath());
  ASSERT_FALSE(Mknod(f.root, {{"dir"}}, NodeType_DIRECTORY, 0, nullptr));
  EXPECT_EQ(TruncateFile(f.ctx, f.root, {"dir"}, 1, nullptr), ue::ErrNotFile());

  // Truncation: the same size changes nothing; a negative size is refused.
  ASSERT_FALSE(TruncateFile(f.ctx, f.root, {"f"}, 7, Ts(50)));
  EXPECT_EQ(TimeOf(f, {"f"}), 4);
  EXPECT_EQ(TruncateFile(f.ctx, f.root, {"f"}, -5, Ts(50)).Message(),
            "expected positive file size");
  ASSERT_FALSE(TruncateFile(f.ctx, f.root, {"f"}, 4, Ts(51)));
  EXPECT_EQ(TimeOf(f, {"f"}), 51);
  f.Commit();
  EXPECT_EQ(ReadFile(f, {"f"}), "help");

  // A stored blob: appended by copying at the end of the file, placed by reference elsewhere.
  auto [btx, bc] = db::block::NewTransaction(f.store, nullptr, nullptr, nullptr);
  ASSERT_TRUE(blob::BuildBlobWithBytes(f.ctx, "XY", bc));
  auto bw = btx->Write(f.ctx, false);
  ASSERT_FALSE(bw.err);
  EXPECT_EQ(WriteBlob(f.ctx, f.root, {"f"}, -1, bw.ref.get(), false, false, nullptr).Message(),
            "negative offset not supported");
  ASSERT_FALSE(WriteBlob(f.ctx, f.root, {"f"}, 4, bw.ref.get(), true, false, Ts(60)));
  EXPECT_EQ(TimeOf(f, {"f"}), 51);
  f.Commit();
  EXPECT_EQ(ReadFile(f, {"f"}), "helpXY");
  ASSERT_FALSE(WriteBlob(f.ctx, f.root, {"f"}, 1, bw.ref.get(), true, false, Ts(61)));
  EXPECT_EQ(TimeOf(f, {"f"}), 61);
  f.Commit();
  EXPECT_EQ(ReadFile(f, {"f"}), "hXYpXY");

  // A file made with content shares the blob.
  ASSERT_FALSE(MknodWithContent(f.ctx, f.root, {"g"}, NodeType_FILE, 0, nullptr, bw.ref.get()));
  f.Commit();
  EXPECT_EQ(ReadFile(f, {"g"}), "XY");
  auto [etx, ec] = db::block::NewTransaction(f.store, nullptr, nullptr, nullptr);
  ASSERT_TRUE(blob::BuildBlobWithBytes(f.ctx, "", ec));
  ec.MarkDirty();
  auto ew = etx->Write(f.ctx, false);
  if (ew.ref) {
    EXPECT_EQ(WriteBlob(f.ctx, f.root, {"g"}, 0, ew.ref.get(), false, true, nullptr).Message(),
              "empty blob");
  }
}

TEST(UnixFSOps, CopyAndRename) {
  TreeFixture f;
  ASSERT_FALSE(Mknod(f.root, {{"a"}, {"a", "b"}, {"other"}}, NodeType_DIRECTORY, 0, Ts(1)));
  ASSERT_FALSE(Mknod(f.root, {{"a", "b", "f"}}, NodeType_FILE, 0, Ts(1)));
  ASSERT_FALSE(WriteAt(f.ctx, f.root, nullptr, {"a", "b", "f"}, 0, 3, blob::BytesReader("abc"),
                       Ts(1)));
  f.Commit();
  struct Case {
    Path src, dst;
  } self[] = {{{"a", "b"}, {"a", "b", "c"}}, {{"a"}, {"a"}}};
  for (const Case& c : self) {
    EXPECT_EQ(CopyOrRename(f.root, c.src, c.dst, true, nullptr), ue::ErrMoveToSelf());
  }
  EXPECT_EQ(CopyOrRename(f.root, {"a", "zz"}, {"q"}, false, nullptr), ue::ErrNotExist());
  EXPECT_EQ(CopyOrRename(f.root, {}, {"q"}, false, nullptr), ue::ErrEmptyPath());

  ASSERT_FALSE(CopyOrRename(f.root, {"a", "b"}, {"a", "bc"}, false, Ts(20)));
  f.Commit();
  EXPECT_EQ(f.Dump(true), "a/[1] a/b/[1] a/b/f=3[1] a/bc/[1] a/bc/f=3[1] other/[1] ");
  // Both entries refer to the same stored node.
  auto b = LookupFSTreePath(f.root, {"a", "b"});
  auto bc = LookupFSTreePath(f.root, {"a", "bc"});
  EXPECT_TRUE(db::block::EqualsRef(b.tree->GetCursorRef().get(), bc.tree->GetCursorRef().get()));

  // A rename onto an existing directory replaces it and stamps the source's parent.
  ASSERT_FALSE(CopyOrRename(f.root, {"a", "bc"}, {"other"}, true, Ts(30)));
  f.Commit();
  EXPECT_EQ(f.Dump(true), "a/[30] a/b/[1] a/b/f=3[1] other/[1] other/f=3[1] ");
  // Within one directory.
  ASSERT_FALSE(CopyOrRename(f.root, {"other"}, {"b0"}, true, Ts(40)));
  f.Commit();
  EXPECT_EQ(f.Dump(), "a/ a/b/ a/b/f=3 b0/ b0/f=3 ");
  EXPECT_EQ(ReadFile(f, {"b0", "f"}), "abc");
}

// A source changed earlier in the same transaction is carried into the destination.
TEST(UnixFSOps, CopyOfASourceChangedInTheSameTransaction) {
  TreeFixture f;
  ASSERT_FALSE(Mknod(f.root, {{"s"}}, NodeType_FILE, 0, Ts(1)));
  ASSERT_FALSE(WriteAt(f.ctx, f.root, nullptr, {"s"}, 0, 2, blob::BytesReader("hi"), Ts(1)));
  ASSERT_FALSE(CopyOrRename(f.root, {"s"}, {"t"}, false, Ts(2)));
  f.Commit();
  EXPECT_EQ(ReadFile(f, {"t"}), "hi");
  EXPECT_EQ(ReadFile(f, {"s"}), "hi");
}

TEST(UnixFSOps, Validation) {
  FSPath ok, abs, empty, bad;
  ok.nodes = {"a", "b"};
  abs.nodes = {"a"};
  abs.absolute = true;
  bad.nodes = {"a", ".."};
  FSSymlink link;
  link.target_path.emplace().nodes = {"x", ""};
  FSSymlink none;
  struct Case {
    const char* name;
    Error got;
    const char* want;
  } cases[] = {
      {"mknod none", ValidateMknod({}, NodeType_SYMLINK), "expected at least one path for mknod"},
      {"mknod link", ValidateMknod({&ok}, NodeType_SYMLINK),
       "invalid node type for mknod: NodeType_SYMLINK"},
      {"mknod ok", ValidateMknod({&ok}, NodeType_FILE), nullptr},
      {"mknod absolute", ValidateMknod({&ok, &abs}, NodeType_DIRECTORY),
       "absolute path not allowed"},
      {"symlink empty name", ValidateSymlink(&ok, &link), "directory name cannot be empty"},
      {"symlink no target", ValidateSymlink(&ok, &none), nullptr},
      {"mtime none", ValidateSetModTimestamp({}),
       "expected at least one path for set modification timestamp"},
      {"perms none", ValidateSetPermissions({}, 0), "expected at least one path for set permissions"},
      {"remove bad name", ValidateRemove({&bad}), "directory name cannot be reserved"},
      {"remove empty", ValidateRemove({&empty}), "empty path"},
      {"write 0", ValidateWrite(&ok, 0), nullptr},
      {"write negative", ValidateWrite(&ok, -1), "expected positive offset"},
      {"truncate 0", ValidateTruncate(&ok, 0), nullptr},
      {"truncate negative", ValidateTruncate(&ok, -1), "expected positive file size"},
      {"copy", ValidateCopy(&ok, &abs), "absolute path not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.want) {
      EXPECT_FALSE(c.got) << c.got.Message();
    } else {
      EXPECT_EQ(c.got.Message(), c.want);
    }
  }
}

TEST(UnixFSOps, TreeWriter) {
  TreeFixture f;
  TreeWriter w(f.root);
  auto file = NewFSCursorNodeType_File();
  ASSERT_FALSE(w.Mknod(f.ctx, {{"d"}}, *NewFSCursorNodeType_Dir(), 0, std::nullopt));
  ASSERT_FALSE(w.MknodWithContent(f.ctx, {"d", "c"}, *file, 5, blob::BytesReader("12345"), 0,
                                  std::nullopt));
  ASSERT_FALSE(w.Symlink(f.ctx, {"l"}, {"d", "c"}, true, std::nullopt));
  const uint8_t more[] = {'6', '7'};
  ASSERT_FALSE(w.WriteAt(f.ctx, {"d", "c"}, 5, more, std::nullopt));
  ASSERT_FALSE(w.Copy(f.ctx, {"d", "c"}, {"copy"}, std::nullopt));
  ASSERT_FALSE(w.Rename(f.ctx, {"copy"}, {"moved"}, std::nullopt));
  ASSERT_FALSE(w.SetModTimestamp(f.ctx, {{"moved"}}, std::nullopt));
  ASSERT_FALSE(w.Truncate(f.ctx, {"moved"}, 3, std::nullopt));
  f.Commit();
  EXPECT_EQ(f.Dump(), "d/ d/c=7 l->/d/c moved=3 ");
  EXPECT_EQ(ReadFile(f, {"d", "c"}), "1234567");
  EXPECT_EQ(ReadFile(f, {"moved"}), "123");
  TreeWriter w2(f.root);
  ASSERT_FALSE(w2.Remove(f.ctx, {{"l"}, {"moved"}}, std::nullopt));
  f.Commit();
  EXPECT_EQ(f.Dump(), "d/ d/c=7 ");
}

}  // namespace
}  // namespace db::unixfs::block
