#include "db/background/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"

namespace db::background {
namespace {

using base::context::Background;

class BusTest : public testing::Test {
 protected:
  void SetUp() override {
    auto dc = bus::directive::controller::NewController(ctx_, le_);
    bus_ = bus::bus::inmem::NewBusWithLogger(dc, le_);
    Config conf;
    auto& b = conf.retry_backoff.emplace();
    b.backoff_kind = util::backoff::BackoffKind_CONSTANT;
    b.constant.emplace().interval = 1;
    auto ctrl = *Factory().Construct(ctx_, std::make_shared<BackgroundConfig>(conf),
                                     bus::controller::ConstructOpts{le_});
    ASSERT_TRUE(bus_->AddController(ctx_, ctrl, nullptr).has_value());
  }
  void TearDown() override { (void)bus_->Close(); }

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
  std::thread t1([&] { e1 = ExecRunJob(ctx_, *bus_, "same", fn); });
  // The second caller joins once the first job is running.
  while (runs.load() == 0) runs.wait(0);
  std::thread t2([&] { e2 = ExecRunJob(ctx_, *bus_, "same", fn); });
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
  ASSERT_EQ(ExecRunJob(ctx_, *bus_, "same", fn), nullptr);
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(BusTest, FailuresNeverReachTheCaller) {
  int calls = 0;
  ASSERT_EQ(ExecRunJob(ctx_, *bus_, "flaky",
                       [&](const Context&) {
                         return ++calls < 3 ? base::errors::New("not yet") : Error();
                       }),
            nullptr);
  EXPECT_EQ(calls, 3);
  auto bad = ExecRunJob(ctx_, *bus_, "", [](const Context&) { return Error(); });
  EXPECT_EQ(bad.Message(), "background job key cannot be empty");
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
