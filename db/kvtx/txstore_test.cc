#include "db/kvtx/txstore.h"

#include <gtest/gtest.h>

#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/kvtxtest/forward.h"

namespace db::kvtx {
namespace {

using base::context::Background;

class TxStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    tx_ = *mem_.NewTransaction(ctx_, true);
    plain_ = std::make_shared<PlainOps>(*tx_);
  }
  // The operations without write batches.
  using PlainOps = kvtxtest::Forward;

  Context ctx_ = Background();
  inmem::Store mem_;
  TxPtr tx_;
  std::shared_ptr<PlainOps> plain_;
};

TEST_F(TxStoreTest, HandlesCloseOnlyThemselves) {
  TxStore store(std::shared_ptr<TxOps>(tx_.get(), [](TxOps*) {}));
  auto h = *store.NewTransaction(ctx_, true);
  ASSERT_EQ(h->Set(ctx_, "a", "1"), nullptr);
  EXPECT_EQ(h->Commit(ctx_), nullptr);
  EXPECT_EQ(h->Commit(ctx_), ErrDiscarded());
  h->Discard();  // reports nothing
  // An empty key is refused before the closed handle is looked at.
  EXPECT_EQ(h->Get(ctx_, "").error(), ErrEmptyKey());
  EXPECT_EQ(h->Get(ctx_, "a").error(), ErrDiscarded());
  auto it = h->Iterate(ctx_, "", true, false);
  EXPECT_FALSE(it->Next());
  EXPECT_EQ(it->Err(), ErrDiscarded());
  // The operations underneath are still open and hold the write.
  EXPECT_EQ(*tx_->Get(ctx_, "a"), std::optional<std::string>("1"));
  auto h2 = *store.NewTransaction(ctx_, false);
  EXPECT_EQ(*h2->Get(ctx_, "a"), std::optional<std::string>("1"));
  EXPECT_EQ(&dynamic_cast<TxStoreHandle&>(*h2).GetTxOps(), tx_.get());
}

TEST_F(TxStoreTest, WroteTracksWritesEvenRefusedOnes) {
  // A read handle may write, and marks the store.
  TxStore store(plain_);
  EXPECT_FALSE(store.Wrote());
  auto h = *store.NewTransaction(ctx_, false);
  EXPECT_EQ(*h->Get(ctx_, "x"), std::nullopt);
  EXPECT_FALSE(store.Wrote());
  ASSERT_EQ(h->Set(ctx_, "x", "1"), nullptr);
  EXPECT_TRUE(store.Wrote());

  // Writes that the operations refuse still count.
  auto ro = *mem_.NewTransaction(ctx_, false);
  TxStore ro_store(std::shared_ptr<TxOps>(ro.get(), [](TxOps*) {}));
  auto rh = *ro_store.NewTransaction(ctx_, true);
  EXPECT_EQ(rh->Delete(ctx_, "x"), ErrReadOnly());
  EXPECT_TRUE(ro_store.Wrote());

  EXPECT_EQ(TxStore(nullptr).NewTransaction(ctx_, true).error().Message(),
            "tx ops cannot be empty");
}

TEST_F(TxStoreTest, WriteBatchFormOnlyForWritesOverBatchOps) {
  TxStore batching(std::shared_ptr<TxOps>(tx_.get(), [](TxOps*) {}));
  TxStore plain(plain_);
  struct Case {
    TxStore* store;
    bool write;
    bool batch;
  };
  for (const Case& c : std::vector<Case>{
           {&batching, true, true}, {&batching, false, false}, {&plain, true, false}}) {
    auto h = *c.store->NewTransaction(ctx_, c.write);
    EXPECT_EQ(dynamic_cast<WriteBatchTxOps*>(h.get()) != nullptr, c.batch);
    EXPECT_NE(dynamic_cast<BatchTxOps*>(h.get()), nullptr);
    EXPECT_NE(dynamic_cast<AtCommitTxOps*>(h.get()), nullptr);
    EXPECT_EQ(dynamic_cast<OrderedCommitTx*>(h.get()), nullptr);
  }
  auto h = *batching.NewTransaction(ctx_, true);
  auto& wb = dynamic_cast<WriteBatchTxOps&>(*h);
  std::vector<WriteBatchEntry> entries = {{"k1", "1"}, {"", "2"}, {"k3", "3"}};
  EXPECT_EQ(wb.ApplyWriteBatch(ctx_, entries), ErrEmptyKey());
  EXPECT_EQ(*tx_->Get(ctx_, "k1"), std::nullopt);
  EXPECT_FALSE(batching.Wrote());
}

TEST_F(TxStoreTest, AtCommitWithoutTheAbilityRunsAtOnceOnTheHandle) {
  TxStore store(plain_);
  auto h = *store.NewTransaction(ctx_, true);
  Tx* seen = nullptr;
  ASSERT_EQ(AtCommit(ctx_, *h,
                     [&](const Context& c, Tx& t) {
                       seen = &t;
                       return t.Set(c, "at", "1");  // the handle is usable inside
                     }),
            nullptr);
  EXPECT_EQ(seen, h.get());
  EXPECT_EQ(*tx_->Get(ctx_, "at"), std::optional<std::string>("1"));
}

}  // namespace
}  // namespace db::kvtx
