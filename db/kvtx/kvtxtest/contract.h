// The tests every kvtx::Store must pass, written once for all stores.
//
// Include this header in exactly one test file of a binary and instantiate the suite with the
// stores to check:
//
//   using db::kvtx::kvtxtest::KvtxContract;
//   INSTANTIATE_TEST_SUITE_P(InMem, KvtxContract, testing::Values(db::kvtx::kvtxtest::Target{
//       "inmem", [] { return std::make_shared<db::kvtx::inmem::Store>(); }}),
//       db::kvtx::kvtxtest::TargetName);
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/kvtx/kvtx.h"
#include "db/kvtx/runner.h"

namespace db::kvtx::kvtxtest {

struct Target {
  std::string name;
  std::function<std::shared_ptr<Store>()> make;
  // A write in a read transaction fails with ErrReadOnly().
  bool enforces_read_only = true;
  // Write transactions opened with WithOptimistic conflict at commit.
  bool honours_optimistic = true;
};

inline void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

inline std::string TargetName(const testing::TestParamInfo<Target>& info) {
  return info.param.name;
}

class KvtxContract : public testing::TestWithParam<Target> {
 protected:
  void SetUp() override { store_ = GetParam().make(); }

  TxPtr Open(bool write, const Context& ctx = base::context::Background()) {
    auto tx = store_->NewTransaction(ctx, write);
    EXPECT_TRUE(tx.has_value()) << (tx ? "" : tx.error().Message());
    return tx ? std::move(*tx) : nullptr;
  }

  void Put(std::vector<std::pair<std::string, std::string>> kvs) {
    auto tx = Open(true);
    for (auto& [k, v] : kvs) ASSERT_EQ(tx->Set(ctx_, k, v), nullptr) << k;
    ASSERT_EQ(tx->Commit(ctx_), nullptr);
  }

  std::optional<std::string> Read(std::string_view key) {
    auto tx = Open(false);
    auto v = tx->Get(ctx_, key);
    EXPECT_TRUE(v.has_value());
    tx->Discard();
    return v ? *v : std::nullopt;
  }

  static std::vector<std::string> Keys(Iterator& it) {
    std::vector<std::string> out;
    while (it.Next()) out.emplace_back(it.Key());
    EXPECT_EQ(it.Err(), nullptr);
    return out;
  }
  // The keys from the current position on.
  static std::vector<std::string> KeysFromHere(Iterator& it) {
    std::vector<std::string> out;
    for (bool ok = it.Valid(); ok; ok = it.Next()) out.emplace_back(it.Key());
    return out;
  }

  Context ctx_ = base::context::Background();
  std::shared_ptr<Store> store_;
};

// Whether got is, or wraps, want.
inline testing::AssertionResult IsErr(const Error& got, const Error& want) {
  if (base::errors::Is(got, want)) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "got \"" << got.Message() << "\", want \"" << want.Message() << "\"";
}

TEST_P(KvtxContract, EmptyKeysAreRefused) {
  auto tx = Open(true);
  EXPECT_TRUE(IsErr(tx->Set(ctx_, "", "v"), ErrEmptyKey()));
  EXPECT_TRUE(IsErr(tx->Delete(ctx_, ""), ErrEmptyKey()));
  auto g = tx->Get(ctx_, "");
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(base::errors::Is(g.error(), ErrEmptyKey()));
  auto e = tx->Exists(ctx_, "");
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(base::errors::Is(e.error(), ErrEmptyKey()));
  // Empty values are values.
  ASSERT_EQ(tx->Set(ctx_, "k", ""), nullptr);
  ASSERT_EQ(tx->Commit(ctx_), nullptr);
  EXPECT_EQ(Read("k"), std::optional<std::string>(""));
}

TEST_P(KvtxContract, CommitMakesWritesVisibleAndDiscardDropsThem) {
  Put({{"a", "1"}, {"b", "2"}});
  {
    auto tx = Open(true);
    ASSERT_EQ(tx->Set(ctx_, "a", "changed"), nullptr);
    ASSERT_EQ(tx->Delete(ctx_, "b"), nullptr);
    ASSERT_EQ(tx->Set(ctx_, "c", "3"), nullptr);
    // The transaction sees its own writes.
    EXPECT_EQ(*tx->Get(ctx_, "a"), std::optional<std::string>("changed"));
    EXPECT_FALSE(*tx->Exists(ctx_, "b"));
    tx->Discard();
  }
  EXPECT_EQ(Read("a"), std::optional<std::string>("1"));
  EXPECT_EQ(Read("b"), std::optional<std::string>("2"));
  EXPECT_EQ(Read("c"), std::nullopt);

  auto tx = Open(true);
  ASSERT_EQ(tx->Delete(ctx_, "b"), nullptr);
  ASSERT_EQ(tx->Delete(ctx_, "missing"), nullptr);
  ASSERT_EQ(tx->Set(ctx_, "c", "3"), nullptr);
  ASSERT_EQ(tx->Commit(ctx_), nullptr);
  tx->Discard();  // harmless after a commit
  EXPECT_EQ(Read("b"), std::nullopt);
  EXPECT_EQ(Read("c"), std::optional<std::string>("3"));
}

TEST_P(KvtxContract, EndedTransactionsRefuseEverything) {
  Put({{"a", "1"}});
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "after commit" : "after discard");
    auto tx = Open(true);
    if (commit) {
      ASSERT_EQ(tx->Commit(ctx_), nullptr);
    } else {
      tx->Discard();
    }
    const Error& done = ErrDiscarded();
    EXPECT_TRUE(IsErr(tx->Commit(ctx_), done));
    EXPECT_TRUE(IsErr(tx->Set(ctx_, "a", "2"), done));
    EXPECT_TRUE(IsErr(tx->Delete(ctx_, "a"), done));
    EXPECT_TRUE(base::errors::Is(tx->Get(ctx_, "a").error(), done));
    EXPECT_TRUE(base::errors::Is(tx->Exists(ctx_, "a").error(), done));
    EXPECT_TRUE(base::errors::Is(tx->Size(ctx_).error(), done));
    EXPECT_TRUE(IsErr(tx->ScanPrefix(ctx_, "", [](auto, auto) { return Error(); }), done));
    auto it = tx->Iterate(ctx_, "", true, false);
    EXPECT_FALSE(it->Next());
    EXPECT_FALSE(it->Valid());
    EXPECT_TRUE(base::errors::Is(it->Err(), done));
    tx->Discard();
  }
  EXPECT_EQ(Read("a"), std::optional<std::string>("1"));
}

