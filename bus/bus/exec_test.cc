#include "bus/bus/exec.h"

#include <gtest/gtest.h>

#include "base/chan/chan.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/testing/testing.h"

namespace bus::bus {
namespace {

using base::context::Background;
using directive::MakeValue;
using directive::NewFuncHandler;
using directive::NewFuncResolver;
using directive::NewValueResolver;
using directive::ResolverHandlerPtr;
using directive::ResolverPtr;
using directive::testing::Harness;
using directive::testing::TestDir;
using namespace std::chrono_literals;

DirectivePtr Dir() { return std::make_shared<TestDir>("k"); }

Context Short() { return base::context::WithTimeout(Background(), 20ms).first; }

TEST(ExecOneOff, IdlePolicies) {
  Harness hs;
  // Nobody answers: returns at once when idle, else waits for the context.
  auto none = ExecOneOff(Background(), *hs.c, Dir(), ReturnWhenIdle(), nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->value);
  EXPECT_FALSE(none->reference);
  auto waited = ExecOneOff(Short(), *hs.c, Dir(), nullptr, nullptr);
  EXPECT_EQ(waited.error(), base::context::Canceled());

  // A failed resolver ends the default policy with its error; ignoring errors keeps waiting.
  hs.Set({NewFuncResolver(
      [](const Context&, const ResolverHandlerPtr&) { return base::errors::New("broken"); })});
  auto failed = ExecOneOff(Background(), *hs.c, Dir(), nullptr, nullptr);
  EXPECT_EQ(failed.error().Message(), "broken");
  auto ignored = ExecOneOff(Short(), *hs.c, Dir(), WaitWhenIdle(true), nullptr);
  EXPECT_EQ(ignored.error(), base::context::Canceled());
  auto idle_err = ExecOneOff(Background(), *hs.c, Dir(), ReturnIfIdle(true), nullptr);
  EXPECT_EQ(idle_err.error().Message(), "broken");
  EXPECT_TRUE(hs.c->GetDirectives().empty());
}

TEST(ExecOneOff, ChoosesTheFirstAcceptedValue) {
  Harness hs;
  hs.Set({NewValueResolver(1, std::string("two"), 3)});
  // A value present already is chosen also under ReturnWhenIdle.
  auto held = hs.c->AddDirective(Background(), Dir(), nullptr);
  auto typed = ExecOneOffTyped<std::string>(Background(), *hs.c, Dir(), ReturnWhenIdle(), nullptr);
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed->value.GetValue(), "two");
  EXPECT_EQ(typed->value.GetValueID(), 2u);
  typed->reference->Release();

  auto filtered = ExecOneOffWithFilterTyped<int>(
      Background(), *hs.c, Dir(), nullptr, nullptr,
      [](const TypedAttachedValue<int>& v) { return std::make_pair(*v.GetValue() == 3, Error()); });
  ASSERT_TRUE(filtered);
  EXPECT_EQ(*filtered->value.GetValue(), 3);
  filtered->reference->Release();

  auto filter_err = ExecOneOffWithFilter(
      Background(), *hs.c, Dir(), nullptr, nullptr,
      [](const AttachedValuePtr&) { return std::make_pair(true, base::errors::New("no")); });
  EXPECT_EQ(filter_err.error().Message(), "no");

  auto xf = ExecOneOffWithXfrmTyped<int, std::string>(
      Background(), *hs.c, Dir(), nullptr, nullptr, [](const TypedAttachedValue<int>& v) {
        return std::make_tuple(std::to_string(*v.GetValue() * 10), true, Error());
      });
  ASSERT_TRUE(xf);
  EXPECT_EQ(xf->result, "10");
  xf->reference->Release();

  auto wv = ExecWaitValue<int>(Background(), *hs.c, Dir(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(wv);
  EXPECT_EQ(*wv->value, 1);
  wv->reference->Release();
  held->reference->Release();
}

TEST(ExecOneOff, DisposalAndRemoval) {
  Harness hs;
  auto got = base::chan::Chan<ResolverHandlerPtr>::Make();
  hs.Set({NewFuncResolver([got](const Context&, const ResolverHandlerPtr& h) {
    got.TrySend(h);
    return Error();
  })});
  auto disposed = base::chan::Chan<int>::Make();
  ResolverHandlerPtr h;
  std::thread adder([&] {
    h = **got.Recv(Background());
    h->AddValue(MakeValue(7));
  });
  auto r = ExecOneOff(Background(), *hs.c, Dir(), nullptr, [disposed] { disposed.TrySend(1); });
  adder.join();
  ASSERT_TRUE(r);
  // The chosen value removed after the call returned: told; and again at disposal.
  h->RemoveValue(r->value->GetValueID());
  ASSERT_TRUE(disposed.Recv(Background()));
  r->instance->Close();
  ASSERT_TRUE(disposed.Recv(Background()));
  r->reference->Release();

  // Disposed while waiting.
  hs.Set({NewFuncResolver([](const Context& ctx, const ResolverHandlerPtr&) {
    ctx.Done().Wait();
    return Error();
  })});
  std::thread closer([&] {
    for (;;) {
      auto dirs = hs.c->GetDirectives();
      if (!dirs.empty()) {
        dirs[0]->Close();
        return;
      }
      base::wait::WaitCh ch;
      hs.c->GetDirectivesBroadcast().HoldLock(
          [&](util::broadcast::BroadcastFn, util::broadcast::WaitChFn get) { ch = get(); });
      if (hs.c->GetDirectives().empty()) ch.Wait();
    }
  });
  auto gone = ExecOneOff(Background(), *hs.c, Dir(), nullptr, nullptr);
  closer.join();
  EXPECT_EQ(gone.error(), ErrDirectiveDisposed());
  EXPECT_EQ(gone.error().Message(), "directive disposed unexpectedly");
}

}  // namespace
}  // namespace bus::bus
