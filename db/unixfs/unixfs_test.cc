#include "db/unixfs/unixfs.h"

#include <gtest/gtest.h>

namespace db::unixfs {
namespace {

namespace ue = unixfs::errors;

TEST(UnixFSPaths, SplitJoinAndValidate) {
  struct Split {
    const char* in;
    Path parts;
    bool absolute;
  } splits[] = {
      {"/", {}, true},        {"", {}, false},           {".", {}, false},
      {"a//b/../c/", {"a", "c"}, false}, {"/x/y", {"x", "y"}, true}, {"../a", {"..", "a"}, false},
  };
  for (const Split& c : splits) {
    SCOPED_TRACE(c.in);
    auto got = SplitPath(c.in);
    EXPECT_EQ(got.parts, c.parts);
    EXPECT_EQ(got.absolute, c.absolute);
  }
  struct Join {
    Path parts;
    bool absolute;
    const char* want;
  } joins[] = {
      {{"a", "b"}, false, "a/b"}, {{"/a"}, false, "a"}, {{"/"}, false, "."},
      {{"a"}, true, "/a"},        {{}, false, "."},     {{}, true, "/"},
  };
  for (const Join& c : joins) EXPECT_EQ(JoinPath(c.parts, c.absolute), c.want);

  struct Rel {
    const char* in;
    Path parts;
    bool ok;
  } rels[] = {
      {"/x/../../y", {"y"}, true}, {"../y", {}, false}, {"/", {}, true}, {".", {}, true},
      {"a/./b//c", {"a", "b", "c"}, true}, {"..", {}, false}, {"a/\xff", {}, false},
  };
  for (const Rel& c : rels) {
    SCOPED_TRACE(c.in);
    auto got = CleanSplitValidateRelativePath(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.parts);
    } else {
      EXPECT_EQ(got.error(), ue::ErrInvalid());
    }
  }
}

TEST(UnixFSModes, NodeTypesAndModes) {
  EXPECT_EQ(ModeString(kModeDir | 0755), "drwxr-xr-x");
  EXPECT_EQ(ModeString(0644), "-rw-r--r--");
  auto bad = FileModeToNodeType(kModeNamedPipe | 0644);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported mode / node type: prw-r--r--");
  EXPECT_TRUE((*FileModeToNodeType(kModeDir | 0700))->GetIsDirectory());
  EXPECT_TRUE((*FileModeToNodeType(0600))->GetIsFile());
  EXPECT_TRUE((*FileModeToNodeType(kModeSymlink | 0777))->GetIsSymlink());

  NodeTypeFlags none(false, false, false), link_dir(true, false, true), file(false, true, false);
  EXPECT_EQ(NodeTypeToMode(none, 0755), kModeIrregular);
  EXPECT_EQ(NodeTypeToMode(link_dir, 01755), kModeSymlink | 0755);
  EXPECT_EQ(NodeTypeToMode(file, kModeDir | 0640), 0640u);
  EXPECT_EQ(DefaultPermissions(link_dir), 0777u);
  EXPECT_EQ(DefaultPermissions(*NewFSCursorNodeType_Dir()), 0755u);
  EXPECT_EQ(DefaultPermissions(file), 0644u);
}

struct TestDirent final : FSCursorDirent {
  TestDirent(std::string n, bool d, bool f, bool l) : name(std::move(n)), dir(d), file(f), link(l) {}
  bool GetIsDirectory() const override { return dir; }
  bool GetIsFile() const override { return file; }
  bool GetIsSymlink() const override { return link; }
  std::string GetName() const override { return name; }
  std::string name;
  bool dir, file, link;
};

TEST(UnixFSModes, DirEntryTypeFallsBackToTheInfo) {
  auto odd = std::make_shared<TestDirent>("x", false, false, false);
  FSDirEntry with_info(odd, NewFileInfo("x", 1, kModeSocket | 0600, std::nullopt));
  EXPECT_EQ(with_info.Type(), kModeSocket);
  FSDirEntry without(std::make_shared<TestDirent>("d", true, false, false), nullptr);
  EXPECT_EQ(without.Type(), kModeDir);
  EXPECT_TRUE(without.IsDir());
  EXPECT_EQ(without.Info().error().Message(), "file info unavailable");
}

TEST(UnixFSCursors, CallCbsMovesTheLastIntoARemovedPlace) {
  std::string order;
  FSCursorChangeCbSlice cbs = {
      [&](const FSCursorChange&) { order += 'a'; return false; },
      [&](const FSCursorChange&) { order += 'b'; return true; },
      [&](const FSCursorChange&) { order += 'c'; return true; },
  };
  auto left = CallCbs(std::move(cbs), FSCursorChange{});
  EXPECT_EQ(order, "acb");
  ASSERT_EQ(left.size(), 2u);
  order.clear();
  CallCbs(left, FSCursorChange{});
  EXPECT_EQ(order, "cb");
}

TEST(UnixFSCursors, GetterAsksEachTimeUntilReleased) {
  Context ctx;
  int calls = 0;
  auto inner = NewFSCursorGetter(nullptr);
  auto g = NewFSCursorGetter([&](const Context&) -> Result<FSCursorPtr> {
    calls++;
    return calls == 3 ? FSCursorPtr() : FSCursorPtr(inner);
  });
  EXPECT_EQ(*g->GetProxyCursor(ctx), inner);
  EXPECT_EQ(*g->GetProxyCursor(ctx), inner);
  EXPECT_EQ(g->GetProxyCursor(ctx).error(), ue::ErrNotExist());
  EXPECT_FALSE(*g->GetCursorOps(ctx));
  EXPECT_EQ(inner->GetProxyCursor(ctx).error(), ue::ErrNotExist());
  g->Release();
  EXPECT_TRUE(g->CheckReleased());
  EXPECT_EQ(g->GetProxyCursor(ctx).error(), ue::ErrReleased());
  EXPECT_EQ(g->GetCursorOps(ctx).error(), ue::ErrReleased());
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace db::unixfs
