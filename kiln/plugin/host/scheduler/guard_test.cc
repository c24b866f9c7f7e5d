#include "kiln/plugin/host/scheduler/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>

#include "db/block/blockref.h"
#include "kiln/plugin/host/scheduler/schedtest.h"

namespace kiln::plugin::host::scheduler {
namespace {

using base::context::Background;

ArgsPtr Args(std::string data, uint64_t rev, PluginHostPtr host,
             std::shared_ptr<const InstalledManifests> inst = nullptr) {
  auto a = std::make_shared<ExecutePluginArgs>();
  a->snapshot = kiln::manifest::ManifestSnapshot();
  a->snapshot->manifest_ref = db::bucket::ObjectRef();
  a->snapshot->manifest_ref->root_ref = *db::block::BuildBlockRef(data, nullptr);
  a->snapshot->manifest = kiln::manifest::Manifest();
  a->snapshot->manifest->meta = kiln::manifest::ManifestMeta();
  a->snapshot->manifest->meta->manifest_id = "core";
  a->snapshot->manifest->meta->platform_id = "js";
  a->snapshot->manifest->meta->rev = rev;
  a->host = std::move(host);
  a->installation = std::move(inst);
  return a;
}

util::backoff::Backoff Quick() {
  util::backoff::Backoff b;
  b.backoff_kind = util::backoff::BackoffKind_CONSTANT;
  b.constant = util::backoff::Constant();
  b.constant->interval = 1;
  return b;
}

// The execution routine publishes the args it runs; Prepare waits for the test's answer.
class GuardTest : public ::testing::Test {
 protected:
  void Make(bool guarded) {
    sw = std::make_unique<ExecuteStateSwitch>(
        guarded,
        [this](const Context& ctx, const ArgsPtr& a) -> Error {
          ran.SetValue(a);
          ctx.Done().Wait();
          return ctx.Err();
        },
        Quick(), Quick(), [this] { return selected; },
        [this](const Context& ctx, const RunningPlugin&) -> Error {
          ++prepares;
          if (auto answer = answers.WaitValue(ctx); !answer) return answer.error();
          // 2: refuse this time and consent the next; 1: consent.
          int got = 0;
          answers.SwapValue([&](int v) {
            got = v;
            return v == 2 ? 1 : 0;
          });
          return got == 1 ? Error() : base::errors::New("not now");
        });
    auto [c, cancel] = base::context::WithCancel(Background());
    ctx = c;
    cancel_ = std::move(cancel);
    sw->SetContext(ctx);
  }
  void TearDown() override {
    if (sw) sw->SetContext(std::nullopt);
  }
  ArgsPtr WaitRan(const ArgsPtr& want) {
    auto got = ran.WaitValueWithValidator(Background(), [&](const ArgsPtr& a) {
      return std::pair<bool, Error>(ExecutePluginArgsEqual(a.get(), want.get()), nullptr);
    });
    return got ? *got : nullptr;
  }

