#include "bus/bus/inmem/inmem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan/chan.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/testing/testing.h"

namespace bus::bus::inmem {
namespace {

using base::context::Background;
using directive::testing::Recorder;

// A controller whose Execute and Close do what the test says.
class TestCtrl final : public controller::Controller {
 public:
  enum class Mode { kReturn, kFail, kWaitCtx, kWaitCtxErr, kPanicText, kPanicError };
  TestCtrl(std::string id, Mode mode, Recorder* rec, Error close_err = nullptr)
      : id_(std::move(id)), mode_(mode), rec_(rec), close_err_(std::move(close_err)) {}

  Error Close() override {
    ++closes;
    if (on_close) on_close();
    rec_->Add(id_ + " close");
    return close_err_;
  }
  Error Execute(const Context& ctx) override {
    ctx_ch.TrySend(ctx);
    switch (mode_) {
      case Mode::kReturn:
        return nullptr;
      case Mode::kFail:
        return base::errors::New("exec failed");
      case Mode::kWaitCtx:
        ctx.Done().Wait();
        return nullptr;
      case Mode::kWaitCtxErr:
        ctx.Done().Wait();
        return ctx.Err();
      case Mode::kPanicText:
        throw 42;
      case Mode::kPanicError:
        throw directive::Panic(base::errors::New("bad state"));
    }
    return nullptr;
  }
  controller::Info GetControllerInfo() const override {
    controller::Info info;
    info.id = id_;
    return info;
  }
  Result<std::vector<directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const directive::InstancePtr&) override {
    rec_->Add(id_ + " offered by " + directive::OriginFromContext(ctx).ControllerID);
    return std::vector<directive::ResolverPtr>{};
  }

  std::atomic<int> closes{0};
  std::function<void()> on_close;
  base::chan::Chan<Context> ctx_ch = base::chan::Chan<Context>::Make(4);

