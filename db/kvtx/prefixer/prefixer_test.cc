#include "db/kvtx/prefixer/prefixer.h"

#include <gtest/gtest.h>

#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/kvtxtest/contract.h"
#include "db/kvtx/runner.h"

namespace db::kvtx::prefixer {
namespace {

using base::context::Background;
using kvtxtest::KvtxContract;

// A view behaves as a store of its own, for every prefix shape.
INSTANTIATE_TEST_SUITE_P(
    Prefixer, KvtxContract,
    testing::Values(
        kvtxtest::Target{
            "empty",
            [] { return std::make_shared<Prefixer>(std::make_shared<inmem::Store>(), ""); }},
        kvtxtest::Target{
            "p", [] { return std::make_shared<Prefixer>(std::make_shared<inmem::Store>(), "p/"); }},
        kvtxtest::Target{"ff",
                         [] {
                           return std::make_shared<Prefixer>(std::make_shared<inmem::Store>(),
                                                             "\xff\xff");
                         }}),
    kvtxtest::TargetName);

class PrefixerTest : public testing::Test {
 protected:
  void Put(Store& s, std::vector<std::string> keys) {
    ASSERT_EQ(RunTransaction(ctx_, s, true,
                             [&](const Context& c, Tx& tx) {
                               for (auto& k : keys) {
                                 if (Error e = tx.Set(c, k, "v:" + k)) return e;
                               }
                               return Error();
                             }),
              nullptr);
  }
  std::vector<std::string> ScanKeys(Store& s, std::string_view prefix) {
    std::vector<std::string> out;
    EXPECT_EQ(RunTransaction(ctx_, s, false,
                             [&](const Context& c, Tx& tx) {
                               return tx.ScanPrefixKeys(c, prefix, [&](std::string_view k) {
                                 out.emplace_back(k);
                                 return Error();
                               });
                             }),
              nullptr);
    return out;
  }
  std::vector<std::string> IterKeys(Store& s, std::string_view prefix) {
    std::vector<std::string> out;
    auto tx = *s.NewTransaction(ctx_, false);
    auto it = tx->Iterate(ctx_, prefix, true, false);
    while (it->Next()) out.emplace_back(it->Key());
    return out;
  }

  Context ctx_ = Background();
  std::shared_ptr<inmem::Store> base_ = std::make_shared<inmem::Store>();
};

TEST_F(PrefixerTest, ViewSeesOnlyItsKeysButSizeCountsAll) {
  Put(*base_, {"p/a", "p/b", "q/c", "p/"});
  Prefixer view(base_, "p/");
  // The base key equal to the prefix comes up as an empty key.
  EXPECT_EQ(ScanKeys(view, ""), (std::vector<std::string>{"", "a", "b"}));
  EXPECT_EQ(IterKeys(view, ""), (std::vector<std::string>{"", "a", "b"}));
  EXPECT_EQ(ScanKeys(view, "a"), (std::vector<std::string>{"a"}));
  auto tx = *view.NewTransaction(ctx_, false);
  EXPECT_EQ(*tx->Size(ctx_), 4u);
  EXPECT_EQ(*tx->Get(ctx_, "a"), std::optional<std::string>("v:p/a"));
  auto& it = *tx->Iterate(ctx_, "", true, false);
  (void)it;
}

TEST_F(PrefixerTest, NestedPrefixesOverlap) {
  Prefixer a(base_, "a"), ab(base_, "ab");
  Put(ab, {"x"});
  EXPECT_EQ(ScanKeys(a, ""), (std::vector<std::string>{"bx"}));
  // Seeking in a view seeks the full key.
  auto tx = *a.NewTransaction(ctx_, false);
  auto it = tx->Iterate(ctx_, "", true, false);
  ASSERT_EQ(it->Seek("b"), nullptr);
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->Key(), "bx");
  EXPECT_EQ(dynamic_cast<PrefixIterator&>(*it).Underlying().Key(), "abx");
}

TEST_F(PrefixerTest, EmptyKeysFailBeforeAnythingReachesTheBase) {
  Prefixer view(base_, "p/");
  auto tx = *view.NewTransaction(ctx_, true);
  std::vector<std::string> keys = {"a", ""};
  EXPECT_EQ(dynamic_cast<PrefetchTxOps&>(*tx).Prefetch(ctx_, keys), ErrEmptyKey());
  EXPECT_EQ(GetBatch(ctx_, *tx, keys).error(), ErrEmptyKey());
  std::vector<WriteBatchEntry> batch = {{"a", "1"}, {"b", "2"}, {"", "3"}};
  EXPECT_EQ(dynamic_cast<WriteBatchTxOps&>(*tx).ApplyWriteBatch(ctx_, batch), ErrEmptyKey());
  EXPECT_EQ(*tx->Get(ctx_, "a"), std::nullopt);
  batch.pop_back();
  ASSERT_EQ(dynamic_cast<WriteBatchTxOps&>(*tx).ApplyWriteBatch(ctx_, batch), nullptr);
  std::vector<std::string> both = {"a", "b"};
  EXPECT_EQ(*GetBatch(ctx_, *tx, both), (std::vector<std::optional<std::string>>{"1", "2"}));
  ASSERT_EQ(tx->Commit(ctx_), nullptr);
  EXPECT_EQ(ScanKeys(*base_, ""), (std::vector<std::string>{"p/a", "p/b"}));
}

TEST_F(PrefixerTest, AtCommitSeesTheView) {
  Prefixer view(base_, "p/");
  auto tx = *view.NewTransaction(WithOptimistic(ctx_), true);
  ASSERT_EQ(AtCommit(ctx_, *tx, [](const Context& c, Tx& t) { return t.Set(c, "k", "1"); }),
            nullptr);
  ASSERT_EQ(tx->Commit(ctx_), nullptr);
  EXPECT_EQ(ScanKeys(*base_, ""), (std::vector<std::string>{"p/k"}));
  EXPECT_EQ(view.RefreshForCoordinationLock(), nullptr);
}

}  // namespace
}  // namespace db::kvtx::prefixer