  PluginHostPtr host = schedtest::Host("js");
  std::shared_ptr<const InstalledManifests> selected;
  util::ccontainer::CContainer<ArgsPtr> ran;
  util::ccontainer::CContainer<int> answers;  // 0: no answer yet
  std::atomic<int> prepares{0};
  std::unique_ptr<ExecuteStateSwitch> sw;
  Context ctx;
  base::context::CancelFunc cancel_;
};

TEST_F(GuardTest, GuardedPluginSwitchesOnlyAfterPrepare) {
  Make(true);
  auto a = Args("a", 1, host), b = Args("b", 2, host);
  EXPECT_TRUE(sw->SetExecutePluginState(a)) << "the first candidate starts at once";
  ASSERT_TRUE(WaitRan(a));

  EXPECT_TRUE(sw->SetExecutePluginState(b));
  EXPECT_TRUE(ExecutePluginArgsEqual(sw->ExecuteState().get(), a.get()));
  EXPECT_TRUE(ExecutePluginArgsEqual(sw->PendingUpdate().get(), b.get()));

  // Nothing is asked before the plugin runs; a refusal keeps a running and asks again.
  sw->RunningPluginCtr().SetValue(NewRunningPlugin(nullptr));
  answers.SetValue(2);
  ASSERT_TRUE(WaitRan(b));
  EXPECT_EQ(prepares.load(), 2);
  EXPECT_TRUE(ExecutePluginArgsEqual(sw->ExecuteState().get(), b.get()));
}

TEST_F(GuardTest, CurrentCandidateAgainCancelsThePendingUpdate) {
  Make(true);
  auto a = Args("a", 1, host), b = Args("b", 2, host);
  sw->SetExecutePluginState(a);
  sw->SetExecutePluginState(b);
  ASSERT_TRUE(sw->PendingUpdate());
  sw->SetExecutePluginState(Args("a", 1, host));
  EXPECT_FALSE(sw->PendingUpdate());
  // Clearing stops the execution without asking.
  EXPECT_TRUE(sw->SetExecutePluginState(nullptr));
  EXPECT_FALSE(sw->ExecuteState());
  EXPECT_EQ(prepares.load(), 0);
}

TEST_F(GuardTest, UnguardedSwitchesAtOnceAndRefusesOlderRevisions) {
  Make(false);
  auto a = Args("a", 5, host);
  sw->SetExecutePluginState(a);
  auto older = Args("old", 4, host);
  EXPECT_FALSE(sw->SetExecutePluginState(older));
  auto newer = Args("new", 6, host);
  EXPECT_TRUE(sw->SetExecutePluginState(newer));
  ASSERT_TRUE(WaitRan(newer));
}

TEST_F(GuardTest, SelectedInstallationRefusesOtherCandidates) {
  Make(false);
  auto inst = std::make_shared<InstalledManifests>();
  selected = inst;
  EXPECT_FALSE(sw->SetExecutePluginState(Args("a", 1, host)));
  EXPECT_FALSE(sw->SetExecutePluginState(nullptr));
  EXPECT_TRUE(sw->SetExecutePluginState(Args("a", 1, host, inst)));
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler

namespace kiln::plugin::host::scheduler {
namespace {

// The decision as a model: the candidate set to run (C) and the one waiting for consent (P), with
// candidates named by build and revision. No plugin runs, so no consent ever arrives.
struct SwitchModel {
  struct Cand {
    char build = 0;  // 0: none
    uint64_t rev = 0;
  };
  bool guarded = false;
  Cand c, p;

  void Set(Cand a) {
    if (c.build && a.build && a.rev < c.rev) return;  // refused: older revision
    if (guarded && c.build && a.build && a.build != c.build) {
      p = a;
      return;
    }
    p = {};
    if (a.build && a.build == c.build) return;  // the same build: the state stays as it is
    c = a;
  }
};

TEST(GuardModel, RandomSequencesMatchTheModel) {
  const char* env = std::getenv("OST_GUARD_MODEL_RUNS");
  const int runs = env ? std::atoi(env) : 200;
  auto host = schedtest::Host("js");
  std::map<std::pair<char, uint64_t>, ArgsPtr> pool;
  for (char b : {'a', 'b', 'c'}) {
    for (uint64_t r : {1, 2, 3}) pool[{b, r}] = Args(std::string(1, b), r, host);
  }
  for (int run = 0; run < runs; ++run) {
    std::mt19937 rng(run);
    SwitchModel model;
    model.guarded = run % 2 == 1;
    util::ccontainer::CContainer<int> never;
    ExecuteStateSwitch sw(
        model.guarded,
        [](const Context& ctx, const ArgsPtr&) -> Error {
          ctx.Done().Wait();
          return ctx.Err();
        },
        Quick(), Quick(), nullptr,
        [&never](const Context& ctx, const RunningPlugin&) -> Error {
          return never.WaitValue(ctx).error();
        });
    auto [ctx, cancel] = base::context::WithCancel(Background());
    sw.SetContext(ctx);
    for (int step = 0; step < 40; ++step) {
      SwitchModel::Cand a;
      ArgsPtr args;
      if (rng() % 6 != 0) {
        a.build = static_cast<char>('a' + rng() % 3);
        a.rev = 1 + rng() % 3;
        args = pool[{a.build, a.rev}];
      }
      model.Set(a);
      sw.SetExecutePluginState(args);
      auto c = sw.ExecuteState();
      auto p = sw.PendingUpdate();
      ASSERT_EQ(c != nullptr, model.c.build != 0) << "run " << run << " step " << step;
      if (c) {
        ASSERT_TRUE(ExecutePluginArgsEqual(c.get(), pool[{model.c.build, 1}].get()))
            << "run " << run << " step " << step;
        ASSERT_EQ(c->snapshot->manifest->meta->rev, model.c.rev) << "run " << run;
      }
      ASSERT_EQ(p != nullptr, model.p.build != 0) << "run " << run << " step " << step;
      if (p) {
        ASSERT_TRUE(ExecutePluginArgsEqual(p.get(), pool[{model.p.build, 1}].get()));
      }
    }
    sw.SetContext(std::nullopt);
    cancel(nullptr);
  }
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler
