#include "bus/controller/loader/loader.h"

#include <gtest/gtest.h>

#include "bus/bus/exec.h"
#include "bus/controller/testing/testing.h"
#include "bus/core/core.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"

namespace bus::controller::loader {
namespace {

using base::context::Background;
using testing::Config;
using testing::Ctrl;
using testing::Factory;
using namespace std::chrono_literals;

core::CoreBus NewBus() {
  auto cb = core::NewCoreBus(Background(), std::nullopt);
  EXPECT_TRUE(cb);
  return *cb;
}

// Collects the ExecControllerValues of a directive.
struct Values {
  base::chan::Chan<std::shared_ptr<ExecControllerValue>> ch =
      base::chan::Chan<std::shared_ptr<ExecControllerValue>>::Make();
  directive::ReferenceHandlerPtr Handler() {
    return directive::NewTypedCallbackHandler<ExecControllerValue>(
        [ch = ch](const directive::TypedAttachedValue<ExecControllerValue>& v) {
          ch.TrySend(v.GetValue());
        },
        nullptr, nullptr, nullptr);
  }
  std::shared_ptr<ExecControllerValue> Next() { return **ch.Recv(Background()); }
};

std::chrono::milliseconds RetryDelay(const ExecControllerValue& v) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(v.GetNextRetryTimestamp() -
                                                               v.GetUpdatedTimestamp());
}

TEST(Loader, FailingControllerBacksOffAndRetries) {
  auto cb = NewBus();
  auto f = std::make_shared<Factory>();
  f->construct = [](const config::ConfigPtr&) -> Result<ControllerPtr> {
    return ControllerPtr(std::make_shared<Ctrl>("c", false, base::errors::New("boom")));
  };
  Values vals;
  auto added = cb.bus->AddDirective(Background(), NewExecController(f, std::make_shared<Config>()),
                                    vals.Handler());
  ASSERT_TRUE(added);
  // Running, then backing off about 100, 180 and 324 ms (each within half of it either way).
  const int nominal[] = {100, 180, 324};
  for (int n : nominal) {
    auto running = vals.Next();
    EXPECT_TRUE(running->GetController());
    EXPECT_EQ(running->GetNextRetryTimestamp(), WallTime{});
    auto backing = vals.Next();
    EXPECT_FALSE(backing->GetController());
    EXPECT_EQ(backing->GetError().Message(), "boom");
    auto d = RetryDelay(*backing).count();
    EXPECT_GE(d, n / 2 - 1) << n;
    EXPECT_LE(d, n * 3 / 2 + 1) << n;
  }
  added->reference->Release();
  EXPECT_FALSE(cb.bus->Close());
}

TEST(Loader, LongRunResetsTheBackoff) {
  for (auto run : {10000ms, 9900ms}) {
    SCOPED_TRACE(run.count());
    auto cb = core::NewCoreBus(Background(), std::nullopt);
    ASSERT_TRUE(cb);
    // A second loader with a clock that jumps by `run` during every construction.
    auto now = std::make_shared<std::atomic<int64_t>>(0);
    auto clock = [now] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
    };
    auto ldr = NewControllerWithClock(base::log::Logger(), cb->bus, clock);
    auto f = std::make_shared<Factory>("0.0.2");
    f->construct = [now, run](const config::ConfigPtr&) -> Result<ControllerPtr> {
      *now += run.count();
      return ControllerPtr(std::make_shared<Ctrl>("c", false, base::errors::New("boom")));
    };
    // Only the second loader answers: the directive is handed to it directly.
    auto dc = directive::controller::NewController(Background());
    Values vals;
    auto rel = *dc->AddHandler(ldr);
    auto added = dc->AddDirective(Background(), NewExecController(f, std::make_shared<Config>()),
                                  vals.Handler());
    std::vector<int64_t> delays;
    while (delays.size() < 3) {
      auto v = vals.Next();
      if (!v->GetController()) delays.push_back(RetryDelay(*v).count());
    }
    if (run >= 10s) {
      EXPECT_LE(delays[2], 151);  // reset every time: about 100 ms again
    } else {
      EXPECT_GE(delays[2], 161);  // about 324 ms
    }
    added->reference->Release();
    rel();
    EXPECT_FALSE(cb->bus->Close());
  }
}

