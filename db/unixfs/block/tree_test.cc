#include "db/unixfs/block/tree.h"

#include <gtest/gtest.h>

#include "db/unixfs/block/tree_testing.h"

namespace db::unixfs::block {
namespace {

namespace ue = unixfs::errors;
using testing::TreeFixture;
using testing::Ts;

TEST(UnixFSTree, NewTreeAndListing) {
  TreeFixture f;
  auto [tx, empty] = db::block::NewTransaction(f.store, nullptr, nullptr, nullptr);
  EXPECT_EQ(FSTree::New(f.ctx, empty, NodeType_UNKNOWN).error(), db::block::ErrNotFound);
  EXPECT_EQ(FSTree::New(f.ctx, f.root->GetCursor(), NodeType_FILE).error().Message(),
            "expected node type NodeType_FILE but got NodeType_DIRECTORY");

  auto none = f.root->Readdir();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto file = f.root->Mknod("f", NodeType_FILE, nullptr, 0, nullptr);
  ASSERT_FALSE(file.err);
  EXPECT_EQ(file.tree->Readdir().error().Message(), "inode is not a directory");
  EXPECT_EQ(file.tree->Lookup("x").second, ue::ErrNotDirectory());
  EXPECT_EQ(file.tree->Remove({"x"}, nullptr).error(), ue::ErrNotDirectory());
  EXPECT_EQ(file.tree->Mkdir(0, nullptr, {"x"}).error().Message(), "inode is not a directory");
  EXPECT_EQ(f.root->BuildFileHandle(f.ctx).error(), ue::ErrNotFile());
  ASSERT_FALSE(f.root->Mknod("g", NodeType_FILE, nullptr, 0, nullptr).err);
  f.Commit();

  auto stream = f.root->Readdir();
  ASSERT_TRUE(stream && *stream);
  DirStream& s = **stream;
  EXPECT_FALSE(s.GetEntry());
  EXPECT_EQ(s.FollowEntry().err, ue::ErrOutOfBounds());
  ASSERT_TRUE(s.Next());
  EXPECT_EQ(s.GetEntry()->rec.name, "f");
  ASSERT_TRUE(s.Next());
  EXPECT_FALSE(s.Next());
  EXPECT_EQ(s.GetEntry()->rec.name, "g");
  EXPECT_EQ(s.Skip(5), 6);
  EXPECT_FALSE(s.GetEntry());
}

TEST(UnixFSTree, MknodAndMkdir) {
  TreeFixture f;
  ASSERT_FALSE(f.root->Mknod("file", NodeType_FILE, nullptr, 0640, Ts(7)).err);
  EXPECT_EQ(f.root->GetFSNode()->rec.mod_time->seconds, 1);  // Mknod leaves the directory's time
  auto again = f.root->Mknod("file", NodeType_FILE, nullptr, 0, nullptr);
  EXPECT_EQ(again.err, ue::ErrExist());
  ASSERT_TRUE(again.tree);
  EXPECT_EQ(again.tree->GetPermissions(), 0640u);
  EXPECT_EQ(f.root->Mknod("", NodeType_FILE, nullptr, 0, nullptr).err, ue::ErrEmptyPath());

  auto made = f.root->Mkdir(0, Ts(20), {"a"});
  ASSERT_TRUE(made);
  EXPECT_EQ(f.root->GetFSNode()->rec.mod_time->seconds, 20);
  f.Commit();
  auto both = f.root->Mkdir(0, Ts(30), {"c", "a", "a"});
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->size(), 2u);
  EXPECT_TRUE(both->contains("a") && both->contains("c"));
  EXPECT_EQ(f.root->GetFSNode()->rec.mod_time->seconds, 30);
  f.Commit();
  EXPECT_EQ(f.Dump(), "a/ c/ file=0 ");

