#include "db/unixfs/handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "db/unixfs/handle_cursor.h"
#include "db/unixfs/handle_testing.h"
#include "db/unixfs/inode.h"

namespace db::unixfs {
namespace {

namespace ue = unixfs::errors;
using testing::At;
using testing::Bytes;
using testing::HandleFixture;

const NodeTypeFlags kDir(true, false, false), kFile(false, true, false);

TEST(UnixFSHandle, CreateWriteReadListAndRemove) {
  HandleFixture f;
  ASSERT_FALSE(f.root->MkdirAll(f.ctx, {"a", "b"}, 0750, At(10)));
  auto b = f.Open("a/b");
  ASSERT_TRUE(b);
  ASSERT_FALSE(b->Mknod(f.ctx, false, {"f"}, kFile, 0600, At(11)));
  auto file = f.Open("a/b/f");
  ASSERT_FALSE(file->WriteAt(f.ctx, 0, Bytes("hello world"), At(12)));
  EXPECT_EQ(*file->GetSize(f.ctx), 11u);  // buffered, not written yet
  EXPECT_TRUE(f.writer->writes.empty());
  EXPECT_EQ(f.Read(file), "hello world");  // a read flushes first
  EXPECT_EQ(f.writer->writes.size(), 1u);
  auto info = *file->GetFileInfo(f.ctx);
  EXPECT_EQ(info->Name(), "f");
  EXPECT_EQ(info->Size(), 11);
  EXPECT_EQ(info->Mode(), 0600u);
  EXPECT_EQ(info->ModTime(), At(12));
  EXPECT_EQ((*f.Open("a")->GetFileInfo(f.ctx))->Mode(), kModeDir | 0750);
  EXPECT_EQ(f.List(b), (std::vector<std::string>{"f"}));

  std::vector<uint8_t> buf(4);
  EXPECT_EQ(b->ReadAt(f.ctx, 0, buf).second, ue::ErrNotFile());
  EXPECT_EQ(b->Symlink(f.ctx, false, "", {"x"}, false, At(1)), ue::ErrEmptyPath());
  ASSERT_FALSE(b->Symlink(f.ctx, false, "l", {"f"}, false, At(1)));
  auto link = b->Readlink(f.ctx, "l");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->parts, (Path{"f"}));

  // Another handle removes the file: every later operation of the first answers NOT_EXIST.
  ASSERT_FALSE(f.Open("a/b")->Remove(f.ctx, {"f"}, At(13)));
  EXPECT_EQ(file->GetSize(f.ctx).error(), ue::ErrNotExist());
  EXPECT_EQ(file->ReadAt(f.ctx, 0, buf).second, ue::ErrNotExist());
  EXPECT_EQ(f.List(b), (std::vector<std::string>{"l"}));
  // A lookup of the name makes a fresh inode in its place.
  ASSERT_FALSE(b->Mknod(f.ctx, false, {"f"}, kFile, 0, At(14)));
  auto again = f.Open("a/b/f");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->GetSize(f.ctx), 0u);
  // Handles below a removed directory answer NOT_EXIST too.
  ASSERT_FALSE(f.root->Remove(f.ctx, {"a"}, At(15)));
  EXPECT_EQ(again->GetSize(f.ctx).error(), ue::ErrNotExist());
  EXPECT_EQ(b->GetSize(f.ctx).error(), ue::ErrNotExist());
  file->Release();
  again->Release();
  b->Release();
}

