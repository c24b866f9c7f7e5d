#include "db/kvtx/deferred/deferred.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/kvtxtest/recorder.h"

namespace db::kvtx::deferred {
namespace {

using base::context::Background;

class DeferredTest : public testing::Test {
 protected:
  void SetUp() override {
    tx_ = *mem_.NewTransaction(ctx_, true);
    rec_ = std::make_unique<kvtxtest::Recorder>(*tx_);
  }
  std::unique_ptr<Ops> NewOps(int max_entries = 0, int64_t max_bytes = 0) {
    return std::make_unique<Ops>(rec_.get(), rec_.get(), max_entries, max_bytes);
  }
  static std::vector<std::pair<std::string, std::string>> Entries(Iterator& it) {
    std::vector<std::pair<std::string, std::string>> out;
    while (it.Next()) out.emplace_back(it.Key(), std::string(*it.Value()));
    EXPECT_EQ(it.Err(), nullptr);
    return out;
  }

  Context ctx_ = Background();
  inmem::Store mem_;
  TxPtr tx_;
  std::unique_ptr<kvtxtest::Recorder> rec_;
};

TEST_F(DeferredTest, CountThresholdCountsDistinctKeys) {
  auto ops = NewOps();
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(ops->Set(ctx_, "same", std::to_string(i)), nullptr);
  EXPECT_TRUE(rec_->batches.empty());
  EXPECT_EQ(ops->Held(), 1u);
  for (int i = 1; i < 4095; ++i) ASSERT_EQ(ops->Set(ctx_, "k" + std::to_string(i), ""), nullptr);
  EXPECT_TRUE(rec_->batches.empty());
  ASSERT_EQ(ops->Set(ctx_, "last", ""), nullptr);  // the 4096th distinct key
  ASSERT_EQ(rec_->batches.size(), 1u);
  EXPECT_EQ(rec_->batches[0].size(), 4096u);
  EXPECT_TRUE(std::is_sorted(rec_->batches[0].begin(), rec_->batches[0].end(),
                             [](auto& a, auto& b) { return a.key < b.key; }));
  EXPECT_EQ(ops->Held(), 0u);
  EXPECT_EQ(*tx_->Get(ctx_, "same"), std::optional<std::string>("4999"));
}

TEST_F(DeferredTest, ByteThresholdCountsKeysAndValues) {
  struct Case {
    int64_t max_bytes;
    std::vector<std::pair<std::string, size_t>> sets;  // key, value length
    size_t batches;
  };
  for (const Case& c : std::vector<Case>{
           {0, {{"big", 4 << 20}}, 1},
           {0, {{"k", (4 << 20) - 2}}, 0},
           {10, {{"abc", 3}, {"abc", 6}}, 0},  // a replaced value stops counting
           {10, {{"abc", 3}, {"abc", 7}}, 1},
           {10, {{"ab", 2}, {"cd", 2}}, 0},
           {10, {{"ab", 2}, {"cd", 2}, {"e", 1}}, 1},
       }) {
    rec_->batches.clear();
    auto ops = NewOps(0, c.max_bytes);
    for (auto& [k, n] : c.sets) ASSERT_EQ(ops->Set(ctx_, k, std::string(n, 'x')), nullptr);
    EXPECT_EQ(rec_->batches.size(), c.batches) << c.max_bytes << " " << c.sets.size();
  }
}

TEST_F(DeferredTest, HeldDeleteAnswersWithoutTheTransaction) {
  ASSERT_EQ(tx_->Set(ctx_, "k", "under"), nullptr);
  auto ops = NewOps();
  ASSERT_EQ(ops->Set(ctx_, "k", "held"), nullptr);
  ASSERT_EQ(ops->Delete(ctx_, "k"), nullptr);
  EXPECT_EQ(*ops->Get(ctx_, "k"), std::nullopt);
  EXPECT_FALSE(*ops->Exists(ctx_, "k"));
  std::vector<std::string> keys = {"k", "other"};
  EXPECT_EQ(*ops->GetBatch(ctx_, keys),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(rec_->gets, (std::vector<std::string>{"other"}));
  ASSERT_EQ(ops->Flush(ctx_), nullptr);
  ASSERT_EQ(rec_->batches.size(), 1u);
  EXPECT_EQ(rec_->batches[0], (std::vector<WriteBatchEntry>{{"k", "", true}}));
  EXPECT_EQ(*tx_->Get(ctx_, "k"), std::nullopt);
  EXPECT_EQ(ops->Get(ctx_, "").error(), ErrEmptyKey());
}

TEST_F(DeferredTest, SortedIterationMergesHeldOverUnderlying) {
  for (auto k : {"k1", "k3", "k4", "other"}) ASSERT_EQ(tx_->Set(ctx_, k, "u"), nullptr);
  auto ops = NewOps();
  ASSERT_EQ(ops->Set(ctx_, "k2", "h"), nullptr);
  ASSERT_EQ(ops->Delete(ctx_, "k3"), nullptr);
  ASSERT_EQ(ops->Set(ctx_, "k4", "h"), nullptr);
  ASSERT_EQ(ops->Set(ctx_, "a", "outside"), nullptr);
  auto it = ops->Iterate(ctx_, "k", true, false);
  ASSERT_EQ(ops->Set(ctx_, "k5", "later"), nullptr);  // not in the iterator's snapshot
  EXPECT_EQ(Entries(*it), (std::vector<std::pair<std::string, std::string>>{
                              {"k1", "u"}, {"k2", "h"}, {"k4", "h"}}));
  EXPECT_TRUE(rec_->batches.empty());

  // Seek before the prefix starts at the prefix on both sides.
  auto s = ops->Iterate(ctx_, "k", true, false);
  ASSERT_EQ(s->Seek("a"), nullptr);
  ASSERT_TRUE(s->Valid());
  EXPECT_EQ(s->Key(), "k1");
  ASSERT_EQ(s->Seek("k2"), nullptr);
  EXPECT_EQ(s->Key(), "k2");
  EXPECT_EQ(*s->ValueCopy({}), "h");

  std::vector<std::string> scanned;
  ASSERT_EQ(ops->ScanPrefixKeys(ctx_, "k",
                                [&](std::string_view k) {
                                  scanned.emplace_back(k);
                                  return Error();
                                }),
            nullptr);
  EXPECT_EQ(scanned, (std::vector<std::string>{"k1", "k2", "k4", "k5"}));
  EXPECT_EQ(rec_->scans, 0);
}

TEST_F(DeferredTest, OtherIterationsAndSizeFlushFirst) {
  struct Case {
    std::string name;
    std::function<void(Ops&)> op;
  };
  for (const Case& c : std::vector<Case>{
           {"reverse", [&](Ops& o) { Entries(*o.Iterate(ctx_, "", true, true)); }},
           {"unsorted", [&](Ops& o) { Entries(*o.Iterate(ctx_, "", false, false)); }},
           {"size", [&](Ops& o) { EXPECT_EQ(*o.Size(ctx_), 1u); }},
       }) {
    rec_->batches.clear();
    auto ops = NewOps();
    ASSERT_EQ(ops->Set(ctx_, "k", c.name), nullptr);
    c.op(*ops);
    EXPECT_EQ(rec_->batches.size(), 1u) << c.name;
    EXPECT_EQ(ops->Held(), 0u) << c.name;
  }
  // With nothing held, a scan goes straight down.
  auto ops = NewOps();
  ASSERT_EQ(ops->ScanPrefix(ctx_, "", [](auto, auto) { return Error(); }), nullptr);
  EXPECT_EQ(rec_->scans, 1);
}

TEST_F(DeferredTest, FailedFlushIsSticky) {
  Error boom = base::errors::New("boom");
  rec_->batch_err = boom;
  auto ops = NewOps(2);
  ASSERT_EQ(ops->Set(ctx_, "a", "1"), nullptr);
  EXPECT_EQ(ops->Set(ctx_, "b", "2"), boom);
  EXPECT_EQ(ops->Held(), 2u);
  rec_->batch_err = nullptr;  // the store would take it now; the overlay stays failed
  EXPECT_EQ(ops->Get(ctx_, "zzz").error(), boom);
  EXPECT_EQ(ops->Exists(ctx_, "a").error(), boom);
  EXPECT_EQ(ops->Set(ctx_, "c", "3"), boom);
  EXPECT_EQ(ops->Iterate(ctx_, "", true, false)->Err(), boom);
  EXPECT_EQ(ops->Size(ctx_).error(), boom);
  EXPECT_EQ(ops->Flush(ctx_), boom);
  EXPECT_EQ(ops->ScanPrefix(ctx_, "", [](auto, auto) { return Error(); }), boom);
  EXPECT_EQ(ops->Held(), 2u);
  EXPECT_EQ(rec_->batches.size(), 1u);
}

// Random writes, flushes and merged scans against a std::map of what the overlay should show.
TEST_F(DeferredTest, MergedScansMatchAReferenceMap) {
  std::mt19937 rng(11);
  auto ops = NewOps(64, 1 << 12);
  std::map<std::string, std::string> ref;
  auto key = [&] { return std::string(1, "abc"[rng() % 3]) + std::to_string(rng() % 40); };
  for (int step = 0; step < 3000; ++step) {
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        std::string k = key(), v = std::to_string(step);
        ASSERT_EQ(ops->Set(ctx_, k, v), nullptr);
        ref[k] = v;
        break;
      }
      case 3:
      case 4: {
        std::string k = key();
        ASSERT_EQ(ops->Delete(ctx_, k), nullptr);
        ref.erase(k);
        break;
      }
      case 5:
        if (rng() % 10 == 0) {
          ASSERT_EQ(ops->Flush(ctx_), nullptr);
        }
        break;
      default: {
        std::string prefix = rng() % 4 == 0 ? "" : std::string(1, "abc"[rng() % 3]);
        std::vector<std::pair<std::string, std::string>> want;
        for (auto& [k, v] : ref) {
          if (HasPrefix(k, prefix)) want.emplace_back(k, v);
        }
        auto it = ops->Iterate(ctx_, prefix, true, false);
        ASSERT_EQ(Entries(*it), want) << "step " << step << " prefix " << prefix;
        std::string probe = key();
        auto got = ops->Get(ctx_, probe);
        auto r = ref.find(probe);
        ASSERT_EQ(*got, r == ref.end() ? std::nullopt : std::optional<std::string>(r->second));
      }
    }
  }
}

}  // namespace
}  // namespace db::kvtx::deferred
