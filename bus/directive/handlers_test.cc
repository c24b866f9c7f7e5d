#include "bus/directive/handlers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/chan/chan.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/resolvers.h"
#include "bus/directive/testing/testing.h"

namespace bus::directive {
namespace {

using base::context::Background;
using testing::Recorder;
using testing::TestDir;
using namespace std::chrono_literals;

struct Attached final : AttachedValue {
  Attached(uint32_t id, Value v) : id(id), v(std::move(v)) {}
  const Value& GetValue() const override { return v; }
  uint32_t GetValueID() const override { return id; }
  uint32_t id;
  Value v;
};

TEST(TypedCallbackHandler, OtherTypesGoToTheUnknownHandler) {
  Recorder rec;
  auto h = NewTypedCallbackHandler<std::string>(
      [&](const TypedAttachedValue<std::string>& v) {
        rec.Add("typed add " + *v.GetValue() + " " + std::to_string(v.GetValueID()));
      },
      [&](const TypedAttachedValue<std::string>& v) { rec.Add("typed rm " + *v.GetValue()); },
      [&] { rec.Add("typed disposed"); }, rec.Handler("unknown "));
  auto s = std::make_shared<Attached>(4, MakeValue(std::string("s")));
  auto i = std::make_shared<Attached>(5, MakeValue(7));
  auto none = std::make_shared<Attached>(6, nullptr);
  h->HandleValueAdded(nullptr, s);
  h->HandleValueAdded(nullptr, i);
  h->HandleValueAdded(nullptr, none);
  h->HandleValueRemoved(nullptr, s);
  h->HandleValueRemoved(nullptr, i);
  h->HandleInstanceDisposed(nullptr);
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"typed add s 4", "unknown add 7",
                                                    "unknown add ?", "typed rm s", "unknown rm 7",
                                                    "typed disposed", "unknown disposed"}));
}

// A controller whose one handler runs the resolver the test sets.
struct Harness {
  Harness() : c(controller::NewController(Background())) {
    rel = *c->AddHandler(NewFuncHandler([this](const Context&, const InstancePtr&) {
      return Result<std::vector<ResolverPtr>>(std::vector<ResolverPtr>{res});
    }));
  }
  ~Harness() { rel(); }
  AddedDirective Add(ReferenceHandlerPtr h) {
    return *c->AddDirective(Background(), std::make_shared<TestDir>(), std::move(h));
  }
  std::shared_ptr<controller::Controller> c;
  ReleaseFn rel;
  ResolverPtr res;
};

TEST(ValueResolver, RerunAddsOnlyWhatIsMissing) {
  Harness hs;
  auto got = base::chan::Chan<ResolverHandlerPtr>::Make();
  auto vr = NewValueResolver(std::string("a"), std::string("b"), std::string("c"));
  hs.res = NewFuncResolver([&](const Context& ctx, const ResolverHandlerPtr& h) {
    got.TrySend(h);
    return vr->Resolve(ctx, h);
  });
  Recorder rec;
  auto a = hs.Add(rec.Handler());
  auto h = **got.Recv(Background());
  rec.WaitCount("add c");
  ASSERT_FALSE(vr->Resolve(Background(), h));  // all present: nothing
  EXPECT_EQ(h->CountValues(false), 3);
  h->RemoveValue(1);
  ASSERT_FALSE(vr->Resolve(Background(), h));
  rec.WaitCount("add a", 2);
  EXPECT_EQ(h->CountValues(false), 3);
  auto evs = rec.Events();
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "rm b"), 1);
  a.reference->Release();
}

class StepBackOff final : public util::backoff::BackOff {
 public:
  explicit StepBackOff(int steps) : steps_(steps) {}
  std::chrono::nanoseconds NextBackOff() override {
    return steps_-- > 0 ? std::chrono::nanoseconds(1ms) : util::backoff::kStop;
  }
  void Reset() override { ++resets; }
  int resets = 0;

 private:
  int steps_;
};

