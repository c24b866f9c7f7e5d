#include "db/kvtx/runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace db::kvtx {
namespace {

using base::context::Background;

// A transaction that only records what happened to it.
struct FakeTx {
  struct Log {
    int opened = 0, commits = 0, discards = 0;
    std::vector<bool> optimistic;  // per open
  };
  Log* log;
  Error commit_err;
  Error Commit(const Context&) {
    ++log->commits;
    return commit_err;
  }
  void Discard() { ++log->discards; }
};

auto Opener(FakeTx::Log& log, Error commit_err = nullptr) {
  return [&log, commit_err](const Context& c) -> Result<std::unique_ptr<FakeTx>> {
    ++log.opened;
    log.optimistic.push_back(IsOptimistic(c));
    return std::make_unique<FakeTx>(FakeTx{&log, commit_err});
  };
}

TEST(RunTransaction, EndedContextOpensNothing) {
  FakeTx::Log log;
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  EXPECT_EQ(RunTransaction(ctx, true, Opener(log), [](const Context&, FakeTx&) { return Error(); }),
            base::context::Canceled());
  EXPECT_EQ(log.opened, 0);
}

TEST(RunTransaction, InvalidSnapshotIsRetriedTenTimes) {
  FakeTx::Log log;
  Error err = RunTransaction(Background(), true, Opener(log),
                             [](const Context&, FakeTx&) { return ErrSnapshotInvalid(); });
  EXPECT_EQ(err.Message(), "kvtx transaction attempt limit exhausted");
  EXPECT_FALSE(RetryInvalidSnapshot(err));
  EXPECT_EQ(log.opened, 10);
  EXPECT_EQ(log.discards, 10);
  EXPECT_EQ(log.commits, 0);

  // Wrapped, it is still retried; another error ends the call at once.
  FakeTx::Log log2;
  int calls = 0;
  Error other = base::errors::New("other");
  EXPECT_EQ(RunTransaction(Background(), true, Opener(log2),
                           [&](const Context&, FakeTx&) {
                             return ++calls < 3
                                        ? base::errors::Wrap(ErrSnapshotInvalid(), "reading")
                                        : other;
                           }),
            other);
  EXPECT_EQ(log2.opened, 3);
  EXPECT_EQ(log2.discards, 3);
}

TEST(RunTransaction, CommitsWritesOnlyAndAlwaysDiscards) {
  for (bool write : {false, true}) {
    FakeTx::Log log;
    EXPECT_EQ(RunTransaction(Background(), write, Opener(log),
                             [](const Context&, FakeTx&) { return Error(); }),
              nullptr);
    EXPECT_EQ(log.commits, write ? 1 : 0);
    EXPECT_EQ(log.discards, 1);
  }
  // The context ending during the work: nothing is committed.
  FakeTx::Log log;
  auto [ctx, cancel] = base::context::WithCancel(Background());
  EXPECT_EQ(RunTransaction(ctx, true, Opener(log),
                           [&](const Context&, FakeTx&) {
                             cancel();
                             return Error();
                           }),
            base::context::Canceled());
  EXPECT_EQ(log.commits, 0);
  EXPECT_EQ(log.discards, 1);
}

class OptimisticRunner : public testing::Test {
 protected:
  void TearDown() override { unsetenv("CINDERMOOR_OPTIMISTIC_TX"); }
};

TEST_F(OptimisticRunner, TwoOptimisticAttemptsThenLocked) {
  struct Case {
    const char* env;
    std::vector<bool> flags;
  };
  std::vector<bool> two(10, false);
  two[0] = two[1] = true;
  for (const Case& c : std::vector<Case>{{nullptr, two},
                                         {"off", std::vector<bool>(10, false)},
                                         {"Off", two},
                                         {"off ", two},
                                         {"on", two}}) {
    if (c.env) {
      setenv("CINDERMOOR_OPTIMISTIC_TX", c.env, 1);
    } else {
      unsetenv("CINDERMOOR_OPTIMISTIC_TX");
    }
    FakeTx::Log log;
    Error err = RunOptimisticTransaction(
        Background(), Opener(log, ErrConflict()),
        [](const Context& c, FakeTx&) {
          // The work sees the caller's context, never the flag.
          return IsOptimistic(c) ? base::errors::New("flag leaked") : Error();
        },
        RetryInvalidSnapshot);
    EXPECT_EQ(err.Message(), "kvtx optimistic transaction attempt limit exhausted")
        << (c.env ? c.env : "unset");
    EXPECT_EQ(log.optimistic, c.flags) << (c.env ? c.env : "unset");
    EXPECT_EQ(log.discards, 10);
  }
}

TEST_F(OptimisticRunner, RejectedErrorEndsAfterOneAttempt) {
  FakeTx::Log log;
  Error other = base::errors::New("other");
  int asked = 0;
  EXPECT_EQ(RunOptimisticTransaction(
                Background(), Opener(log), [&](const Context&, FakeTx&) { return other; },
                [&](const Error&) {
                  ++asked;
                  return false;
                }),
            other);
  EXPECT_EQ(log.opened, 1);
  EXPECT_EQ(asked, 1);
  // A conflict once, then success: the second attempt is still optimistic.
  FakeTx::Log log2;
  int n = 0;
  EXPECT_EQ(
      RunOptimisticTransaction(
          Background(), Opener(log2),
          [&](const Context&, FakeTx&) { return n++ == 0 ? ErrConflict() : Error(); }, nullptr),
      nullptr);
  EXPECT_EQ(log2.optimistic, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace db::kvtx
