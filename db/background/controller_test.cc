#include "db/background/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bus/core/core.h"
#include "db/block/readclass/readclass.h"

namespace db::background {
namespace {

using base::context::Background;

// A core bus that can load the background controller from its factory.
class BusTest : public testing::Test {
 protected:
  void SetUp() override {
    auto cb = bus::core::NewCoreBus(ctx_, le_, {[](bus::core::CoreBusConfig& c) {
                                      c.BuiltInFactories.push_back(std::make_shared<Factory>());
                                      return Error();
                                    }});
    ASSERT_TRUE(cb.has_value());
    bus_ = cb->bus;
  }
  void TearDown() override { (void)bus_->Close(); }

  // The running background controllers.
  int Running() {
    int n = 0;
    for (auto& c : bus_->GetControllers()) n += c->GetControllerInfo().id == kControllerID;
    return n;
  }

  Context ctx_ = Background();
  base::log::Logger le_{std::make_shared<base::log::MemorySink>()};
  bus::bus::BusPtr bus_;
};

TEST_F(BusTest, EqualKeysShareOneRun) {
  std::atomic<int> runs{0};
  std::atomic<bool> go{false};
  auto fn = [&](const Context&) {
    ++runs;
    runs.notify_all();
    go.wait(false);
    return Error();
  };
  Error e1, e2;
  std::thread t1([&] { e1 = ExRunJob(ctx_, *bus_, "same", fn); });
  // The second caller joins once the first job is running.
  while (runs.load() == 0) runs.wait(0);
  std::thread t2([&] { e2 = ExRunJob(ctx_, *bus_, "same", fn); });
  // Wait until the second request shares the live instance (two references on it).
  for (;;) {
    auto dirs = bus_->GetDirectives();
    bool joined = false;
    for (auto& inst : dirs) {
      if (inst->GetDirective()->GetName() == kDirectiveName && inst->GetReferences().size() == 2) {
        joined = true;
      }
    }
    if (joined) break;
    std::this_thread::yield();
  }
  go = true;
  go.notify_all();
  t1.join();
  t2.join();
  EXPECT_EQ(e1, nullptr);
  EXPECT_EQ(e2, nullptr);
  EXPECT_EQ(runs.load(), 1);
  // Once every caller returned, the job is gone: the same key runs again.
  ASSERT_EQ(ExRunJob(ctx_, *bus_, "same", fn), nullptr);
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(BusTest, FailuresNeverReachTheCaller) {
  // One failure: the retry waits out the default first delay of 800 ms.
  int calls = 0;
  bool background = true;
  ASSERT_EQ(ExRunJob(ctx_, *bus_, "flaky",
                     [&](const Context& ctx) {
                       background = background && db::block::readclass::IsBackground(ctx);
                       return ++calls < 2 ? base::errors::New("not yet") : Error();
                     }),
            nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(background);
  auto bad = ExRunJob(ctx_, *bus_, "", [](const Context&) { return Error(); });
  EXPECT_EQ(bad.Message(), "background job key cannot be empty");
}

TEST_F(BusTest, CallersShareOneControllerAndGiveUpWithTheirContext) {
  EXPECT_EQ(Running(), 0);
  ASSERT_EQ(ExRunJob(ctx_, *bus_, "a", [](const Context&) { return Error(); }), nullptr);
  // A job that never succeeds: the caller returns its own context's error once it ends.
  auto [ctx, cancel] = base::context::WithCancel(ctx_);
  std::atomic<bool> started{false};
  std::thread t([&, ctx = ctx] {
    EXPECT_EQ(ExRunJob(ctx, *bus_, "b",
                       [&](const Context&) {
                         started = true;
                         started.notify_all();
                         return base::errors::New("never");
                       }),
              base::context::Canceled());
  });
  started.wait(false);
  EXPECT_EQ(Running(), 1);
  cancel();
  t.join();
}

TEST(BackgroundController, IdentityAndFactory) {
  Controller c{base::log::Logger(), Config()};
  auto info = c.GetControllerInfo();
  EXPECT_EQ(info.id, "cindermoor/background");
  EXPECT_EQ(info.version, "0.0.1");
  EXPECT_EQ(info.description, "background job controller");
  Factory f;
  EXPECT_EQ(f.GetConfigID(), "cindermoor/background");
  EXPECT_EQ(f.GetVersion().String(), "0.0.1");
  auto conf = f.ConstructConfig();
  EXPECT_EQ(conf->GetConfigID(), "cindermoor/background");
  EXPECT_TRUE(conf->EqualsConfig(f.ConstructConfig().get()));
  auto job = NewRunJob("k", [](const Context&) { return Error(); });
  EXPECT_EQ(job->GetName(), "RunBackgroundJob");
  EXPECT_TRUE(job->IsEquivalent(*NewRunJob("k", nullptr)));
  EXPECT_FALSE(job->IsEquivalent(*NewRunJob("K", nullptr)));
  EXPECT_FALSE(job->Superceeds(*NewRunJob("k", nullptr)));
  EXPECT_EQ(job->GetDebugVals(), (bus::directive::DebugValues{{"key", {"k"}}}));
  EXPECT_EQ(NewRunJob("k", nullptr)->Validate().Message(), "background job function cannot be nil");
}

}  // namespace
}  // namespace db::background