TEST(RetryResolver, RetriesUntilSuccessOrExhaustion) {
  auto sink = std::make_shared<base::log::MemorySink>();
  int calls = 0;
  auto flaky = NewFuncResolver([&](const Context&, const ResolverHandlerPtr&) {
    return ++calls < 3 ? base::errors::New("flaky") : Error();
  });
  auto bo = std::make_shared<StepBackOff>(5);
  auto r = NewRetryResolver(base::log::Logger(sink), flaky, bo);
  EXPECT_FALSE(r->Resolve(Background(), nullptr));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(bo->resets, 1);
  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "resolver returned error: backing off 1ms");
  EXPECT_EQ(*entries[0].Get("error"), "flaky");

  auto failing = NewFuncResolver(
      [](const Context&, const ResolverHandlerPtr&) { return base::errors::New("down"); });
  auto sink2 = std::make_shared<base::log::MemorySink>();
  auto r2 = NewRetryResolver(base::log::Logger(sink2), failing, std::make_shared<StepBackOff>(0));
  EXPECT_EQ(r2->Resolve(Background(), nullptr).Message(), "retry backoff exhausted: down");
  EXPECT_TRUE(sink2->Entries().empty());

  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  auto r3 = NewRetryResolver(base::log::Logger(sink2), failing, std::make_shared<StepBackOff>(5));
  EXPECT_EQ(r3->Resolve(ctx, nullptr), base::context::Canceled());
}

TEST(AccessResolver, ReaccessesOnRelease) {
  Harness hs;
  // Shared with the resolver's task, which may outlive the test body by a little.
  struct Counts {
    std::atomic<int> accesses{0}, releases{0};
    base::chan::Chan<ReleaseFn> released = base::chan::Chan<ReleaseFn>::Make();
  };
  auto n = std::make_shared<Counts>();
  hs.res = NewAccessResolver<std::shared_ptr<int>>(
      [n](const Context&,
          ReleaseFn released) -> std::tuple<std::shared_ptr<int>, ReleaseFn, Error> {
        int i = ++n->accesses;
        n->released.TrySend(released);
        return {std::make_shared<int>(i), [n] { ++n->releases; }, nullptr};
      });
  Recorder rec;
  auto a = hs.Add(rec.Handler());
  auto released = **n->released.Recv(Background());
  released();
  released();  // only the first raise counts
  auto second = **n->released.Recv(Background());
  rec.WaitCount("rm ?");
  EXPECT_EQ(n->accesses.load(), 2);
  EXPECT_GE(n->releases.load(), 1);
  a.reference->Release();
  second();  // after the resolver ended: nothing
  EXPECT_EQ(n->accesses.load(), 2);
}

TEST(RefCountResolver, FollowsTheSharedValue) {
  auto n = std::make_shared<std::atomic<int>>(0);
  auto rc = util::refcount::NewRefCount<std::shared_ptr<int>>(
      Background(), false, nullptr, nullptr, [n](const Context&, util::refcount::ReleaseFn) {
        return std::tuple<std::shared_ptr<int>, util::refcount::ReleaseFn, Error>(
            std::make_shared<int>(++*n), nullptr, nullptr);
      });
  Harness hs;
  hs.res = NewRefCountResolver(rc);
  base::chan::Chan<int> added = base::chan::Chan<int>::Make();
  auto a = hs.Add(NewTypedCallbackHandler<std::shared_ptr<int>>(
      [&](const TypedAttachedValue<std::shared_ptr<int>>& v) { added.TrySend(**v.GetValue()); },
      nullptr, nullptr, nullptr));
  EXPECT_EQ(**added.Recv(Background()), 1);
  rc->Invalidate();
  EXPECT_EQ(**added.Recv(Background()), 2);
  a.reference->Release();
}

TEST(UniqueListXfrmResolver, TransformsEntries) {
  Harness hs;
  auto got = base::chan::Chan<ResolverHandlerPtr>::Make();
  hs.res = NewFuncResolver([&](const Context&, const ResolverHandlerPtr& h) {
    got.TrySend(h);
    return Error();
  });
  Recorder rec;
  auto a = hs.Add(rec.Handler());
  auto h = **got.Recv(Background());
  using Entry = std::pair<int, std::string>;
  UniqueListXfrmResolver<int, Entry, std::string> list(
      [](const Entry& e) { return e.first; },
      [](const int&, const Entry& x, const Entry& y) { return x == y; },
      [](const int&, const Entry& e) -> std::optional<std::string> {
        if (e.second.empty()) return std::nullopt;
        return e.second;
      },
      h);
  std::vector<Entry> v1 = {{1, "a"}, {2, ""}};
  list.SetValues(v1);
  std::vector<Entry> v2 = {{1, "a"}, {2, "b"}};
  list.SetValues(v2);
  std::vector<Entry> v3 = {{2, "c"}};
  list.SetValues(v3);
  rec.WaitCount("rm a");
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"add a", "add b", "rm b", "add c", "rm a"}));
  a.reference->Release();
}

}  // namespace
}  // namespace bus::directive
