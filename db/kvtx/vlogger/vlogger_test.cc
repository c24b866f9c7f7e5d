#include "db/kvtx/vlogger/vlogger.h"

#include <gtest/gtest.h>

#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/kvtxtest/contract.h"
#include "db/kvtx/runner.h"

namespace db::kvtx::vlogger {
namespace {

using base::context::Background;
using base::log::Level;
using base::log::MemorySink;

// A store whose transactions fail to open, or open on an in-memory store.
class FailingStore final : public Store {
 public:
  Error err = base::errors::New("no transactions today");
  Result<TxPtr> NewTransaction(const Context&, bool) override { return base::errors::Fail(err); }
};

// An iterator whose values cannot be read.
class BadValueIterator final : public Iterator {
 public:
  int closes = 0;
  Error err = base::errors::New("value lost");
  void Close() override { ++closes; }
  Error Err() const override { return nullptr; }
  std::string_view Key() const override { return "k"; }
  bool Next() override { return true; }
  Error Seek(std::string_view) override { return nullptr; }
  bool Valid() const override { return true; }
  Result<std::string_view> Value() override { return base::errors::Fail(err); }
};

using kvtxtest::KvtxContract;

// The logger passes the whole transaction contract of the store it wraps through.
INSTANTIATE_TEST_SUITE_P(VLogger, KvtxContract,
                         testing::Values(kvtxtest::Target{
                             "vlogger_inmem",
                             [] {
                               return std::make_shared<VLoggerStore>(
                                   Logger{std::make_shared<MemorySink>()},
                                   std::make_shared<inmem::Store>());
                             }}),
                         kvtxtest::TargetName);

class VLoggerTest : public testing::Test {
 protected:
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (auto& e : sink_->Entries()) out.push_back(e.message);
    return out;
  }
  // Entries logged since the last call of Take or Fresh.
  std::vector<MemorySink::Entry> Take() {
    auto all = sink_->Entries();
    std::vector<MemorySink::Entry> out(all.begin() + seen_, all.end());
    seen_ = all.size();
    return out;
  }
  // Messages logged since the last call.
  std::vector<std::string> Fresh() {
    auto all = sink_->Entries();
    std::vector<std::string> out;
    for (size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].message);
    seen_ = all.size();
    return out;
  }

  Context ctx_ = Background();
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger le_{sink_};
  std::shared_ptr<inmem::Store> mem_ = std::make_shared<inmem::Store>();
  size_t seen_ = 0;
};

TEST_F(VLoggerTest, TransactionsAndIteratorsAreNumbered) {
  VLoggerStore store(le_, mem_);
  for (const char* txid : {"1", "2"}) {
    auto tx = *store.NewTransaction(ctx_, false);
    tx->Iterate(ctx_, "", true, false)->Next();
    tx->Iterate(ctx_, "", true, false)->Valid();
    tx->Discard();
    std::vector<std::string> iter_ids;
    for (auto& e : Take()) {
      const std::string* id = e.Get("kvtx-vlogger-txid");
      ASSERT_NE(id, nullptr) << e.message;
      if (e.message.starts_with("NewTransaction") || e.message == "Discard()") {
        EXPECT_EQ(*id, txid) << e.message;
      }
      if (e.message.starts_with("Next()") || e.message.starts_with("Valid()")) {
        iter_ids.push_back(*e.Get("kvtx-vlogger-iter-id"));
      }
    }
    EXPECT_EQ(iter_ids, (std::vector<std::string>{"0", "1"}));
  }
}

TEST_F(VLoggerTest, FailedOpenLogsAWarningAndPassesTheError) {
  auto failing = std::make_shared<FailingStore>();
  VLoggerStore store(le_, failing);
  auto tx = store.NewTransaction(ctx_, true);
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error(), failing->err);
  auto entries = sink_->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, Level::kDebug);
  EXPECT_EQ(entries[0].message, "NewTransaction(true)");
  EXPECT_EQ(entries[1].level, Level::kWarn);
  EXPECT_EQ(entries[1].message, "NewTransaction(true) => error");
  ASSERT_NE(entries[1].Get("error"), nullptr);
  EXPECT_EQ(*entries[1].Get("error"), "no transactions today");
  EXPECT_FALSE(store.SupportsAtomicCommit());
  EXPECT_FALSE(store.WritersWaiting());
  EXPECT_TRUE(VLoggerStore(le_, mem_).SupportsAtomicCommit());
}

