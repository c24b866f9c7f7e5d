#include "db/kvtx/quadgraph/quadgraph.h"

#include <gtest/gtest.h>

#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/kvtxtest/recorder.h"

namespace db::kvtx::quadgraph {
namespace {

using base::context::Background;

// Every transaction is one long-lived in-memory transaction seen through a Recorder.
class RecordingStore final : public Store {
 public:
  RecordingStore() : tx(*mem.NewTransaction(Background(), true)), rec(*tx) {}
  Result<TxPtr> NewTransaction(const Context&, bool) override {
    return TxPtr(std::make_unique<Handle>(rec));
  }

  inmem::Store mem;
  TxPtr tx;
  kvtxtest::Recorder rec;

 private:
  // Commits and discards of the adapter's transactions leave the recorded one open.
  class Handle final : public kvtxtest::ForwardBatch {
   public:
    explicit Handle(kvtxtest::Recorder& r) : ForwardBatch(r, r) {}
    Error Commit(const Context&) override { return nullptr; }
    void Discard() override {}
  };
};

class QuadGraphTest : public testing::Test {
 protected:
  FlatTxPtr Write() { return *kv_.Tx(ctx_, true); }
  std::vector<std::vector<WriteBatchEntry>>& Batches() { return store_->rec.batches; }

