#include "bus/bus/watch.h"

#include <gtest/gtest.h>

#include "bus/directive/controller/controller.h"
#include "bus/directive/testing/testing.h"

namespace bus::bus {
namespace {

using base::context::Background;
using directive::MakeValue;
using directive::NewFuncHandler;
using directive::NewFuncResolver;
using directive::ResolverHandlerPtr;
using directive::ResolverPtr;
using directive::testing::Harness;
using directive::testing::TestDir;

DirectivePtr WatchedDir() { return std::make_shared<TestDir>("k"); }

TEST(ExecCollectValues, CollectsUntilIdle) {
  Harness hs;
  auto none = ExecCollectValues<int>(Background(), *hs.c, WatchedDir(), false, nullptr);
  ASSERT_FALSE(none.err);
  EXPECT_TRUE(none.values.empty());
  ASSERT_TRUE(none.reference);
  none.reference->Release();

  hs.Set({directive::NewValueResolver(1, std::string("x"), 2, 3)});
  auto some = ExecCollectValuesWithFilter<int>(
      Background(), *hs.c, WatchedDir(), true, nullptr,
      [](const int& v) { return std::make_pair(v != 2, Error()); });
  ASSERT_FALSE(some.err);
  std::vector<int> got;
  for (auto& v : some.values) got.push_back(*v);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
  some.reference->Release();

  hs.Set({NewFuncResolver([](const Context&, const ResolverHandlerPtr& h) {
    h->AddValue(MakeValue(5));
    return base::errors::New("half done");
  })});
  auto failed = ExecCollectValues<int>(Background(), *hs.c, WatchedDir(), false, nullptr);
  EXPECT_EQ(failed.err.Message(), "half done");
  EXPECT_FALSE(failed.reference);
  EXPECT_TRUE(failed.instance);
}

TEST(ExecCollectValues, RemovedBeforeIdleAndAfterReturn) {
  Harness hs;
  auto got = hs.Manual();
  auto disposed = base::chan::Chan<int>::Make();
  Collected<int> r;
  std::thread t([&] {
    r = ExecCollectValues<int>(Background(), *hs.c, WatchedDir(), false,
                               [disposed] { disposed.TrySend(1); });
  });
  auto h = **got.Recv(Background());
  h->AddValue(MakeValue(1));
  h->AddValue(MakeValue(2));
  h->AddValue(MakeValue(3));
  h->RemoveValue(1);  // the last value takes its place
  h->MarkIdle(true);
  t.join();
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.values.size(), 2u);
  EXPECT_EQ(*r.values[0], 3);
  EXPECT_EQ(*r.values[1], 2);
  // After the call: removing a collected value and disposing tell value_disposed once.
  h->RemoveValue(2);
  r.instance->Close();
  ASSERT_TRUE(disposed.Recv(Background()));
  EXPECT_EQ(disposed.Len(), 0u);
  r.reference->Release();
}

TEST(ExecCollectValuesWatch, ReportsAtIdleThenEveryChange) {
  Harness hs;
  auto got = hs.Manual();
  auto reports = base::chan::Chan<std::vector<int>>::Make();
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto w = ExecCollectValuesWatch<int>(
      ctx, *hs.c, WatchedDir(), true,
      [reports](const std::vector<Error>&, const std::vector<std::shared_ptr<int>>& vals) {
        std::vector<int> v;
        for (auto& x : vals) v.push_back(*x);
        std::sort(v.begin(), v.end());
        reports.TrySend(v);
        return v.size() >= 3 ? base::errors::New("enough") : Error();
      },
      [reports](const Error&) { reports.TrySend({-1}); });
  ASSERT_TRUE(w);
  auto h = **got.Recv(Background());
  h->AddValue(MakeValue(1));
  h->AddValue(MakeValue(2));
  h->MarkIdle(true);  // the first report holds both
  EXPECT_EQ(**reports.Recv(Background()), (std::vector<int>{1, 2}));
  h->AddValue(MakeValue(3));
  EXPECT_EQ(**reports.Recv(Background()), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(**reports.Recv(Background()), std::vector<int>{-1});  // on_change failed once
  w->release();
  cancel();
}

TEST(ExecOneOffWatch, CurrentValueAndReplacement) {
  Harness hs;
  auto got = hs.Manual();
  auto seen = base::chan::Chan<int>::Make();
  auto r = ExecOneOffWatchCb<int>(
      Background(),
      [seen](const TypedAttachedValue<int>& v) {
        seen.TrySend(v ? *v.GetValue() : 0);
        return !v || *v.GetValue() != 2;  // 2 is rejected for good
      },
      *hs.c, WatchedDir());
  ASSERT_TRUE(r);
  auto h = **got.Recv(Background());
  auto [id1, ok1] = h->AddValue(MakeValue(1));
  h->AddValue(MakeValue(2));
  EXPECT_EQ(**seen.Recv(Background()), 1);
  h->RemoveValue(id1);
  EXPECT_EQ(**seen.Recv(Background()), 2);  // tried, rejected
  EXPECT_EQ(**seen.Recv(Background()), 0);  // nothing left
  r->reference->Release();

  // The channel form keeps only the latest state.
  auto got2 = hs.Manual();
  auto wc = ExecOneOffWatchCh<int>(Background(), *hs.c, std::make_shared<TestDir>("other"));
  ASSERT_TRUE(wc);
  auto h2 = **got2.Recv(Background());
  auto [a, oka] = h2->AddValue(MakeValue(1));
  auto [b, okb] = h2->AddValue(MakeValue(2));
  h2->RemoveValue(a);  // 2 becomes current
  h2->RemoveValue(b);  // nothing
  h2->AddValue(MakeValue(3));
  EXPECT_EQ(wc->ch.Len(), 1u);
  EXPECT_EQ(*(**wc->ch.Recv(Background())).GetValue(), 3);
  wc->reference->Release();
}

TEST(ExecOneOffWatch, RoutineFollowsTheValue) {
  Harness hs;
  auto got = hs.Manual();
  auto runs = base::chan::Chan<int>::Make();
  auto rc = std::make_shared<util::routine::StateRoutineContainer<std::shared_ptr<int>>>(nullptr);
  rc->SetStateRoutine([runs](const Context& ctx, const std::shared_ptr<int>& v) {
    runs.TrySend(*v);
    ctx.Done().Wait();
    runs.TrySend(-*v);
    return Error();
  });
  rc->SetContext(Background(), false);
  auto r = ExecOneOffWatchRoutine<int>(Background(), rc, *hs.c, WatchedDir());
  ASSERT_TRUE(r);
  auto h = **got.Recv(Background());
  auto [id, ok] = h->AddValue(MakeValue(4));
  EXPECT_EQ(**runs.Recv(Background()), 4);
  h->RemoveValue(id);
  EXPECT_EQ(**runs.Recv(Background()), -4);
  r->reference->Release();
  rc->ClearContext();
}

TEST(ErrorsEqual, ComparesTexts) {
  auto a = base::errors::New("x");
  auto b = base::errors::New("x");
  EXPECT_TRUE(ErrorsEqual({a}, {b}));
  EXPECT_TRUE(ErrorsEqual({nullptr}, {nullptr}));
  EXPECT_FALSE(ErrorsEqual({a}, {nullptr}));
  EXPECT_FALSE(ErrorsEqual({a}, {}));
}

}  // namespace
}  // namespace bus::bus