TEST(UnixFSHandle, PathLookups) {
  HandleFixture f;
  ASSERT_FALSE(f.root->MkdirAll(f.ctx, {"a", "c"}, 0, At(1)));
  ASSERT_FALSE(f.root->Mknod(f.ctx, false, {"file"}, kFile, 0, At(1)));
  auto got = f.root->LookupPathPts(f.ctx, {"a", "b", "c"});
  EXPECT_EQ(got.err, ue::ErrNotExist());
  EXPECT_EQ(got.resolved, (Path{"a"}));
  ASSERT_TRUE(got.handle);
  EXPECT_EQ(got.handle->GetName(), "a");
  got.handle->Release();
  auto handles = f.root->LookupPathPtsHandles(f.ctx, {"a", ".", "c"});
  EXPECT_FALSE(handles.err);
  EXPECT_EQ(handles.handles.size(), 3u);
  for (auto& h : handles.handles) h->Release();
  auto bad = f.root->LookupPath(f.ctx, "../x");
  EXPECT_EQ(bad.err.Message(), "lookup ../x: invalid argument");
  EXPECT_TRUE(base::errors::Is(bad.err, ue::ErrInvalid()));
  EXPECT_EQ(f.root->MkdirAll(f.ctx, {"file", "x"}, 0, At(1)), ue::ErrNotDirectory());
  EXPECT_EQ(f.root->MkdirAllPath(f.ctx, "/p/q", 0700, At(1)), Error());
  EXPECT_EQ(*f.Open("p/q")->GetPermissions(f.ctx), 0700u);
  auto deep = f.root->MkdirAllPathLookup(f.ctx, "p/q/r", 0, At(1));
  ASSERT_TRUE(deep);
  EXPECT_EQ((*deep)->GetName(), "r");
  (*deep)->Release();
  auto pre = NewFSHandleWithPrefix(f.ctx, NewFSCursorGetterWithHandle(f.root), {"a", "c"}, false,
                                   At(1));
  ASSERT_TRUE(pre);
  EXPECT_EQ((*pre)->GetName(), "c");
  (*pre)->Release();
  // Copy onto itself does nothing.
  auto a = f.Open("a");
  EXPECT_FALSE(a->Copy(f.ctx, a, "x", At(1)));
  ASSERT_FALSE(f.Open("file")->Copy(f.ctx, a, "copied", At(1)));
  EXPECT_EQ(f.List(a), (std::vector<std::string>{"c/", "copied"}));
  a->Release();
}

