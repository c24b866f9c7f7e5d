#include "db/unixfs/treefs/treefs.h"

#include <gtest/gtest.h>

#include "db/unixfs/errors/errors.h"
#include "db/unixfs/handle_testing.h"

namespace db::unixfs::treefs {
namespace {

namespace ue = unixfs::errors;
using testing::At;
using testing::Bytes;

const NodeTypeFlags kFile(false, true, false);

struct TreeFixture : testing::HandleFixture {
  std::unique_ptr<FS> tree;
  TreeFixture() {
    EXPECT_FALSE(root->MkdirAll(ctx, {"d"}, 0755, At(1)));
    auto d = Open("d");
    EXPECT_FALSE(d->Mknod(ctx, false, {"a", "b", "c"}, kFile, 0644, At(1)));
    EXPECT_FALSE(root->Mknod(ctx, false, {"empty", "f"}, kFile, 0644, At(1)));
    auto f = Open("f");
    EXPECT_FALSE(f->WriteAt(ctx, 0, Bytes("0123456789"), At(2)));
    EXPECT_FALSE(f->Sync(ctx));
    f->Release();
    d->Release();
    tree = NewFS(ctx, root, {nullptr, [](FS&) {}});
  }
};

std::vector<std::string> Names(const std::vector<FSDirEntry>& ents) {
  std::vector<std::string> out;
  for (const auto& e : ents) out.push_back(e.Name());
  return out;
}

TEST(UnixFSTreeFS, NamesAndMissingPaths) {
  TreeFixture t;
  for (std::string bad : {"", "/f", "f/", "d//a", "./f", "d/.", "..", "d/../f", "\xff"}) {
    SCOPED_TRACE(bad);
    std::vector<Error> errs = {t.tree->Open(bad).error(), t.tree->Stat(bad).error(),
                               t.tree->ReadDir(bad).error(), t.tree->ReadFile(bad).error()};
    for (const Error& err : errs) {
      EXPECT_EQ(err.Message(), "open " + bad + ": invalid argument");
      EXPECT_TRUE(base::errors::Is(err, ue::ErrInvalid()));
    }
  }
  auto root = t.tree->Stat(".");
  ASSERT_TRUE(root);
  EXPECT_TRUE((*root)->IsDir());
  EXPECT_EQ(Names(*t.tree->ReadDir(".")), (std::vector<std::string>{"d", "empty", "f"}));

  struct Case {
    Error err;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {t.tree->Open("d/x").error(), "open d/x: file does not exist"},
           {t.tree->Stat("x").error(), "stat x: file does not exist"},
           {t.tree->ReadFile("x/y").error(), "read x/y: file does not exist"}}) {
    EXPECT_EQ(c.err.Message(), c.want);
    EXPECT_TRUE(base::errors::Is(c.err, ue::ErrNotExist()));
  }
  EXPECT_TRUE(base::errors::Is(t.tree->ReadDir("x").error(), ue::ErrNotExist()));
  EXPECT_FALSE(NewFS(t.ctx, nullptr, {}));
  EXPECT_EQ(t.tree->GetHandle(), t.root);
}

TEST(UnixFSTreeFS, ReadFileAndItsLimit) {
  TreeFixture t;
  auto got = t.tree->ReadFile("f");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "0123456789");
  EXPECT_TRUE(t.tree->ReadFile("empty")->empty());
  auto f = t.Open("empty");
  ASSERT_FALSE(f->Truncate(t.ctx, kMaxReadFileSize + 1, At(3)));
  ASSERT_FALSE(f->Sync(t.ctx));
  f->Release();
  EXPECT_EQ(t.tree->ReadFile("empty").error().Message(),
            "file size too large for ReadFile: 4294967297 bytes");
}

TEST(UnixFSTreeFS, OpenFileReadsSeeksAndListings) {
  TreeFixture t;
  auto file = t.tree->Open("f");
  ASSERT_TRUE(file);
  FSFile& f = **file;
  std::vector<uint8_t> buf(6);
  auto [n, err] = f.Read(buf);
  EXPECT_EQ(n, 6);
  EXPECT_FALSE(err);
  std::tie(n, err) = f.Read(buf);  // reaches the end: bytes, no error
  EXPECT_EQ(n, 4);
  EXPECT_FALSE(err);
  std::tie(n, err) = f.Read(buf);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err, ue::ErrEOF());
  EXPECT_EQ(f.Seek(-1, 0), std::make_pair(int64_t{-1}, ue::ErrEOF()));
  EXPECT_EQ(f.Seek(4, 3), std::make_pair(int64_t{0}, Error()));
  EXPECT_EQ(f.Seek(-2, 2), std::make_pair(int64_t{8}, Error()));
  EXPECT_TRUE(base::errors::Is(f.ReadDir(1).error(), ue::ErrNotDirectory()));
  EXPECT_FALSE(f.Close());
  EXPECT_FALSE(f.Close());  // acts once

  auto dir = t.tree->Open("d");
  ASSERT_TRUE(dir);
  auto first = (*dir)->ReadDir(2);
  ASSERT_TRUE(first);
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Names(*(*dir)->ReadDir(2)), (std::vector<std::string>{"c"}));
  EXPECT_EQ((*dir)->ReadDir(2).error(), ue::ErrEOF());
  (*dir)->Seek(1, 0);
  EXPECT_EQ(Names(*(*dir)->ReadDir(0)), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE((*dir)->ReadDir(0)->empty());
}

}  // namespace
}  // namespace db::unixfs::treefs
