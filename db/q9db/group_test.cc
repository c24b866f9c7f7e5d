// Group commit: commits that queue while the writer lock is busy go out together under one hold
// of the lock and share one durable flush; each member gets its own result, and a flush that fails
// fails every commit it covered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db/kvtx/runner.h"
#include "db/q9db/db.h"
#include "db/q9db/memstorage.h"
#include "db/q9db/testpeer.h"
#include "db/q9db/testutil.h"

namespace db::q9db {
namespace {

using testutil::Bg;

// A memory storage whose durable flushes fail while fail_flush is set (the writes stay volatile).
class FlakyFlushStorage final : public Storage {
 public:
  FlakyFlushStorage(std::shared_ptr<MemDisk> d, std::shared_ptr<std::atomic<bool>> fail)
      : m_(std::move(d)), fail_(std::move(fail)) {}
  IoResult ReadAt(std::span<uint8_t> buf, uint64_t off) override { return m_.ReadAt(buf, off); }
  IoResult WriteAt(Bytes data, uint64_t off) override { return m_.WriteAt(data, off); }
  Error Close() override { return m_.Close(); }
  Result<bool> FlushBarrier() override {
    if (fail_->load()) return base::errors::Fail(Injected());
    return m_.FlushBarrier();
  }
  Error FlushDurable() override { return fail_->load() ? Injected() : m_.FlushDurable(); }
  Error FlushOrdered() override { return m_.FlushOrdered(); }
  Result<bool> Lock(uint64_t off, bool wait) override { return m_.Lock(off, wait); }
  Error Punch(uint64_t off, uint64_t len) override { return m_.Punch(off, len); }
  Result<uint64_t> Size() override { return m_.Size(); }
  Error Truncate(uint64_t size) override { return m_.Truncate(size); }
  Error Unlock(uint64_t off) override { return m_.Unlock(off); }
  Result<std::unique_ptr<Watcher>> Watch(int slot) override { return m_.Watch(slot); }
  FileID Id() const override { return m_.Id(); }
  static const Error& Injected() {
    static const Error e = base::errors::New("injected flush failure");
    return e;
  }

 private:
  MemStorage m_;
  std::shared_ptr<std::atomic<bool>> fail_;
};

struct Opened {
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<DB> db;
};

Opened OpenFlaky() {
  Opened o;
  auto db = DB::OpenStorage(
      std::make_unique<FlakyFlushStorage>(std::make_shared<MemDisk>(), o.fail), Options{});
  EXPECT_TRUE(db) << db.error().Message();
  if (db) o.db = std::move(*db);
  return o;
}

// A locked transaction that has read, so that it holds the writer lock until it ends.
kvtx::TxPtr HoldLock(DB& db) {
  auto tx = db.NewTransaction(Bg(), true);
  EXPECT_TRUE(tx);
  EXPECT_TRUE((*tx)->Get(Bg(), "held"));
  return std::move(*tx);
}

// Waits, yielding, until n commits wait in the ordinary group queue.
void AwaitQueued(DB& db, size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (DBTestPeer::Queued(db) < n) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "commits never queued";
    std::this_thread::yield();
  }
}

// One member of a group: writes its key, optimistic ones after reading read_key.
struct Member {
  std::string key;
  bool optimistic = false;
  std::string read_key;
  std::optional<kvtx::TxPtr> tx;  // an optimistic member's transaction, opened before the holder
  Error err;
  bool ran = false;
};

TEST(GroupCommit, QueuedCommitsShareOneHoldAndOneFlushEachWithItsOwnResult) {
  Opened o = OpenFlaky();
  DB& db = *o.db;
  {
    auto tx = db.NewTransaction(Bg(), true);
    ASSERT_EQ((*tx)->Set(Bg(), "shared", "0"), nullptr);
    ASSERT_EQ((*tx)->Commit(Bg()), nullptr);
  }
  // Blind locked writers, and optimistic ones: one has read a key that the holder changes.
  std::vector<Member> ms;
  ms.resize(9);
  for (int i = 0; i < 9; i++) {
    ms[i].key = (i < 6 ? "blind/" : "opt/") + std::to_string(i);
    ms[i].optimistic = i >= 6;
    if (i >= 6) ms[i].read_key = i == 6 ? "shared" : "other";
  }
  for (Member& m : ms) {
    if (!m.optimistic) continue;
    auto tx = db.NewTransaction(kvtx::WithOptimistic(Bg()), true);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Get(Bg(), m.read_key));
    m.tx = std::move(*tx);
  }
  kvtx::TxPtr holder = HoldLock(db);
  uint64_t seq0 = db.Seq(), flushes0 = db.Flushes();
  std::vector<std::thread> threads;
  for (Member& m : ms) {
    threads.emplace_back([&db, &m] {
      kvtx::TxPtr tx;
      if (m.tx) {
        tx = std::move(*m.tx);
      } else {
        auto t = db.NewTransaction(Bg(), true);
        if (!t) {
          m.err = t.error();
          return;
        }
        tx = std::move(*t);
      }
      if ((m.err = tx->Set(Bg(), m.key, m.key))) return;
      m.err = tx->Commit(Bg());
      m.ran = true;
    });
  }
  AwaitQueued(db, ms.size());
  EXPECT_TRUE(db.WritersWaiting()) << "queued commits are writers waiting";
  ASSERT_EQ(holder->Set(Bg(), "shared", "1"), nullptr);
  ASSERT_EQ(holder->Commit(Bg()), nullptr);
  for (auto& t : threads) t.join();
  size_t ok = 0;
  for (const Member& m : ms) {
    ASSERT_TRUE(m.ran) << m.key;
    if (m.read_key == "shared") {
      EXPECT_EQ(m.err, kvtx::ErrConflict()) << "it read what the holder changed";
    } else {
      EXPECT_EQ(m.err, nullptr) << m.key << ": " << m.err.Message();
      ok++;
    }
  }
  EXPECT_EQ(db.Seq(), seq0 + 1 + ok) << "one record per successful member";
  // The holder's flush, and one for the whole group (or the holder's covered it all).
  EXPECT_LE(db.Flushes(), flushes0 + 2);
  auto tx = db.NewTransaction(Bg(), false);
  for (const Member& m : ms) {
    auto v = (*tx)->Get(Bg(), m.key);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->has_value(), m.err == nullptr) << m.key;
  }
  (*tx)->Discard();
  EXPECT_FALSE(db.WritersWaiting());
  ASSERT_EQ(db.Close(), nullptr);
}