  Context ctx_ = Background();
  std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();
  KV kv_{store_};
};

std::string Key(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "k%03d", i);
  return buf;
}

TEST_F(QuadGraphTest, CountLimitFlushesOneSortedBatch) {
  auto tx = Write();
  for (int i = 127; i >= 0; --i) ASSERT_EQ(tx->Put(ctx_, Key(i), "v"), nullptr);
  ASSERT_EQ(tx->Put(ctx_, Key(5), "again"), nullptr);  // a pending key never counts twice
  EXPECT_TRUE(Batches().empty());
  ASSERT_EQ(tx->Put(ctx_, Key(200), "v"), nullptr);
  ASSERT_EQ(Batches().size(), 1u);
  ASSERT_EQ(Batches()[0].size(), 128u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(Batches()[0][i].key, Key(i));
  EXPECT_EQ(Batches()[0][5].value, "again");
  // The 129th key is held, and read back from what is pending.
  EXPECT_EQ(*tx->Get(ctx_, Key(200)), "v");
  EXPECT_EQ(*store_->tx->Get(ctx_, Key(200)), std::nullopt);
  ASSERT_EQ(tx->Commit(ctx_), nullptr);
  EXPECT_EQ(Batches().size(), 2u);
}

TEST_F(QuadGraphTest, ByteLimitAndEntriesTooLargeToHold) {
  auto tx = Write();
  // 256 KiB less the overhead and twice the key: the largest entry still held.
  const std::string key = "big";
  const size_t fits = kMaxPendingBytes - kEntryOverhead - 2 * key.size();
  ASSERT_EQ(tx->Put(ctx_, key, std::string(fits, 'x')), nullptr);
  EXPECT_TRUE(Batches().empty());
  // Re-putting changes the total by the difference of the values only.
  ASSERT_EQ(tx->Put(ctx_, key, std::string(fits, 'y')), nullptr);
  EXPECT_TRUE(Batches().empty());
  ASSERT_EQ(tx->Put(ctx_, "a", "1"), nullptr);  // over the limit: flushes "big" first
  ASSERT_EQ(Batches().size(), 1u);
  EXPECT_EQ(Batches()[0][0].key, "big");
  // One byte more than can be held: pending goes down, then this entry alone.
  ASSERT_EQ(tx->Put(ctx_, key, std::string(fits + 1, 'z')), nullptr);
  ASSERT_EQ(Batches().size(), 3u);
  EXPECT_EQ(Batches()[1], (std::vector<WriteBatchEntry>{{"a", "1", false}}));
  ASSERT_EQ(Batches()[2].size(), 1u);
  EXPECT_EQ(Batches()[2][0].value.size(), fits + 1);
}

TEST_F(QuadGraphTest, PendingDeleteHidesTheKey) {
  ASSERT_EQ(store_->tx->Set(ctx_, "k", "stored"), nullptr);
  auto tx = Write();
  ASSERT_EQ(tx->Put(ctx_, "k", "pending"), nullptr);
  ASSERT_EQ(tx->Del(ctx_, "k"), nullptr);
  store_->rec.gets.clear();
  EXPECT_EQ(tx->Get(ctx_, "k").error(), ErrNotFound());
  std::vector<std::string> keys = {"k", "", "other"};
  EXPECT_EQ(*tx->GetBatch(ctx_, keys),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(store_->rec.gets, (std::vector<std::string>{"other"}));
  EXPECT_EQ(tx->Get(ctx_, "").error(), ErrNotFound());
  EXPECT_EQ(tx->Put(ctx_, "", "v"), ErrEmptyKey());
  EXPECT_EQ(tx->Del(ctx_, ""), ErrEmptyKey());
}

TEST_F(QuadGraphTest, ScanSeesWritesQueuedBeforeItStarts) {
  auto tx = Write();
  ASSERT_EQ(tx->Put(ctx_, "a/1", "x"), nullptr);
  std::vector<ScanOption> opts = {OtherOption{}, KeyPrefix{{"a"}}};
  auto it = tx->Scan(ctx_, opts);
  ASSERT_EQ(tx->Put(ctx_, "a/2", "y"), nullptr);
  ASSERT_EQ(tx->Put(ctx_, "b/1", "z"), nullptr);
  std::vector<std::string> keys;
  while (it->Next(ctx_)) keys.emplace_back(it->Key());
  EXPECT_EQ(it->Err(), nullptr);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/1", "a/2"}));
  // Seek before the prefix starts at the prefix; Reset starts over.
  ASSERT_TRUE(it->Seek(ctx_, "0"));
  EXPECT_EQ(it->Key(), "a/1");
  EXPECT_EQ(it->Val(), "x");
  it->Reset();
  ASSERT_TRUE(it->Next(ctx_));
  EXPECT_EQ(it->Key(), "a/1");
  EXPECT_EQ(it->Close(), nullptr);
}

TEST_F(QuadGraphTest, FailedBatchIsStickyAndCommitLeavesTheTxOpen) {
  Error boom = base::errors::New("boom");
  store_->rec.batch_err = boom;
  auto tx = Write();
  ASSERT_EQ(tx->Put(ctx_, "k", "v"), nullptr);
  EXPECT_EQ(tx->Commit(ctx_), boom);
  EXPECT_EQ(tx->Put(ctx_, "k2", "v"), boom);
  EXPECT_EQ(tx->Get(ctx_, "k").error(), boom);
  EXPECT_EQ(tx->Scan(ctx_, {})->Err(), boom);
  EXPECT_EQ(tx->Close(), nullptr);
  EXPECT_EQ(tx->Put(ctx_, "k3", "v"), ErrDiscarded());
}

TEST(EncodeKey, EscapesSeparatorsInsideParts) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{"a/b", "c"}, "a\\/b/c"}, {{"x\\y"}, "x\\\\y"}, {{"a", "", "b"}, "a//b"}, {{}, ""}}) {
    EXPECT_EQ(EncodeKey(c.parts), c.want);
  }
}

TEST(KV, UpdateCommitsAndViewReads) {
  auto mem = std::make_shared<inmem::Store>();
  KV kv(mem);
  auto ctx = Background();
  ASSERT_EQ(kv.Update(ctx, [&](FlatTx& tx) { return tx.Put(ctx, "k", "v"); }), nullptr);
  std::string got;
  ASSERT_EQ(kv.View(ctx,
                    [&](FlatTx& tx) {
                      auto v = tx.Get(ctx, "k");
                      if (!v) return v.error();
                      got = *v;
                      return Error();
                    }),
            nullptr);
  EXPECT_EQ(got, "v");
}

}  // namespace
}  // namespace db::kvtx::quadgraph
