// Crash safety: a simulated power loss under the engine at many random points, and a second
// process killed with SIGKILL at random moments while it commits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "db/kvtx/runner.h"

#include "db/q9db/crashcheck.h"
#include "db/q9db/db.h"
#include "db/q9db/memstorage.h"
#include "db/q9db/testpeer.h"
#include "db/q9db/testutil.h"

namespace db::q9db {
namespace {

using testutil::Bg;

namespace fs = std::filesystem;

// Sanitizer builds run a quarter of the short runs.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kShare = 4;
#else
constexpr int kShare = 1;
#endif

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def / kShare;
}

// Commits numbered transactions; each also writes "last" (sometimes as a value extent, so that
// its earlier extent is freed) in the same transaction.
Error CommitNumbered(DB& db, uint64_t i) {
  auto tx = db.NewTransaction(Bg(), true);
  if (!tx) return tx.error();
  if (Error e = (*tx)->Set(Bg(), NumberedKey(i), NumberedValue(i))) return e;
  std::string last = std::to_string(i);
  last.resize(i % 3 == 0 ? 700 : last.size(), '.');
  if (Error e = (*tx)->Set(Bg(), "last", last)) return e;
  return (*tx)->Commit(Bg());
}

// After recovery: the numbered commits form a prefix of at least `acked` and at most `sent`
// entries, and "last" belongs to the newest of them.
void CheckRecovered(DB& db, uint64_t acked, uint64_t sent, uint64_t* count) {
  auto m = CountPrefix(db);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_GE(*m, acked);
  EXPECT_LE(*m, sent);
  auto tx = db.NewTransaction(Bg(), false);
  auto last = (*tx)->Get(Bg(), "last");
  ASSERT_TRUE(last);
  if (*m > 0) {
    ASSERT_TRUE(*last);
    EXPECT_EQ(std::stoull(**last), *m - 1);
  }
  *count = *m;
}

// The options of a power-loss round. Most rounds checkpoint every few commits, so that the power
// also fails during builds, saves, punches, relocation and log moves.
Options RoundOptions(int round) {
  Options o;
  o.single_process = round % 2 == 0;
  if (round % 3 != 0) o.checkpoint_min = o.checkpoint_max = 8 << 10;
  o.deltas = round % 6 == 2;
  return o;
}

// One power-loss round: its random numbers, its disk, and the database opened on it.
struct PowerRound {
  std::mt19937_64 rng;
  std::shared_ptr<MemDisk> disk;
  Options o;
  Result<std::unique_ptr<DB>> db;
  explicit PowerRound(int round)
      : rng(uint64_t(round)),
        disk(std::make_shared<MemDisk>()),
        o(RoundOptions(round)),
        db(DB::OpenStorage(std::make_unique<MemStorage>(disk), o)) {}
};

TEST(PowerLoss, RecoveryKeepsEveryDurableCommit) {
  int rounds = EnvInt("Q9DB_POWER_ROUNDS", 200);
  uint64_t checkpoints = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    PowerRound pr(round);
    ASSERT_TRUE(pr.db) << pr.db.error().Message();
    auto& [rng, disk, o, db] = pr;
    // A few commits before the power fails, then a crash at a random write or flush.
    uint64_t acked = 0, sent = 0;
    for (uint64_t before = rng() % (round % 3 ? 40 : 5); sent < before; sent++) {
      ASSERT_EQ(CommitNumbered(**db, sent), nullptr);
      acked = sent + 1;
    }
    disk->CrashAfter(int64_t(1 + rng() % 200));
    for (int k = 0; k < 80 && !disk->crashed(); k++) {
      sent++;
      if (CommitNumbered(**db, sent - 1)) break;
      acked = sent;
      if (k == 20 && round % 5 == 4 && (*db)->Checkpoint(Bg())) break;
      if (k == 30 && round % 7 == 3 && (*db)->Compact(Bg())) break;
    }
    checkpoints += (*db)->Stats().checkpoints;
    (*db)->Close();
    db->reset();
    auto after = std::make_shared<MemDisk>(disk->Image(rng, round % 4 >= 2));
    auto re = DB::OpenStorage(std::make_unique<MemStorage>(after), o);
    ASSERT_TRUE(re) << re.error().Message();
    uint64_t m = 0;
    CheckRecovered(**re, acked, sent, &m);
    if (Error e = DBTestPeer::Audit(**re)) {
      FAIL() << e.Message();
    }
    // The writer goes on from the recovered state, and the result survives another open.
    ASSERT_EQ(CommitNumbered(**re, m), nullptr);
    ASSERT_EQ((*re)->Close(), nullptr);
    re->reset();
    auto again = DB::OpenStorage(std::make_unique<MemStorage>(after), o);
    ASSERT_TRUE(again);
    CheckRecovered(**again, m + 1, m + 1, &m);
  }
  EXPECT_GT(checkpoints, 0u) << "the power should also fail around checkpoints";
}