TEST(UnixFSHandle, ReleasingTheLastHandleReleasesTheTree) {
  block::testing::TreeFixture tree;
  Context ctx;
  db::bucket::lookup::Cursor bls;
  bls.SetTransactionStore(tree.store);
  bls.SetRootRef(tree.ref.get());
  auto w = std::make_shared<block::fs::Writer>();
  auto fs = block::fs::NewFS(ctx, block::NodeType_DIRECTORY, std::move(bls), w);
  w->SetFS(fs);
  auto root = NewFSHandle(fs);
  ASSERT_FALSE(root->MkdirAll(ctx, {"a", "b", "c"}, 0, At(1)));
  auto deep = root->LookupPath(ctx, "a/b/c");
  ASSERT_FALSE(deep.err);
  std::atomic<int> calls{0};
  deep.handle->AddReleaseCallback([&] { calls++; });
  root->Release();
  EXPECT_FALSE(fs->CheckReleased());  // a descendant still holds the tree
  InodePtr c = deep.handle->GetInode();
  deep.handle->Release();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(c->Released());
  EXPECT_TRUE(c->Parent()->Released());
  EXPECT_TRUE(fs->CheckReleased());
  deep.handle->AddReleaseCallback([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

// 250 contiguous writes of 4 KiB reach the backing file system as one write.
TEST(UnixFSHandle, WriteBufferingCollectsOneOptimalWrite) {
  HandleFixture f;
  ASSERT_FALSE(f.root->Mknod(f.ctx, false, {"big"}, kFile, 0, At(1)));
  auto h = f.Open("big");
  std::string chunk(4096, 'x');
  for (int i = 0; i < 250; i++) {
    chunk[0] = static_cast<char>('a' + i % 26);
    ASSERT_FALSE(h->WriteAt(f.ctx, int64_t(i) * 4096, Bytes(chunk), At(100 + i)));
  }
  ASSERT_EQ(f.writer->writes.size(), 1u);
  EXPECT_EQ(f.writer->writes[0], std::make_pair(int64_t(0), size_t(1024000)));
  EXPECT_EQ(f.writer->write_times[0], At(349));
  std::string all = f.Read(h);
  ASSERT_EQ(all.size(), 1024000u);
  EXPECT_EQ(all[4096 * 27], 'b');

  // A write that does not continue the buffer flushes it first; one of the optimal size goes
  // straight through when nothing is buffered.
  f.writer->writes.clear();
  ASSERT_FALSE(h->WriteAt(f.ctx, 0, Bytes("AB"), At(1)));
  ASSERT_FALSE(h->WriteAt(f.ctx, 10, Bytes("CD"), At(2)));
  EXPECT_EQ(f.writer->writes, (std::vector<std::pair<int64_t, size_t>>{{0, 2}}));
  ASSERT_FALSE(h->Sync(f.ctx));
  std::string large(1024000, 'z');
  ASSERT_FALSE(h->WriteAt(f.ctx, 0, Bytes(large), At(3)));
  EXPECT_EQ(f.writer->writes.back(), std::make_pair(int64_t(0), size_t(1024000)));
  EXPECT_EQ(f.writer->writes.size(), 3u);
  // The same large write while bytes are buffered is appended and flushed with them.
  ASSERT_FALSE(h->WriteAt(f.ctx, 0, Bytes("q"), At(4)));
  ASSERT_FALSE(h->WriteAt(f.ctx, 1, Bytes(large), At(5)));
  EXPECT_EQ(f.writer->writes.back(), std::make_pair(int64_t(0), size_t(1024001)));
  h->Release();
}

TEST(UnixFSHandle, IdleFlushAndUnreportedErrors) {
  HandleFixture f;
  ASSERT_FALSE(f.root->Mknod(f.ctx, false, {"f"}, kFile, 0, At(1)));
  auto h = f.Open("f");
  ASSERT_FALSE(h->WriteAt(f.ctx, 0, Bytes("0123456789"), At(2)));
  EXPECT_EQ(*h->GetSize(f.ctx), 10u);
  EXPECT_EQ(*h->GetModTimestamp(f.ctx), At(2));
  EXPECT_TRUE(f.writer->writes.empty());
  EXPECT_EQ(f.timers.FireArmed(), 1);
  EXPECT_EQ(f.writer->writes.size(), 1u);

  // A background flush that fails is reported once, by the next write.
  ASSERT_FALSE(h->WriteAt(f.ctx, 10, Bytes("more"), At(3)));
  f.writer->err = base::errors::New("disk refused");
  EXPECT_EQ(f.timers.FireArmed(), 1);
  f.writer->err = nullptr;
  EXPECT_EQ(h->WriteAt(f.ctx, 14, Bytes("x"), At(4)).Message(), "disk refused");
  EXPECT_FALSE(h->WriteAt(f.ctx, 10, Bytes("again"), At(5)));
  EXPECT_FALSE(h->Sync(f.ctx));
  EXPECT_EQ(f.Read(h), "0123456789again");
  // A handle's release flushes what it buffered.
  ASSERT_FALSE(h->WriteAt(f.ctx, 15, Bytes("!"), At(6)));
  h->Release();
  EXPECT_EQ(f.Read(f.Open("f")), "0123456789again!");
  EXPECT_EQ(f.root->WriteAt(f.ctx, 0, Bytes("x"), At(1)), ue::ErrNotFile());
}

TEST(UnixFSHandle, HandlesFollowRootChanges) {
  HandleFixture f;
  ASSERT_FALSE(f.root->Mknod(f.ctx, false, {"f"}, kFile, 0, At(1)));
  auto a = f.Open("f");
  auto b = f.Open("f");
  ASSERT_FALSE(a->WriteAt(f.ctx, 0, Bytes("one"), At(2)));
  ASSERT_FALSE(a->Sync(f.ctx));
  EXPECT_EQ(f.Read(b), "one");
  ASSERT_FALSE(b->Truncate(f.ctx, 1, At(3)));
  EXPECT_EQ(f.Read(a), "o");
  a->Release();
  b->Release();
}

TEST(UnixFSHandle, Rename) {
  HandleFixture f;
  ASSERT_FALSE(f.root->MkdirAll(f.ctx, {"d", "sub", "deep"}, 0, At(1)));
  ASSERT_FALSE(f.root->MkdirAll(f.ctx, {"e"}, 0, At(1)));
  ASSERT_FALSE(f.Open("d/sub/deep")->Mknod(f.ctx, false, {"x"}, kFile, 0, At(1)));
  auto d = f.Open("d");
  auto sub = f.Open("d/sub");
  EXPECT_EQ(d->Rename(f.ctx, sub, "in", At(2)), ue::ErrMoveToSelf());
  EXPECT_EQ(d->Rename(f.ctx, d, "in", At(2)), ue::ErrMoveToSelf());

  // A directory with handles on two descendants: both follow it.
  auto deep = f.Open("d/sub/deep");
  auto x = f.Open("d/sub/deep/x");
  InodePtr old_x = x->GetInode();
  auto e = f.Open("e");
  ASSERT_FALSE(d->Rename(f.ctx, e, "moved", At(3)));
  EXPECT_EQ(f.List(f.root), (std::vector<std::string>{"e/"}));
  EXPECT_EQ(f.List(e), (std::vector<std::string>{"moved/"}));
  EXPECT_TRUE(old_x->Released());
  ASSERT_FALSE(x->WriteAt(f.ctx, 0, Bytes("moved along"), At(4)));
  ASSERT_FALSE(x->Sync(f.ctx));
  EXPECT_EQ(f.Read(f.Open("e/moved/sub/deep/x")), "moved along");
  EXPECT_EQ(f.List(deep), (std::vector<std::string>{"x"}));
  EXPECT_EQ(d->GetName(), "moved");

  // Within its own directory.
  ASSERT_FALSE(x->Rename(f.ctx, deep, "y", At(5)));
  EXPECT_EQ(f.List(deep), (std::vector<std::string>{"y"}));
  EXPECT_EQ(x->GetName(), "y");
  EXPECT_EQ(f.Read(x), "moved along");

  // Onto a name that has an inode with handles: both sets of handles share one inode.
  ASSERT_FALSE(deep->Mknod(f.ctx, false, {"z"}, kFile, 0, At(6)));
  auto z = f.Open("e/moved/sub/deep/z");
  ASSERT_FALSE(x->Rename(f.ctx, deep, "z", At(7)));
  EXPECT_EQ(z->GetInode(), x->GetInode());
  EXPECT_EQ(f.Read(z), "moved along");
  for (auto* h : {&d, &sub, &deep, &x, &e, &z}) (*h)->Release();
}

// Two renames whose source of one is the other's destination directory, and the reverse, lock the
// same inodes in opposite order; both finish.
TEST(UnixFSHandle, OpposedRenamesFinish) {
  HandleFixture f;
  auto [ctx, cancel] = base::context::WithTimeout(f.ctx, std::chrono::seconds(60));
  for (int round = 0; round < 20; round++) {
    ASSERT_FALSE(f.root->MkdirAll(ctx, {"p", "q"}, 0, At(1)));
    ASSERT_FALSE(f.root->MkdirAll(ctx, {"r"}, 0, At(1)));
    ASSERT_FALSE(f.Open("r")->Mknod(ctx, false, {"s"}, kFile, 0, At(1)));
    auto p = f.Open("p");
    auto r = f.Open("r");
    auto q = f.Open("p/q");
    auto s = f.Open("r/s");
    Error e1, e2;
    std::thread t1([&] { e1 = q->Rename(ctx, r, "q", At(2)); });
    std::thread t2([&] { e2 = s->Rename(ctx, p, "s", At(2)); });
    t1.join();
    t2.join();
    ASSERT_FALSE(e1) << e1.Message();
    ASSERT_FALSE(e2) << e2.Message();
    EXPECT_EQ(f.List(p), (std::vector<std::string>{"s"}));
    EXPECT_EQ(f.List(r), (std::vector<std::string>{"q/"}));
    for (auto* h : {&p, &r, &q, &s}) (*h)->Release();
    ASSERT_FALSE(f.root->Remove(ctx, {"p", "r"}, At(3)));
  }
}

// Many tasks renaming, writing and removing in one tree. Every operation runs under one context
// with a deadline: a deadlock ends the test with a cancellation instead of hanging it. The count
// of operations per task is OST_UNIXFS_STRESS_OPS (default 60).
TEST(UnixFSHandle, ConcurrentRenameWriteRemoveStress) {
  HandleFixture f;
  int ops = 60;
  if (const char* env = std::getenv("OST_UNIXFS_STRESS_OPS")) ops = std::atoi(env);
  auto [ctx, cancel] = base::context::WithTimeout(f.ctx, std::chrono::seconds(120));
  const std::vector<std::string> dirs = {"a", "b", "c"};
  for (const auto& d : dirs) ASSERT_FALSE(f.root->MkdirAll(ctx, {d}, 0, At(1)));
  std::atomic<int> deadline_hits{0};
  auto worker = [&](int seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < ops && !ctx.IsDone(); i++) {
      const std::string& from = dirs[rng() % dirs.size()];
      const std::string& to = dirs[rng() % dirs.size()];
      std::string name = "f" + std::to_string(rng() % 4);
      auto dir = f.root->Lookup(ctx, from);
      if (!dir) continue;
      Error err;
      switch (rng() % 4) {
        case 0:
          err = (*dir)->Mknod(ctx, false, {name}, kFile, 0, At(i + 1));
          break;
        case 1: {
          auto file = (*dir)->Lookup(ctx, name);
          if (file) {
            err = (*file)->WriteAt(ctx, 0, Bytes("data"), At(i + 1));
            if (!err) err = (*file)->Sync(ctx);
            (*file)->Release();
          }
          break;
        }
        case 2: {
          auto file = (*dir)->Lookup(ctx, name);
          auto target = f.root->Lookup(ctx, to);
          if (file && target) err = (*file)->Rename(ctx, *target, name, At(i + 1));
          if (file) (*file)->Release();
          if (target) (*target)->Release();
          break;
        }
        case 3:
          err = (*dir)->Remove(ctx, {name}, At(i + 1));
          break;
      }
      if (err == ue::ErrContextCanceled() || base::errors::Is(err, base::context::Canceled())) {
        deadline_hits++;
      }
      (*dir)->Release();
    }
  };
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; t++) tasks.emplace_back(worker, t + 1);
  for (auto& t : tasks) t.join();
  EXPECT_FALSE(ctx.IsDone()) << "deadline reached: a deadlock or a stall";
  EXPECT_EQ(deadline_hits.load(), 0);
  // The tree is still whole: every directory lists.
  for (const auto& d : dirs) {
    auto h = f.Open(d);
    ASSERT_TRUE(h);
    (void)f.List(h);
    h->Release();
  }
}

TEST(UnixFSHandleCursor, CursorsGettersAndListings) {
  HandleFixture f;
  ASSERT_FALSE(f.root->Mknod(f.ctx, false, {"a", "b", "c", "d", "e"}, kFile, 0, At(1)));
  auto list = ReaddirAllToDirEntries(f.ctx, 1, 2, f.root);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name(), "b");
  EXPECT_EQ((*list)[1].Name(), "c");
  EXPECT_EQ(ReaddirAllToDirEntries(f.ctx, 0, 0, f.root)->size(), 5u);

  auto c = f.root->Clone(f.ctx);
  ASSERT_TRUE(c);
  int rel_calls = 0;
  auto keep = NewFSHandleCursor(*c, false, [&] { rel_calls++; });
  ASSERT_TRUE(keep->GetCursorOps(f.ctx));
  keep->Release();
  EXPECT_FALSE((*c)->CheckReleased());
  EXPECT_EQ(rel_calls, 0);
  EXPECT_EQ(keep->GetCursorOps(f.ctx).error(), ue::ErrReleased());

  auto getter = NewFSCursorGetterWithHandle(*c);
  auto c1 = getter->GetProxyCursor(f.ctx);
  auto c2 = getter->GetProxyCursor(f.ctx);
  ASSERT_TRUE(c1 && c2);
  EXPECT_NE(*c1, *c2);
  // A handle tree over a handle cursor reaches the same files.
  auto nested = NewFSHandle(getter);
  auto got = nested->LookupPath(f.ctx, "e");
  ASSERT_FALSE(got.err) << got.err.Message();
  got.handle->Release();
  nested->Release();  // the nested tree owned the getter
  EXPECT_TRUE(getter->CheckReleased());
  auto unowned = NewFSCursorGetterWithHandle(*c);
  (*c)->Release();
  auto after = unowned->GetProxyCursor(f.ctx);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "fs cursor getter handle: cursor or inode released");
  EXPECT_TRUE(base::errors::Is(after.error(), ue::ErrReleased()));

  auto owning = f.root->Clone(f.ctx);
  auto own = NewFSHandleCursor(*owning, true, [&] { rel_calls++; });
  own->Release();
  own->Release();
  EXPECT_TRUE((*owning)->CheckReleased());
  EXPECT_EQ(rel_calls, 1);
}

}  // namespace
}  // namespace db::unixfs