TEST(GroupCommit, AFailedFlushFailsEveryCommitItCoveredForGood) {
  Opened o = OpenFlaky();
  DB& db = *o.db;
  kvtx::TxPtr holder = HoldLock(db);
  std::vector<Member> ms(5);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ms.size(); i++) {
    ms[i].key = "k/" + std::to_string(i);
    threads.emplace_back([&db, &m = ms[i]] {
      auto tx = db.NewTransaction(Bg(), true);
      if (!tx) {
        m.err = tx.error();
        return;
      }
      if ((m.err = (*tx)->Set(Bg(), m.key, "v"))) return;
      m.err = (*tx)->Commit(Bg());
      m.ran = true;
    });
  }
  AwaitQueued(db, ms.size());
  o.fail->store(true);
  ASSERT_EQ(holder->Set(Bg(), "h", "v"), nullptr);
  EXPECT_EQ(holder->Commit(Bg()), FlakyFlushStorage::Injected());
  for (auto& t : threads) t.join();
  for (const Member& m : ms) {
    ASSERT_TRUE(m.ran);
    EXPECT_EQ(m.err, FlakyFlushStorage::Injected()) << m.key << " reported durable";
  }
  // A later flush that succeeds proves nothing about writes that a failed one covered: a commit
  // whose record was covered keeps failing, while new commits and a plain Sync go on.
  auto seen = db.NewTransaction(kvtx::WithOptimistic(Bg()), true);
  ASSERT_TRUE(seen);
  o.fail->store(false);
  EXPECT_EQ(db.Sync(Bg()), nullptr);
  EXPECT_EQ((*seen)->Commit(Bg()), FlakyFlushStorage::Injected())
      << "a snapshot made of lost commits is not durable";
  auto tx = db.NewTransaction(Bg(), true);
  ASSERT_EQ((*tx)->Set(Bg(), "after", "v"), nullptr);
  EXPECT_EQ((*tx)->Commit(Bg()), nullptr);
  ASSERT_EQ(db.Close(), nullptr);
}

// A queued commit whose context ends leaves the queue uncommitted; the others go on.
TEST(GroupCommit, AQueuedCommitWhoseContextEndsLeavesUncommitted) {
  Opened o = OpenFlaky();
  DB& db = *o.db;
  kvtx::TxPtr holder = HoldLock(db);
  auto [cctx, cancel] = base::context::WithCancel(Bg());
  Error first, second;
  std::thread a([&, c = cctx] {
    auto tx = db.NewTransaction(c, true);
    (*tx)->Set(c, "a", "1");
    first = (*tx)->Commit(c);
  });
  AwaitQueued(db, 1);
  std::thread b([&] {
    auto tx = db.NewTransaction(Bg(), true);
    (*tx)->Set(Bg(), "b", "1");
    second = (*tx)->Commit(Bg());
  });
  AwaitQueued(db, 2);
  cancel();
  a.join();
  EXPECT_NE(first, nullptr);
  ASSERT_EQ(holder->Commit(Bg()), nullptr);
  b.join();
  EXPECT_EQ(second, nullptr);
  auto tx = db.NewTransaction(Bg(), false);
  EXPECT_FALSE(*(*tx)->Get(Bg(), "a"));
  EXPECT_TRUE(*(*tx)->Get(Bg(), "b"));
  (*tx)->Discard();
  ASSERT_EQ(db.Close(), nullptr);
}

}  // namespace
}  // namespace db::q9db
