#include "db/kvtx/kvtx.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace db::kvtx {
namespace {

using base::context::Background;

// A plain transaction over a std::map that counts its calls.
class MapOps : public Tx {
 public:
  std::map<std::string, std::string, KeyLess> data;
  int gets = 0, commits = 0;

  Error Commit(const Context&) override {
    ++commits;
    return nullptr;
  }
  void Discard() override {}

  Error Delete(const Context&, std::string_view k) override {
    data.erase(std::string(k));
    return nullptr;
  }
  Result<bool> Exists(const Context&, std::string_view k) override {
    return data.contains(std::string(k));
  }
  Result<std::optional<std::string>> Get(const Context&, std::string_view k) override {
    ++gets;
    auto it = data.find(std::string(k));
    if (it == data.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  IteratorPtr Iterate(const Context&, std::string_view, bool, bool) override {
    return NewErrIterator(nullptr);
  }
  Error ScanPrefix(const Context&, std::string_view, const ScanFn&) override { return nullptr; }
  Error ScanPrefixKeys(const Context&, std::string_view, const ScanKeysFn&) override {
    return nullptr;
  }
  Error Set(const Context&, std::string_view k, std::string_view v) override {
    data[std::string(k)] = v;
    return nullptr;
  }
  Result<uint64_t> Size(const Context&) override { return data.size(); }
};

class BatchOps : public MapOps, public BatchTxOps, public PrefetchTxOps {
 public:
  int prefetches = 0;
  Result<std::vector<std::optional<std::string>>> GetBatch(
      const Context&, std::span<const std::string> keys) override {
    return std::vector<std::optional<std::string>>(keys.size(), std::string("own"));
  }
  Error Prefetch(const Context&, std::span<const std::string>) override {
    ++prefetches;
    return nullptr;
  }
};

TEST(GetBatch, FallbackReadsInOrderAndFailsWholeOnAnEmptyKey) {
  MapOps ops;
  ops.data = {{"a", "1"}, {"c", ""}};
  auto ctx = Background();
  std::vector<std::string> keys = {"a", "b", "c"};
  auto got = GetBatch(ctx, ops, keys);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::optional<std::string>>{"1", std::nullopt, ""}));

  std::vector<std::string> bad = {"a", "", "c"};
  ops.gets = 0;
  auto failed = GetBatchFallback(ctx, ops, bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ErrEmptyKey());
  EXPECT_EQ(ops.gets, 1);  // the first key was read, yet nothing is given back

  BatchOps own;
  auto theirs = GetBatch(ctx, own, keys);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(*theirs, (std::vector<std::optional<std::string>>(3, "own")));
}

TEST(Prefetch, CallsTheStoreOnlyWithKeys) {
  BatchOps ops;
  auto ctx = Background();
  EXPECT_EQ(Prefetch(ctx, ops, {}), nullptr);
  EXPECT_EQ(ops.prefetches, 0);
  std::vector<std::string> keys = {"a"};
  EXPECT_EQ(Prefetch(ctx, ops, keys), nullptr);
  EXPECT_EQ(ops.prefetches, 1);
  MapOps plain;
  EXPECT_EQ(Prefetch(ctx, plain, keys), nullptr);
}

TEST(AtCommit, WithoutTheAbilityRunsAtOnce) {
  MapOps tx;
  auto ctx = Background();
  Error boom = base::errors::New("boom");
  bool ran = false;
  EXPECT_EQ(AtCommit(ctx, tx,
                     [&](const Context&, Tx& t) {
                       ran = &t == &tx;
                       return boom;
                     }),
            boom);
  EXPECT_TRUE(ran);
  EXPECT_EQ(CommitOrdered(ctx, tx), nullptr);
  EXPECT_EQ(tx.commits, 1);
}

TEST(ErrIterator, CarriesItsErrorAndNoEntries) {
  Error boom = base::errors::New("boom");
  for (auto& [err, want] :
       std::vector<std::pair<Error, Error>>{{boom, boom}, {nullptr, base::context::Canceled()}}) {
    auto it = NewErrIterator(err);
    EXPECT_EQ(it->Err(), want);
    EXPECT_EQ(it->Seek("x"), nullptr);
    EXPECT_FALSE(it->Valid());
    EXPECT_FALSE(it->Next());
    EXPECT_EQ(it->Key(), "");
    EXPECT_EQ(it->Value().error(), want);
    EXPECT_EQ(it->ValueCopy({}).error(), want);
    it->Close();
  }
  EXPECT_EQ(NewErrIterator(nullptr)->Err().Message(), "context canceled");
}

TEST(PrefixEnd, IsTheFirstKeyAfterThePrefix) {
  struct Case {
    std::string prefix, want;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"a", "b"},
                                         {"a\xff", "b"},
                                         {"\xff\xff", ""},
                                         {std::string("a\0", 2), "a\x01"},
                                         {"a\x7f", "a\x80"}}) {
    EXPECT_EQ(PrefixEnd(c.prefix), c.want);
  }
}

TEST(BlockMarkRequest, AppliedIsSeenAcrossTasks) {
  BlockMarkRequest req(nullptr);
  EXPECT_FALSE(req.Applied());
  std::thread t([&] { req.SetApplied(); });
  t.join();
  EXPECT_TRUE(req.Applied());
  EXPECT_EQ(req.GetMarker(), nullptr);
}

}  // namespace
}  // namespace db::kvtx