 private:
  const std::string id_;
  const Mode mode_;
  Recorder* rec_;
  const Error close_err_;
};

BusPtr NewBus() { return NewBusWithLogger(directive::controller::NewController(Background())); }

std::vector<std::string> Ids(Bus& b) {
  std::vector<std::string> out;
  for (auto& c : b.GetControllers()) out.push_back(c->GetControllerInfo().id);
  return out;
}

TEST(InmemBus, ExecuteReturningNoErrorStaysAttached) {
  auto b = NewBus();
  Recorder rec;
  auto c = std::make_shared<TestCtrl>("a", TestCtrl::Mode::kReturn, &rec);
  auto exited = base::chan::Chan<Error>::Make();
  auto rel = b->AddController(Background(), c, [&](const Error& err) { exited.TrySend(err); });
  ASSERT_TRUE(rel);
  auto ctx = **c->ctx_ch.Recv(Background());
  EXPECT_EQ(directive::OriginFromContext(ctx).ControllerID, "a");
  EXPECT_EQ(Ids(*b), std::vector<std::string>{"a"});
  auto added =
      b->AddDirective(Background(), std::make_shared<directive::testing::TestDir>(), nullptr);
  rec.WaitCount("a offered by a");
  EXPECT_EQ(exited.Len(), 0u);
  (*rel)();
  EXPECT_FALSE(**exited.Recv(Background()));
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(Ids(*b).empty());
  added->reference->Release();
  EXPECT_FALSE(b->Close());
}

TEST(InmemBus, FailuresEndTheController) {
  struct Case {
    TestCtrl::Mode mode;
    Error close_err;
    const char* want;
  };
  const Case cases[] = {
      {TestCtrl::Mode::kFail, nullptr, "exec failed"},
      {TestCtrl::Mode::kFail, base::errors::New("close broke"),
       "exec failed\ncontroller close failed: close broke"},
      {TestCtrl::Mode::kPanicText, nullptr, "controller panicked"},
      {TestCtrl::Mode::kPanicError, nullptr, "controller panicked: bad state"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto b = NewBus();
    Recorder rec;
    auto c = std::make_shared<TestCtrl>("a", tc.mode, &rec, tc.close_err);
    auto other = std::make_shared<TestCtrl>("b", TestCtrl::Mode::kReturn, &rec);
    ASSERT_TRUE(b->AddController(Background(), other, nullptr));
    auto exited = base::chan::Chan<Error>::Make();
    ASSERT_TRUE(b->AddController(Background(), c, [&](const Error& err) { exited.TrySend(err); }));
    Error err = **exited.Recv(Background());
    EXPECT_EQ(err.Message(), tc.want);
    if (tc.close_err) {
      auto* ce = base::errors::As<ControllerCloseError>(err);
      ASSERT_NE(ce, nullptr);
      EXPECT_EQ(ce->Err(), tc.close_err);
    }
    EXPECT_EQ(c->closes.load(), 1);
    EXPECT_EQ(Ids(*b), std::vector<std::string>{"b"});
    // ExecuteController hands the caller the same final error.
    auto again = std::make_shared<TestCtrl>("c", tc.mode, &rec, tc.close_err);
    EXPECT_EQ(b->ExecuteController(Background(), again).Message(), tc.want);
    EXPECT_FALSE(b->Close());
  }
}

TEST(InmemBus, FinalizesOnceUnderConcurrentRemoval) {
  for (int round = 0; round < 50; ++round) {
    auto b = NewBus();
    Recorder rec;
    auto c = std::make_shared<TestCtrl>(
        "a", round % 2 ? TestCtrl::Mode::kWaitCtx : TestCtrl::Mode::kWaitCtxErr, &rec);
    std::atomic<int> exits{0};
    auto rel = *b->AddController(Background(), c, [&](const Error&) { ++exits; });
    std::thread t1([&] { rel(); });
    std::thread t2([&] { b->RemoveController(c); });
    std::thread t3([&] { b->Close(); });
    rel();
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(c->closes.load(), 1);
    EXPECT_EQ(exits.load(), 1);
  }
}

TEST(InmemBus, ClosedBusRefusesControllers) {
  auto b = NewBus();
  EXPECT_FALSE(b->Close());
  Recorder rec;
  auto c = std::make_shared<TestCtrl>("a", TestCtrl::Mode::kReturn, &rec);
  auto rel = b->AddController(Background(), c, nullptr);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error(), ErrBusClosed());
  EXPECT_EQ(rel.error().Message(), "controller bus is closed");
  EXPECT_EQ(c->closes.load(), 1);
  auto bad = std::make_shared<TestCtrl>("b", TestCtrl::Mode::kReturn, &rec, base::errors::New("x"));
  auto rel2 = b->AddController(Background(), bad, nullptr);
  EXPECT_TRUE(base::errors::Is(rel2.error(), ErrBusClosed()));
  EXPECT_EQ(rel2.error().Message(), "controller bus is closed\ncontroller close failed: x");
}

TEST(InmemBus, CloseCancelsAllThenFinalizesInOrder) {
  auto b = NewBus();
  Recorder rec;
  std::vector<std::shared_ptr<TestCtrl>> cs;
  std::vector<Context> ctxs;
  for (const char* id : {"a", "b", "c"}) {
    auto c =
        std::make_shared<TestCtrl>(id, TestCtrl::Mode::kWaitCtx, &rec,
                                   std::string(id) == "b" ? base::errors::New("b broke") : nullptr);
    ASSERT_TRUE(b->AddController(Background(), c, nullptr));
    ctxs.push_back(**c->ctx_ch.Recv(Background()));
    cs.push_back(c);
  }
  // When the first is closed, every context has already ended.
  bool all_done = false;
  cs[0]->on_close = [&] { all_done = ctxs[1].IsDone() && ctxs[2].IsDone(); };
  Error err = b->Close();
  EXPECT_TRUE(all_done);
  EXPECT_EQ(err.Message(), "controller close failed: b broke");
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"a close", "b close", "c close"}));
  EXPECT_EQ(b->Close(), err);
}

TEST(InmemBus, RemovalMovesTheLastIntoPlace) {
  auto b = NewBus();
  Recorder rec;
  std::vector<std::shared_ptr<TestCtrl>> cs;
  for (const char* id : {"a", "b", "c"}) {
    auto c = std::make_shared<TestCtrl>(id, TestCtrl::Mode::kReturn, &rec);
    ASSERT_TRUE(b->AddController(Background(), c, nullptr));
    cs.push_back(c);
  }
  b->RemoveController(std::make_shared<TestCtrl>("x", TestCtrl::Mode::kReturn, &rec));
  EXPECT_EQ(Ids(*b), (std::vector<std::string>{"a", "b", "c"}));
  b->RemoveController(cs[0]);
  EXPECT_EQ(Ids(*b), (std::vector<std::string>{"c", "b"}));
  EXPECT_FALSE(b->Close());
}

}  // namespace
}  // namespace bus::bus::inmem