// Several committers at once, so that commits go out in groups (blind locked writers and
// optimistic ones, plain and now and then ordered): after the power fails, each committer's
// commits are a prefix of what it sent that holds every one acknowledged as durable, and an
// optimistic committer's counter, read and raised in each of its commits, matches that prefix.
TEST(PowerLoss, GroupedCommitsKeepEveryAcknowledgedOne) {
  int rounds = EnvInt("Q9DB_GROUP_ROUNDS", 80);
  constexpr int kCommitters = 4;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    PowerRound pr(round);
    ASSERT_TRUE(pr.db) << pr.db.error().Message();
    auto& [rng, disk, o, db] = pr;
    disk->CrashAfter(int64_t(1 + rng() % 400));
    std::vector<uint64_t> acked(kCommitters), sent(kCommitters);
    std::vector<std::thread> threads;
    for (int t = 0; t < kCommitters; t++) {
      threads.emplace_back([&, t, seed = rng()] {
        std::mt19937_64 r(seed);
        std::string prefix = fmt::format("g/{}/", t), counter = fmt::format("c/{}", t);
        bool optimistic = t % 2 == 1;
        for (uint64_t i = 0; i < 60; i++) {
          auto ctx = optimistic ? kvtx::WithOptimistic(Bg()) : Bg();
          auto tx = (*db)->NewTransaction(ctx, true);
          if (!tx) return;
          if (optimistic) {
            auto c = (*tx)->Get(ctx, counter);
            if (!c) return;
            if (*c != (i == 0 ? std::nullopt : std::optional(std::to_string(i)))) {
              ADD_FAILURE() << counter << " reads " << c->value_or("nothing") << " before " << i;
              return;
            }
            if ((*tx)->Set(ctx, counter, std::to_string(i + 1))) return;
          }
          if ((*tx)->Set(ctx, NumberedKey(i, prefix), NumberedValue(i))) return;
          sent[t] = i + 1;
          bool ordered = r() % 8 == 0;
          auto* otx = dynamic_cast<kvtx::OrderedCommitTx*>(tx->get());
          if (ordered ? otx->CommitOrdered(ctx) : (*tx)->Commit(ctx)) return;
          if (!ordered) acked[t] = i + 1;
        }
      });
    }
    for (auto& th : threads) th.join();
    (*db)->Close();
    db->reset();
    auto after = std::make_shared<MemDisk>(disk->Image(rng, round % 4 >= 2));
    auto re = DB::OpenStorage(std::make_unique<MemStorage>(after), o);
    ASSERT_TRUE(re) << re.error().Message();
    for (int t = 0; t < kCommitters; t++) {
      auto m = CountPrefix(**re, fmt::format("g/{}/", t));
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_GE(*m, acked[t]) << "committer " << t << " lost an acknowledged commit";
      EXPECT_LE(*m, sent[t]) << "committer " << t;
      if (t % 2 == 1) {
        auto tx = (*re)->NewTransaction(Bg(), false);
        auto c = (*tx)->Get(Bg(), fmt::format("c/{}", t));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->value_or("0"), std::to_string(*m)) << "committer " << t;
      }
    }
    if (Error e = DBTestPeer::Audit(**re)) {
      FAIL() << e.Message();
    }
    ASSERT_EQ((*re)->Close(), nullptr);
  }
}

// The power fails while a new file is being created, at each of its writes and flushes in turn:
// the file opens afterwards, as a new database, and takes commits.
TEST(PowerLoss, CreationCutShortStartsOver) {
  for (int at = 1; at <= 14; at++) {
    for (int variant = 0; variant < 4; variant++) {
      SCOPED_TRACE("crash at " + std::to_string(at) + ", variant " + std::to_string(variant));
      std::mt19937_64 rng(at * 4 + variant);
      auto disk = std::make_shared<MemDisk>();
      disk->CrashAfter(at);
      Options o;
      o.single_process = true;
      auto db = DB::OpenStorage(std::make_unique<MemStorage>(disk), o);
      if (db) (*db)->Close();
      auto after = std::make_shared<MemDisk>(disk->Image(rng, variant % 2 == 1));
      auto re = DB::OpenStorage(std::make_unique<MemStorage>(after), o);
      ASSERT_TRUE(re) << re.error().Message();
      ASSERT_EQ(CommitNumbered(**re, 0), nullptr);
      uint64_t m = 0;
      CheckRecovered(**re, 1, 1, &m);
      ASSERT_EQ((*re)->Close(), nullptr);
    }
  }
}