TEST(Loader, NilControllerEndsWithoutRetry) {
  auto cb = NewBus();
  auto f = std::make_shared<Factory>();
  f->construct = [](const config::ConfigPtr&) -> Result<ControllerPtr> { return ControllerPtr(); };
  auto r = bus::ExecOneOff(Background(), *cb.bus, NewExecController(f, std::make_shared<Config>()),
                           bus::ReturnWhenIdle(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "controller construct returned nil");
  EXPECT_EQ(f->constructs.load(), 1);
  EXPECT_FALSE(cb.bus->Close());
}

TEST(Loader, RunsWhileReferencedAndSupersedes) {
  auto cb = NewBus();
  auto f1 = std::make_shared<Factory>("1.0.0");
  auto running = WaitExecControllerRunningTyped<Ctrl>(
      Background(), *cb.bus, NewExecController(f1, std::make_shared<Config>("a")), nullptr);
  ASSERT_TRUE(running);
  auto first = running->controller;
  EXPECT_EQ(first, f1->last);
  EXPECT_EQ(cb.bus->GetControllers().size(), 3u);

  // An equal configuration from a newer factory replaces the running controller.
  auto f2 = std::make_shared<Factory>("1.1.0");
  auto second = WaitExecControllerRunningTyped<Ctrl>(
      Background(), *cb.bus, NewExecController(f2, std::make_shared<Config>("a")), nullptr);
  ASSERT_TRUE(second);
  ASSERT_TRUE(first->closed.Recv(Background()));
  EXPECT_EQ(second->controller, f2->last);
  second->reference->Release();
  ASSERT_TRUE(second->controller->closed.Recv(Background()));
  running->reference->Release();
  EXPECT_FALSE(cb.bus->Close());
}

TEST(Loader, WaitRunningErrorsAndCallback) {
  auto cb = NewBus();
  auto f = std::make_shared<Factory>();
  std::atomic<int> n{0};
  f->construct = [&n, fp = f.get()](const config::ConfigPtr&) -> Result<ControllerPtr> {
    if (++n == 1) return base::errors::Fail(base::errors::New("first fails"));
    auto c = std::make_shared<Ctrl>("c", true, nullptr);
    fp->last = c;
    return ControllerPtr(c);
  };
  auto failed = WaitExecControllerRunning(
      Background(), *cb.bus, NewExecController(f, std::make_shared<Config>()), nullptr);
  EXPECT_EQ(failed.error().Message(), "first fails");

  auto told = base::chan::Chan<int>::Make();
  auto ok = WaitExecControllerRunning(Background(), *cb.bus,
                                      NewExecController(f, std::make_shared<Config>("b")),
                                      [told] { told.TrySend(1); });
  ASSERT_TRUE(ok);
  auto ctrl = std::dynamic_pointer_cast<Ctrl>(ok->controller);
  ctrl->fail.TrySend(base::errors::New("crashed"));
  ASSERT_TRUE(told.Recv(Background()));
  // The loader starts it again; the callback does not run again.
  Values vals;
  auto watch = ok->instance->AddReference(Background(), vals.Handler(), false);
  for (;;) {
    auto v = vals.Next();
    if (v->GetController() && v->GetController() != ok->controller) break;
  }
  watch->Release();
  ok->reference->Release();
  EXPECT_EQ(told.Len(), 0u);

  auto wrong = WaitExecControllerRunningTyped<Factory>(
      Background(), *cb.bus, NewExecController(f, std::make_shared<Config>("c")), nullptr);
  EXPECT_EQ(wrong.error(), ErrUnexpectedControllerType());
  EXPECT_FALSE(cb.bus->Close());
}

}  // namespace
}  // namespace bus::controller::loader
