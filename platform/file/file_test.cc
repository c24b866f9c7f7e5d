#include "platform/file/file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/testing/tempdir.h"
#include "platform/file/mapping.h"

namespace platform::file {
namespace {

std::string TempPath(const char* name) { return base::testing::ProcessDir("ost-file") + "/" + name; }

TEST(File, ReadWritePunchAndEOF) {
  std::string path = TempPath("rw");
  auto f = File::Open(path, false);
  ASSERT_TRUE(f) << f.error().Message();
  std::string data(8192, 'x');
  ASSERT_FALSE(f->WriteAt({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, 0).err);
  ASSERT_FALSE(f->Punch(0, 4096));
  std::vector<uint8_t> buf(8192);
  IoResult r = f->ReadAt(buf, 0);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(buf[0], 0) << "a punched range reads as zeros";
  EXPECT_EQ(buf[4096], 'x');
  r = f->ReadAt(buf, 4096);
  EXPECT_EQ(r.n, 4096u);
  EXPECT_EQ(r.err, ErrEOF());
  EXPECT_FALSE(File::Open(TempPath("missing"), true));
  auto a = f->Identify(), b = File::Open(path, true)->Identify();
  EXPECT_EQ(*a, *b) << "two opens of one path have one identity";
}

// A mapping made over a short file shows what is written later, at the same addresses, and a
// punched range reads as zeros through it.
TEST(Mapping, ShowsGrowthAndHolesInPlace) {
  auto f = File::Open(TempPath("map"), false);
  ASSERT_TRUE(f);
  std::string a(4096, 'a'), b(8192, 'b');
  ASSERT_FALSE(f->WriteAt({reinterpret_cast<const uint8_t*>(a.data()), a.size()}, 0).err);
  auto m = Mapping::Map(*f, uint64_t{1} << 30);
  ASSERT_TRUE(m) << m.error().Message();
  const uint8_t* base = m->data();
  EXPECT_EQ(base[4095], 'a');
  ASSERT_FALSE(f->WriteAt({reinterpret_cast<const uint8_t*>(b.data()), b.size()}, 4096).err);
  EXPECT_EQ(m->data(), base);
  EXPECT_EQ(base[4096 + 8191], 'b') << "grown into the mapping";
  ASSERT_FALSE(f->Punch(4096, 4096));
  EXPECT_EQ(base[4096], 0);
  EXPECT_EQ(base[8192], 'b');
  Mapping moved = std::move(*m);
  EXPECT_EQ(moved.data(), base);
  EXPECT_EQ(m->data(), nullptr);
  EXPECT_FALSE(Mapping::Map(*f, 0)) << "an empty mapping";
}

TEST(File, LocksConflictBetweenOpensAndProcesses) {
  std::string path = TempPath("locks");
  auto a = File::Open(path, false);
  auto b = File::Open(path, false);
  ASSERT_TRUE(a && b);
  uint64_t off = uint64_t{1} << 40;
  EXPECT_TRUE(*a->Lock(off, false));
  EXPECT_FALSE(*b->Lock(off, false)) << "a second open in one process conflicts";
  EXPECT_TRUE(*b->Lock(off + 1, false)) << "another byte is free";
  a->Unlock(off);
  EXPECT_TRUE(*b->Lock(off, false));
  b->Unlock(off);

  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto c = File::Open(path, true);
    bool ok = c && *c->Lock(off, false);
    char x = ok ? 1 : 0;
    [[maybe_unused]] auto w = ::write(ready[1], &x, 1);
    [[maybe_unused]] auto r = ::read(go[0], &x, 1);
    ::_exit(0);  // ending the process releases the lock
  }
  char x = 0;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  ASSERT_EQ(x, 1);
  EXPECT_FALSE(*a->Lock(off, false));
  ASSERT_EQ(::write(go[1], &x, 1), 1);
  EXPECT_TRUE(*a->Lock(off, true)) << "a waiting lock is taken once the holder ends";
  int status;
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace platform::file