TEST_F(VLoggerTest, LinesShowLengthsNeverBytes) {
  auto tx = NewTx(le_, *mem_->NewTransaction(ctx_, true));
  ASSERT_EQ(tx->Set(ctx_, "secret-key", "secret-value"), nullptr);
  (void)tx->Get(ctx_, "hello");
  (void)tx->Get(ctx_, "secret-key");
  (void)tx->Exists(ctx_, "secret-key");
  ASSERT_EQ(tx->Delete(ctx_, "gone!"), nullptr);
  EXPECT_EQ(Fresh(), (std::vector<std::string>{
                         "Set(len=10) start",
                         "Set(len=10) => value(12) err(<nil>)",
                         "Get(len=5) start",
                         "Get(len=5) => data(0) found(false) err(<nil>)",
                         "Get(len=10) start",
                         "Get(len=10) => data(12) found(true) err(<nil>)",
                         "Exists(len=10) start",
                         "Exists(len=10) => found(true) err(<nil>)",
                         "Delete(len=5) start",
                         "Delete(len=5) => err(<nil>)",
                     }));
  std::vector<std::string> keys = {"secret-key", "nope"};
  (void)GetBatch(ctx_, *tx, keys);
  (void)Prefetch(ctx_, *tx, keys);
  (void)tx->Size(ctx_);
  EXPECT_EQ(Fresh(), (std::vector<std::string>{
                         "GetBatch(keys=2) start",
                         "GetBatch(keys=2) => found(1) err(<nil>)",
                         "Prefetch(keys=2) start",
                         "Prefetch(keys=2) => err(<nil>)",
                         "Size() start",
                         "Size() => count(1) err(<nil>)",
                     }));
  for (auto& m : Messages()) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
}

TEST_F(VLoggerTest, OnlyTheFirstCommitOrDiscardIsLogged) {
  struct Case {
    bool commit_first;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{true, "Commit() => err(<nil>)"}, {false, "Discard()"}}) {
    auto tx = NewTx(le_, *mem_->NewTransaction(ctx_, true));
    ASSERT_EQ(tx->Set(ctx_, "k", c.want), nullptr);
    Fresh();
    if (c.commit_first) {
      EXPECT_EQ(tx->Commit(ctx_), nullptr);
      tx->Discard();
    } else {
      tx->Discard();
      // The wrapped commit is still called, and reports the ended transaction.
      EXPECT_EQ(tx->Commit(ctx_), ErrDiscarded());
    }
    auto lines = Fresh();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.want)) << lines[0];
  }
}

TEST_F(VLoggerTest, IteratorLines) {
  auto raw = std::make_unique<BadValueIterator>();
  auto* bad = raw.get();
  auto it = NewIterator(le_, 7, std::move(raw));
  auto v = it->Value();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), bad->err);
  ASSERT_EQ(it->Seek("abc"), nullptr);
  it->Close();
  it->Close();
  EXPECT_EQ(bad->closes, 2);
  auto entries = sink_->Entries();
  std::vector<std::string> msgs;
  for (auto& e : entries) msgs.push_back(e.message);
  EXPECT_EQ(msgs,
            (std::vector<std::string>{"Value() => err(value lost)", "Seek(len=3)", "Close()"}));
  EXPECT_EQ(entries[0].level, Level::kWarn);
}

TEST_F(VLoggerTest, ScanLogsEveryCallback) {
  ASSERT_EQ(RunTransaction(ctx_, *mem_, true,
                           [](const Context& c, Tx& tx) {
                             for (auto k : {"p1", "p2", "p3"}) {
                               if (Error e = tx.Set(c, k, "vv")) return e;
                             }
                             return Error();
                           }),
            nullptr);
  auto tx = NewTx(le_, *mem_->NewTransaction(ctx_, false));
  Error stop = base::errors::New("stop");
  int n = 0;
  EXPECT_EQ(
      tx->ScanPrefix(ctx_, "p",
                     [&](std::string_view, std::string_view) { return ++n == 3 ? stop : Error(); }),
      stop);
  auto lines = Fresh();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "ScanPrefix(len=1) start");
  for (int i = 1; i <= 2; ++i) {
    EXPECT_TRUE(
        lines[i].starts_with("ScanPrefix(len=1) => callback(len=2, len(2)) => err(<nil>) cb-dur("))
        << lines[i];
  }
  EXPECT_TRUE(
      lines[3].starts_with("ScanPrefix(len=1) => callback(len=2, len(2)) => err(stop) cb-dur("))
      << lines[3];
  EXPECT_TRUE(lines[4].starts_with("ScanPrefix(len=1) => err(stop) dur(")) << lines[4];
}

}  // namespace
}  // namespace db::kvtx::vlogger
