#include "kiln/plugin/host/scheduler/guard.h"

#include <gtest/gtest.h>

#include <atomic>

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