// Keys sort bytewise as unsigned bytes, a prefix before its extensions.
TEST_P(KvtxContract, IterationFollowsBytewiseOrderWithinThePrefix) {
  const std::vector<std::string> all = {
      "a", std::string("a\0", 2), "ab", "a\x7f", "a\x80", "a\xff", "b", "\xff", "\xff\xff"};
  std::vector<std::pair<std::string, std::string>> kvs;
  for (auto& k : all) kvs.emplace_back(k, "v" + k);
  Put(kvs);
  auto tx = Open(false);
  struct Case {
    std::string prefix;
    bool reverse;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", false, all},
      {"", true, {all.rbegin(), all.rend()}},
      {"a", false, {"a", std::string("a\0", 2), "ab", "a\x7f", "a\x80", "a\xff"}},
      {"a", true, {"a\xff", "a\x80", "a\x7f", "ab", std::string("a\0", 2), "a"}},
      {"a\xff", false, {"a\xff"}},
      {"\xff", false, {"\xff", "\xff\xff"}},
      {"\xff", true, {"\xff\xff", "\xff"}},
      {"c", false, {}},
      {"c", true, {}},
  };
  for (const auto& c : cases) {
    auto it = tx->Iterate(ctx_, c.prefix, true, c.reverse);
    EXPECT_FALSE(it->Valid());
    EXPECT_EQ(it->Key(), "");
    EXPECT_EQ(Keys(*it), c.want) << "prefix " << c.prefix << " reverse " << c.reverse;
  }
  std::vector<std::string> scanned;
  ASSERT_EQ(tx->ScanPrefix(ctx_, "a",
                           [&](std::string_view k, std::string_view v) {
                             EXPECT_EQ(v, "v" + std::string(k));
                             scanned.emplace_back(k);
                             return Error();
                           }),
            nullptr);
  EXPECT_EQ(scanned, cases[2].want);
  EXPECT_EQ(*tx->Size(ctx_), all.size());
}

TEST_P(KvtxContract, SeekPositionsInIterationOrder) {
  Put({{"p1", ""}, {"p3", ""}, {"p5", ""}, {"a", ""}, {"z", ""}});
  auto tx = Open(false);
  struct Case {
    bool reverse;
    std::string seek;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {false, "", {"p1", "p3", "p5"}},
           {false, "p3", {"p3", "p5"}},
           {false, "p4", {"p5"}},
           {false, "a", {"p1", "p3", "p5"}},  // before the range: its start
           {false, "p6", {}},
           {true, "", {"p5", "p3", "p1"}},
           {true, "p3", {"p3", "p1"}},
           {true, "p4", {"p3", "p1"}},
           {true, "z", {"p5", "p3", "p1"}},  // after the range: its end
           {true, "p0", {}},
       }) {
    auto it = tx->Iterate(ctx_, "p", true, c.reverse);
    ASSERT_EQ(it->Seek(c.seek), nullptr);
    EXPECT_EQ(KeysFromHere(*it), c.want) << "seek " << c.seek << " reverse " << c.reverse;
  }
  auto it = tx->Iterate(ctx_, "p", true, false);
  ASSERT_TRUE(it->Next());
  auto v = it->Value();
  ASSERT_TRUE(v.has_value());
  std::string buf;
  buf.reserve(64);
  auto copy = it->ValueCopy(std::move(buf));
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, "");
}

TEST_P(KvtxContract, ScanStopsAtTheFirstError) {
  Put({{"k1", "1"}, {"k2", "2"}, {"k3", "3"}});
  auto tx = Open(false);
  Error stop = base::errors::New("stop");
  int calls = 0;
  EXPECT_EQ(tx->ScanPrefix(
                ctx_, "k",
                [&](std::string_view, std::string_view) { return ++calls == 2 ? stop : Error(); }),
            stop);
  EXPECT_EQ(calls, 2);
  calls = 0;
  EXPECT_EQ(tx->ScanPrefixKeys(ctx_, "k",
                               [&](std::string_view k) {
                                 ++calls;
                                 return k == "k3" ? stop : Error();
                               }),
            stop);
  EXPECT_EQ(calls, 3);
}

TEST_P(KvtxContract, SizeCountsTheWholeStoreAsTheTransactionSeesIt) {
  Put({{"a", "1"}, {"b", "2"}});
  auto tx = Open(true);
  ASSERT_EQ(tx->Set(ctx_, "c", "3"), nullptr);
  ASSERT_EQ(tx->Set(ctx_, "a", "x"), nullptr);
  ASSERT_EQ(tx->Delete(ctx_, "b"), nullptr);
  EXPECT_EQ(*tx->Size(ctx_), 2u);
}

TEST_P(KvtxContract, ReadTransactionsRefuseWrites) {
  if (!GetParam().enforces_read_only) GTEST_SKIP() << "store does not enforce read-only";
  auto tx = Open(false);
  EXPECT_TRUE(IsErr(tx->Set(ctx_, "a", "1"), ErrReadOnly()));
  EXPECT_TRUE(IsErr(tx->Delete(ctx_, "a"), ErrReadOnly()));
  EXPECT_EQ(tx->Commit(ctx_), nullptr);  // a read transaction commits by discarding
}

TEST_P(KvtxContract, ReadsSeeTheSnapshotTheyOpenedOn) {
  Put({{"a", "old"}, {"b", "old"}});
  auto reader = Open(false);
  auto it = reader->Iterate(ctx_, "", true, false);
  Put({{"a", "new"}, {"c", "new"}});
  EXPECT_EQ(*reader->Get(ctx_, "a"), std::optional<std::string>("old"));
  EXPECT_EQ(*reader->Get(ctx_, "c"), std::nullopt);
  EXPECT_EQ(Keys(*it), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Read("a"), std::optional<std::string>("new"));
}

TEST_P(KvtxContract, OptimisticWritersConflictOnWhatTheyRead) {
  if (!GetParam().honours_optimistic) GTEST_SKIP() << "store ignores the optimistic flag";
  Put({{"k", "0"}, {"p/1", ""}});
  auto opt = WithOptimistic(ctx_);
  struct Case {
    std::string name;
    std::function<void(Tx&)> read;
    std::string other_writes;
    bool conflicts;
  };
  const std::vector<Case> cases = {
      {"key read", [&](Tx& t) { (void)t.Get(ctx_, "k"); }, "k", true},
      {"other key", [&](Tx& t) { (void)t.Get(ctx_, "k"); }, "j", false},
      {"missing key read", [&](Tx& t) { (void)t.Exists(ctx_, "new"); }, "new", true},
      {"prefix scanned",
       [&](Tx& t) { (void)t.ScanPrefixKeys(ctx_, "p/", [](auto) { return Error(); }); }, "p/2",
       true},
      {"prefix iterated", [&](Tx& t) { t.Iterate(ctx_, "p/", true, false)->Next(); }, "p/3", true},
      {"outside the prefix", [&](Tx& t) { t.Iterate(ctx_, "p/", true, false)->Next(); }, "q",
       false},
      {"size reads everything", [&](Tx& t) { (void)t.Size(ctx_); }, "zz", true},
      {"blind write", [&](Tx&) {}, "k", false},
  };
  for (const auto& c : cases) {
    auto tx = Open(true, opt);
    c.read(*tx);
    ASSERT_EQ(tx->Set(ctx_, "out", c.name), nullptr);
    Put({{c.other_writes, c.name}});
    Error err = tx->Commit(ctx_);
    if (c.conflicts) {
      EXPECT_TRUE(IsErr(err, ErrConflict())) << c.name;
      EXPECT_NE(Read("out"), std::optional<std::string>(c.name)) << c.name;
    } else {
      EXPECT_EQ(err, nullptr) << c.name;
      EXPECT_EQ(Read("out"), std::optional<std::string>(c.name)) << c.name;
    }
  }
}

TEST_P(KvtxContract, AtCommitRunsWithTheCommittingTransaction) {
  for (bool optimistic : {false, true}) {
    SCOPED_TRACE(optimistic ? "optimistic" : "locked");
    auto tx = Open(true, optimistic ? WithOptimistic(ctx_) : ctx_);
    ASSERT_EQ(AtCommit(ctx_, *tx, [](const Context& c, Tx& t) { return t.Set(c, "at", "1"); }),
              nullptr);
    ASSERT_EQ(tx->Commit(ctx_), nullptr);
    EXPECT_EQ(Read("at"), std::optional<std::string>("1"));

    Error boom = base::errors::New("boom");
    auto failing = Open(true, optimistic ? WithOptimistic(ctx_) : ctx_);
    ASSERT_EQ(failing->Set(ctx_, "after", "1"), nullptr);
    Error registered = AtCommit(ctx_, *failing, [&](const Context&, Tx&) { return boom; });
    Error committed = registered ? registered : failing->Commit(ctx_);
    EXPECT_TRUE(IsErr(committed, boom));
    if (registered) failing->Discard();
    EXPECT_EQ(Read("after"), std::nullopt);
  }
}

// Commit functions of an optimistic writer run on the newest state, not on its snapshot: two
// writers that each add one to a counter at commit, and a commit made between one's opening and
// its commit, are all kept.
TEST_P(KvtxContract, OptimisticCommitFunctionsSeeTheNewestState) {
  if (!GetParam().honours_optimistic) GTEST_SKIP() << "store ignores the optimistic flag";
  Put({{"n", "0"}});
  auto add_one = [](const Context& c, Tx& t) -> Error {
    auto v = t.Get(c, "n");
    if (!v) return v.error();
    return t.Set(c, "n", std::to_string(std::stoi(v->value_or("0")) + 1));
  };
  auto opt = WithOptimistic(ctx_);
  auto a = Open(true, opt);
  auto b = Open(true, opt);
  ASSERT_EQ(a->Set(ctx_, "a", "1"), nullptr);
  ASSERT_EQ(b->Set(ctx_, "b", "1"), nullptr);
  ASSERT_EQ(AtCommit(ctx_, *a, add_one), nullptr);
  ASSERT_EQ(AtCommit(ctx_, *b, add_one), nullptr);
  ASSERT_EQ(a->Commit(ctx_), nullptr);
  Put({{"n", std::to_string(std::stoi(Read("n").value_or("0")) + 10)}, {"later", "1"}});
  std::optional<std::string> seen;
  ASSERT_EQ(AtCommit(ctx_, *b,
                     [&](const Context& c, Tx& t) -> Error {
                       auto v = t.Get(c, "later");
                       if (!v) return v.error();
                       seen = *v;
                       return nullptr;
                     }),
            nullptr);
  ASSERT_EQ(b->Commit(ctx_), nullptr);
  EXPECT_EQ(Read("n"), std::optional<std::string>("12"));
  EXPECT_EQ(seen, std::optional<std::string>("1"));
  EXPECT_EQ(Read("a"), std::optional<std::string>("1"));
  EXPECT_EQ(Read("b"), std::optional<std::string>("1"));
}

// Concurrent read-modify-writes through the optimistic runner lose no update.
TEST_P(KvtxContract, ConcurrentIncrementsThroughTheRunnerLoseNothing) {
  Put({{"n", "0"}});
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::vector<Error> errs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach && !errs[t]; ++i) {
        errs[t] = RunOptimisticTransaction(ctx_, *store_, [](const Context& c, Tx& tx) {
          auto v = tx.Get(c, "n");
          if (!v) return v.error();
          return tx.Set(c, "n", std::to_string(std::stoi(v->value_or("0")) + 1));
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& e : errs) EXPECT_EQ(e, nullptr);
  EXPECT_EQ(Read("n"), std::optional<std::string>(std::to_string(kThreads * kEach)));
}

}  // namespace db::kvtx::kvtxtest