// What is not a creation cut short keeps its bytes: a file of other contents, and a database
// with commits whose header page was lost.
TEST(PowerLoss, OnlyUnfinishedCreationsStartOver) {
  Options o;
  o.single_process = true;
  std::string other(3 * kPageSize, 'x');
  auto disk = std::make_shared<MemDisk>(other);
  auto db = DB::OpenStorage(std::make_unique<MemStorage>(disk), o);
  EXPECT_FALSE(db);
  std::mt19937_64 rng(1);
  EXPECT_EQ(disk->Image(rng, false), other);

  auto full = std::make_shared<MemDisk>();
  db = DB::OpenStorage(std::make_unique<MemStorage>(full), o);
  ASSERT_TRUE(db);
  ASSERT_EQ(CommitNumbered(**db, 0), nullptr);
  ASSERT_EQ((*db)->Close(), nullptr);
  std::string img = full->Image(rng, false);
  std::fill_n(img.begin(), kPageSize, '\0');
  auto lost = std::make_shared<MemDisk>(img);
  db = DB::OpenStorage(std::make_unique<MemStorage>(lost), o);
  EXPECT_FALSE(db) << "a database with commits is never created again";
  EXPECT_EQ(lost->Image(rng, false), img);
}

std::string TempDir() {
  fs::path parent = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return base::testing::ProcessDir("ost-q9db-crash", parent);
}

// Starts the child program with its stdout on a pipe; returns its pid and the pipe's read end.
std::pair<pid_t, int> Spawn(std::vector<std::string> args) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {-1, -1};
  std::vector<char*> argv;
  const char* env = std::getenv("Q9DB_CHILD");
  std::string child = env ? env : Q9DB_CHILD;
  argv.push_back(child.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  return {pid, p[0]};
}

bool ReadFull(int fd, void* buf, size_t n) {
  auto* b = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

TEST(KillTest, AcknowledgedCommitsSurviveSigkill) {
  int kills = EnvInt("Q9DB_KILLS", 200);
  std::string path = TempDir() + "/kill.db";
  std::mt19937_64 rng(EnvInt("Q9DB_SEED", kShare));
  uint64_t have = 0;
  for (int k = 0; k < kills; k++) {
    SCOPED_TRACE("kill " + std::to_string(k));
    // Every other child checkpoints every few commits, so that kills land in builds and saves.
    ::setenv("Q9DB_CHILD_SMALL", k % 2 ? "1" : "0", 1);
    auto [pid, fd] = Spawn({"commit", path, std::to_string(have)});
    ASSERT_GT(pid, 0);
    // Kill after a random number of acknowledgements: none (during open or recovery), or a
    // few, with the next commit on its way.
    uint64_t want = rng() % 4 == 0 ? 0 : rng() % 6;
    uint64_t acked = 0, ack;
    while (acked < want && ReadFull(fd, &ack, sizeof ack)) {
      ASSERT_EQ(ack, have + acked);
      acked++;
    }
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    while (ReadFull(fd, &ack, sizeof ack)) acked++;  // written before the kill
    ::close(fd);
    auto db = DB::Open(path, Options{});
    ASSERT_TRUE(db) << db.error().Message();
    auto m = CountPrefix(**db);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_GE(*m, have + acked) << "an acknowledged commit is missing";
    EXPECT_LE(*m, have + acked + 1) << "at most the commit in flight is extra";
    have = *m;
    // Every page of the file is still accounted for: a process killed in the middle of a
    // checkpoint, a compaction or a punch leaks nothing.
    if (Error e = DBTestPeer::Audit(**db)) {
      FAIL() << e.Message();
    }
    // Now and then the checker checkpoints, so that the log the next processes replay stays
    // short however long the run is (and kills land after checkpoints made by another process).
    if (k % 32 == 31) {
      ASSERT_EQ((*db)->Checkpoint(Bg()), nullptr);
    }
    ASSERT_EQ((*db)->Close(), nullptr);
  }
  std::printf("%d kills, %llu commits kept\n", kills, static_cast<unsigned long long>(have));
}

TEST(MultiProcess, ReadersInOtherProcessesSeeCommitsThroughChangeSignals) {
  std::string path = TempDir() + "/shared.db";
  auto db = DB::Open(path, Options{});
  ASSERT_TRUE(db);
  std::vector<std::pair<pid_t, int>> readers;
  for (int i = 0; i < 2; i++) {
    readers.push_back(Spawn({"wait", path, "5"}));
    char ready;
    ASSERT_TRUE(ReadFull(readers.back().second, &ready, 1));
  }
  auto [pid, fd] = Spawn({"commit", path, "0", "5"});
  int status;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fd);
  for (auto [rp, rfd] : readers) {
    ASSERT_EQ(::waitpid(rp, &status, 0), rp);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader missed the commits";
    ::close(rfd);
  }
  auto [ctx, cancel] = base::context::WithTimeout(Bg(), std::chrono::minutes(1));
  EXPECT_EQ((*db)->WaitSeq(ctx, 5), nullptr) << "this process follows too";
  cancel();
  auto shared = (*db)->Shared();
  EXPECT_FALSE(*shared) << "every other process has closed";
  auto m = CountPrefix(**db);
  EXPECT_EQ(*m, 5u);
  ASSERT_EQ((*db)->Close(), nullptr);
}

}  // namespace
}  // namespace db::q9db