  // All present: nothing changes.
  auto present = f.root->Mkdir(0, Ts(40), {"a", "c"});
  ASSERT_TRUE(present);
  EXPECT_EQ(present->size(), 2u);
  EXPECT_FALSE(f.root->GetCursor().IsDirty());
  EXPECT_EQ(f.root->GetFSNode()->rec.mod_time->seconds, 30);
  // A name held by a file refuses the whole call.
  EXPECT_EQ(f.root->Mkdir(0, nullptr, {"b", "file", "z"}).error(), ue::ErrExist());
  EXPECT_EQ(f.root->Mkdir(0, nullptr, {"ok", "x/y"}).error().Message(),
            "name cannot contain path separator /: x/y");
  f.Commit();
  EXPECT_EQ(f.Dump(), "a/ c/ file=0 ");
}

TEST(UnixFSTree, SymlinkRemoveAndSetDirent) {
  TreeFixture f;
  ASSERT_TRUE(f.root->Mkdir(0, nullptr, {"d", "e"}));
  ASSERT_FALSE(f.root->Mkdir(0, nullptr, {"d"})->at("d")->Mknod("in", NodeType_FILE, nullptr, 0,
                                                                    nullptr).err);
  f.Commit();
  FSSymlink target;
  target.target_path.emplace().nodes = {"x", "y"};
  EXPECT_EQ(f.root->Symlink(true, "d", target, nullptr).err, ue::ErrExist());
  auto link = f.root->Symlink(false, "d", target, Ts(9));
  ASSERT_FALSE(link.err);
  EXPECT_EQ(link.tree->GetPermissions(), 0777u);
  f.Commit();
  EXPECT_EQ(f.Dump(), "d->x/y e/ ");

  // Remove in descending order; the caller's list stays as it was.
  ASSERT_FALSE(f.root->Mknod("f", NodeType_FILE, nullptr, 0, nullptr).err);
  std::vector<std::string> names = {"f", "e", "absent"};
  auto removed = f.root->Remove(names, Ts(50));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(names, (std::vector<std::string>{"f", "e", "absent"}));
  EXPECT_EQ(f.root->GetFSNode()->rec.mod_time->seconds, 50);
  EXPECT_FALSE(*f.root->Remove({"nothing"}, Ts(60)));
  EXPECT_EQ(f.root->GetFSNode()->rec.mod_time->seconds, 50);
  f.Commit();
  EXPECT_EQ(f.Dump(), "d->x/y ");

  // SetDirent replaces an entry of any type with the node at another cursor.
  auto file = f.root->Mknod("src", NodeType_FILE, nullptr, 0600, nullptr);
  ASSERT_FALSE(file.err);
  f.Commit();
  auto src = f.root->LookupFollowDirentAsCursor("src");
  ASSERT_TRUE(src.cursor);
  ASSERT_FALSE(f.root->SetDirent("d", NodeType_FILE, src.cursor.DetachTransaction()));
  ASSERT_FALSE(f.root->SetDirent("new", NodeType_FILE, src.cursor.DetachTransaction()));
  EXPECT_EQ(f.root->SetDirent("..", NodeType_FILE, src.cursor).Message(),
            "directory name cannot be reserved");
  f.Commit();
  EXPECT_EQ(f.Dump(), "d=0 new=0 src=0 ");
  auto d = f.root->LookupFollowDirent("d");
  ASSERT_TRUE(d.tree);
  EXPECT_EQ(d.tree->GetPermissions(), 0600u);
}

TEST(UnixFSTree, PermissionsAndTimesMarkDirtyOnlyOnChange) {
  TreeFixture f;
  f.root->SetPermissions(0755 | kModeDir);
  EXPECT_FALSE(f.root->GetCursor().IsDirty());
  f.root->SetModTimestamp(Ts(1));
  EXPECT_FALSE(f.root->GetCursor().IsDirty());
  f.root->SetPermissions(0700 | kModeSymlink);
  EXPECT_TRUE(f.root->GetCursor().IsDirty());
  EXPECT_EQ(f.root->GetFSNode()->rec.permissions, 0700u);
  f.Commit();
  f.root->SetModTimestamp(nullptr);
  EXPECT_TRUE(f.root->GetCursor().IsDirty());
  EXPECT_FALSE(f.root->GetFSNode()->rec.mod_time);
}

TEST(UnixFSTree, EntryWithoutNodeAndEntryNamingItsDirectory) {
  TreeFixture f;
  // A stored entry with an empty node_ref is valid, but nothing stands behind it.
  auto view = f.root->Entries();
  auto d = std::make_shared<DirentBlock>();
  d->rec.name = "ghost";
  d->rec.node_type = NodeType_FILE;
  view->AppendDirent(d);
  f.root->GetCursor().MarkDirty();
  f.Commit();
  auto got = f.root->LookupFollowDirent("ghost");
  EXPECT_EQ(got.err.Message(), "dirent returned empty fsnode: ghost");

  // A stored directory with an entry that names the directory itself is refused when read; an
  // entry cannot hold its own directory's address, which is the hash of a block that holds it.
  auto self = f.root->Entries();
  auto dot = std::make_shared<DirentBlock>();
  dot->rec.name = ".";
  dot->rec.node_type = NodeType_DIRECTORY;
  dot->rec.node_ref = f.ref->CloneVT();
  self->AppendDirent(dot);
  self->SortDirents();
  f.root->GetCursor().MarkDirty();
  auto w = f.tx->Write(f.ctx, false);
  ASSERT_FALSE(w.err);
  auto [tx, at] = db::block::NewTransaction(f.store, nullptr, w.ref, nullptr);
  EXPECT_EQ(FSTree::New(f.ctx, at, NodeType_UNKNOWN).error().Message(),
            "directory_entry[0]: directory name cannot be reserved");
}

}  // namespace
}  // namespace db::unixfs::block
