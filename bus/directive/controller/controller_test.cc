#include "bus/directive/controller/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "base/chan/chan.h"
#include "base/wait/wait.h"
#include "bus/directive/handlers.h"
#include "bus/directive/testing/testing.h"

namespace bus::directive::controller {
namespace {

using base::context::Background;
using testing::PlainDir;
using testing::Recorder;
using testing::TestDir;
using namespace std::chrono_literals;

std::shared_ptr<TestDir> Dir(std::string key = "k", int version = 0, ValueOptions opts = {}) {
  return std::make_shared<TestDir>(std::move(key), version, opts);
}

AddedDirective Add(Controller& c, DirectivePtr d, ReferenceHandlerPtr h = nullptr) {
  auto r = c.AddDirective(Background(), std::move(d), std::move(h));
  EXPECT_TRUE(r);
  return *r;
}

// Waits for the instance's idle callback to report idle.
void WaitIdle(const InstancePtr& inst, bool want = true) {
  auto ch = base::chan::Chan<bool>::Make(1);
  auto rel = inst->AddIdleCallback([ch, want](bool idle, const std::vector<Error>&) {
    if (idle == want) ch.TrySend(true);
  });
  ASSERT_TRUE(ch.Recv(Background()));
  rel();
}

// Counts offers per directive key.
struct CountingHandler : DirectiveHandler {
  Result<std::vector<ResolverPtr>> HandleDirective(const Context&,
                                                   const InstancePtr& inst) override {
    auto* d = dynamic_cast<const TestDir*>(inst->GetDirective().get());
    std::lock_guard lk(mu);
    offers[d ? d->key : "?"]++;
    return std::vector<ResolverPtr>{NewValueResolver(std::string(d ? d->key : "?"))};
  }
  std::mutex mu;
  std::map<std::string, int> offers;
};

TEST(Admission, SharesEquivalentAndCreatesOthers) {
  auto c = NewController(Background());
  auto h = std::make_shared<CountingHandler>();
  ASSERT_TRUE(c->AddHandler(h));
  Recorder rec;
  auto a = Add(*c, Dir("x"), rec.Handler("a "));
  WaitIdle(a.instance);
  auto b = Add(*c, Dir("x"), rec.Handler("b "));
  EXPECT_EQ(a.instance, b.instance);
  EXPECT_EQ(a.instance->GetReferences().size(), 2u);
  rec.WaitCount("b add x");
  EXPECT_EQ(h->offers["x"], 1);

  // No equivalence: never shared.
  auto p1 = Add(*c, std::make_shared<PlainDir>());
  auto p2 = Add(*c, std::make_shared<PlainDir>());
  EXPECT_NE(p1.instance, p2.instance);
  EXPECT_EQ(c->GetDirectives().size(), 3u);

  // A higher version supersedes: the old instance is disposed and a new one offered.
  auto s = Add(*c, Dir("x", 1), rec.Handler("s "));
  EXPECT_NE(s.instance, a.instance);
  rec.WaitCount("a disposed");
  rec.WaitCount("b disposed");
  EXPECT_TRUE(a.instance->GetContext().IsDone());
  EXPECT_EQ(h->offers["x"], 2);
  rec.WaitCount("s add x");
  for (auto* r : {&a, &b, &p1, &p2, &s}) r->reference->Release();
  EXPECT_TRUE(c->GetDirectives().empty());
}

TEST(Admission, EveryHandlerOfferedEveryInstanceOnce) {
  auto c = NewController(Background());
  std::vector<ReferencePtr> refs;
  std::vector<std::shared_ptr<CountingHandler>> hs;
  std::vector<std::thread> ts;
  std::mutex mu;
  // Directives and handlers arrive from several tasks at once.
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      auto h = std::make_shared<CountingHandler>();
      ASSERT_TRUE(c->AddHandler(h));
      for (int j = 0; j < 10; ++j) {
        auto r = c->AddDirective(Background(), Dir(std::to_string(i * 10 + j)), nullptr);
        std::lock_guard lk(mu);
        refs.push_back(r->reference);
      }
      std::lock_guard lk(mu);
      hs.push_back(h);
    });
  }
  for (auto& t : ts) t.join();
  for (auto& h : hs) {
    std::lock_guard lk(h->mu);
    ASSERT_EQ(h->offers.size(), 40u);
    for (auto& [k, n] : h->offers) EXPECT_EQ(n, 1) << k;
  }
  for (auto& r : refs) r->Release();
}

TEST(Identity, Text) {
  struct Case {
    DebugValues dbg;
    const char* want;
  };
  const Case cases[] = {
      {{}, "LoadThing"},
      {{{"thing-id", {"a", "b"}}, {"area", {"x"}}}, "LoadThing<area=x&thing-id=a&thing-id=b>"},
      {{{"name", {"two words"}}}, "LoadThing<name=two+words>"},
      {{{"empty", {}}}, "LoadThing"},
  };
  for (const Case& c : cases) {
    TestDir d;
    d.name = "LoadThing";
    d.dbg = c.dbg;
    EXPECT_EQ(DirectiveIdent(d), c.want);
  }
}

TEST(Handlers, ErrorsAreLoggedAndTheInstanceGoesIdle) {
  auto sink = std::make_shared<base::log::MemorySink>();
  auto c = NewController(Background(), base::log::Logger(sink));
  ASSERT_TRUE(c->AddHandler(NewFuncHandler([](const Context&, const InstancePtr&) {
    return Result<std::vector<ResolverPtr>>(base::errors::Fail(base::errors::New("nope")));
  })));
  ASSERT_TRUE(c->AddHandler(
      NewFuncHandler([](const Context&, const InstancePtr&) -> Result<std::vector<ResolverPtr>> {
        throw std::runtime_error("boom");
      })));
  auto d = Dir("x");
  d->dbg = {{"id", {"1"}}};
  auto a = Add(*c, d);
  WaitIdle(a.instance);
  std::vector<std::string> errs;
  for (const auto& e : sink->Entries()) {
    if (e.message == "directive handler returned error") {
      EXPECT_EQ(*e.Get("directive"), "TestDir<id=1>");
      errs.push_back(*e.Get("error"));
    }
  }
  EXPECT_EQ(errs, (std::vector<std::string>{"nope", "boom"}));
  a.reference->Release();
}

TEST(Handlers, ReleasingARegistrationRemovesItsResolvers) {
  auto c = NewController(Background());
  Recorder rec;
  auto add_handler = [&](std::string v) {
    auto r = c->AddHandler(NewFuncHandler([v, &rec](const Context&, const InstancePtr& inst) {
      rec.Add("offer " + v + " " + dynamic_cast<const TestDir*>(inst->GetDirective().get())->key);
      return Result<std::vector<ResolverPtr>>(std::vector<ResolverPtr>{NewValueResolver(v)});
    }));
    return *r;
  };
  auto rel1 = add_handler("1");
  auto rel2 = add_handler("2");
  auto rel3 = add_handler("3");
  auto a = Add(*c, Dir("x"), rec.Handler());
  WaitIdle(a.instance);
  rel2();
  rel2();
  rec.WaitCount("rm 2");
  auto b = Add(*c, Dir("y"), rec.Handler("y "));
  WaitIdle(b.instance);
  auto evs = rec.Events();
  std::vector<std::string> ys;
  for (auto& e : evs) {
    if (e.starts_with("offer") && e.ends_with(" y")) ys.push_back(e);
  }
  EXPECT_EQ(ys, (std::vector<std::string>{"offer 1 y", "offer 3 y"}));
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "y add 2"), 0);
  a.reference->Release();
  b.reference->Release();
  rel1();
  rel3();
}

TEST(Handlers, RegistrationReleasedDuringItsCallKeepsNoResolvers) {
  auto c = NewController(Background());
  ReleaseFn rel;
  std::mutex mu;
  auto h = NewFuncHandler([&](const Context&, const InstancePtr&) {
    std::lock_guard lk(mu);
    rel();
    return Result<std::vector<ResolverPtr>>(std::vector<ResolverPtr>{NewValueResolver(1)});
  });
  {
    std::lock_guard lk(mu);
    rel = *c->AddHandler(h);
  }
  Recorder rec;
  auto a = Add(*c, Dir("x"), rec.Handler());
  WaitIdle(a.instance);
  EXPECT_TRUE(rec.Events().empty());
  a.reference->Release();
}

// Runs resolvers given by the test for every instance.
struct Harness {
  Harness() : c(NewController(Background())) {
    rel = *c->AddHandler(NewFuncHandler([this](const Context&, const InstancePtr&) {
      std::lock_guard lk(mu);
      return Result<std::vector<ResolverPtr>>(resolvers);
    }));
  }
  ~Harness() { rel(); }
  std::shared_ptr<Controller> c;
  ReleaseFn rel;
  std::mutex mu;
  std::vector<ResolverPtr> resolvers;
};

TEST(Values, IdsCountFromOneAndAreNeverReused) {
  Harness hs;
  auto got = base::chan::Chan<ResolverHandlerPtr>::Make();
  hs.resolvers = {NewFuncResolver([&](const Context&, const ResolverHandlerPtr& h) {
                    got.TrySend(h);
                    return Error();
                  }),
                  NewFuncResolver([&](const Context&, const ResolverHandlerPtr& h) {
                    got.TrySend(h);
                    return Error();
                  })};
  auto a = Add(*hs.c, Dir("x"));
  auto h1 = **got.Recv(Background());
  auto h2 = **got.Recv(Background());
  EXPECT_EQ(h1->AddValue(MakeValue(1)), std::make_pair(1u, true));
  EXPECT_EQ(h2->AddValue(MakeValue(2)), std::make_pair(2u, true));
  EXPECT_TRUE(h1->RemoveValue(1).second);
  EXPECT_FALSE(h2->RemoveValue(1).second);  // not its value
  EXPECT_EQ(h1->AddValue(MakeValue(3)), std::make_pair(3u, true));
  EXPECT_EQ(h1->CountValues(false), 1);
  EXPECT_EQ(h1->CountValues(true), 2);
  // A callback for a value that is gone runs at once.
  bool called = false;
  h1->AddValueRemovedCallback(1, [&] { called = true; });
  EXPECT_TRUE(called);
  EXPECT_EQ(h1->ClearValues(), std::vector<uint32_t>{3});
  a.reference->Release();
  // After disposal the handlers are stale.
  EXPECT_EQ(h1->AddValue(MakeValue(4)), std::make_pair(0u, false));
  EXPECT_FALSE(h2->RemoveValue(2).second);
  EXPECT_TRUE(h2->ClearValues().empty());
  bool removed = false;
  h1->AddResolver(NewValueResolver(5), [&] { removed = true; });
  EXPECT_TRUE(removed);
}

TEST(Values, MaxValueCount) {
  struct Case {
    bool hard_cap;
    bool second_accepted;
  };
  for (const Case& tc : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(tc.hard_cap);
    Harness hs;
    auto got = base::chan::Chan<ResolverHandlerPtr>::Make();
    auto stopped = base::chan::Chan<int>::Make();
    std::atomic<int> runs{0};
    // The first resolver adds values; the second stays busy without values until stopped.
    hs.resolvers = {NewFuncResolver([&](const Context&, const ResolverHandlerPtr& h) {
                      got.TrySend(h);
                      return Error();
                    }),
                    NewFuncResolver([&](const Context& ctx, const ResolverHandlerPtr&) {
                      ++runs;
                      ctx.Done().Wait();
                      stopped.TrySend(1);
                      return Error();
                    })};
    ValueOptions opts;
    opts.MaxValueCount = 1;
    opts.MaxValueHardCap = tc.hard_cap;
    Recorder rec;
    auto a = Add(*hs.c, Dir("x", 0, opts), rec.Handler());
    auto h = **got.Recv(Background());
    EXPECT_EQ(h->AddValue(MakeValue(1)).second, true);
    ASSERT_TRUE(stopped.Recv(Background()));  // full: the busy resolver without values stops
    WaitIdle(a.instance);
    EXPECT_EQ(h->AddValue(MakeValue(2)).second, tc.second_accepted);
    h->ClearValues();
    // No longer full: the stopped resolver runs again.
    WaitIdle(a.instance, false);
    EXPECT_EQ(runs.load() >= 1, true);
    a.reference->Release();
    ASSERT_TRUE(stopped.Recv(Background()));
    EXPECT_EQ(runs.load(), 2);
    if (!tc.hard_cap) rec.WaitCount("add 2");
  }
}

TEST(Resolvers, ErrorsAndRaisedFailuresAreRecorded) {
  Harness hs;
  hs.resolvers = {
      NewFuncResolver(
          [](const Context&, const ResolverHandlerPtr&) { return base::errors::New("failed"); }),
      NewFuncResolver([](const Context&, const ResolverHandlerPtr&) -> Error {
        throw Panic(base::errors::New("raised"));
      }),
  };
  auto a = Add(*hs.c, Dir("x"));
  WaitIdle(a.instance);
  auto errs = a.instance->GetResolverErrors();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].Message(), "failed");
  EXPECT_EQ(errs[1].Message(), "raised");
  a.reference->Release();
}

TEST(Resolvers, MarkIdleAndSubResolvers) {
  Harness hs;
  auto got = base::chan::Chan<ResolverHandlerPtr>::Make();
  // Callbacks that run on the controller's tasks hold their own handles, never references to the
  // test's locals: a late delivery must not find them gone.
  hs.resolvers = {NewFuncResolver([got](const Context& ctx, const ResolverHandlerPtr& h) {
    got.TrySend(h);
    ctx.Done().Wait();
    return Error();
  })};
  Recorder rec;
  auto a = Add(*hs.c, Dir("x"), rec.Handler());
  auto h = **got.Recv(Background());
  h->MarkIdle(true);
  WaitIdle(a.instance);
  h->MarkIdle(false);
  WaitIdle(a.instance, false);
  auto rel = h->AddResolver(NewValueResolver(std::string("sub")),
                            [rec]() mutable { rec.Add("sub removed"); });
  rec.WaitCount("add sub");
  EXPECT_TRUE(h->ClearValues().empty());  // the parent does not reach the sub-resolver's values
  rel();
  rec.WaitCount("rm sub");
  rec.WaitCount("sub removed");
  a.reference->Release();
}

TEST(Disposal, DelayedAndWeak) {
  Harness hs;
  ValueOptions opts;
  opts.UnrefDisposeDur = 1h;
  // Released within the delay and then referenced strongly again: kept.
  auto a = Add(*hs.c, Dir("x", 0, opts));
  a.reference->Release();
  EXPECT_FALSE(a.instance->GetContext().IsDone());
  auto strong = a.instance->AddReference(Background(), nullptr, false);
  auto weak = a.instance->AddReference(Background(), nullptr, true);
  auto refs = a.instance->GetReferences();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_TRUE(refs[0].weak);
  EXPECT_FALSE(refs[1].weak);
  EXPECT_FALSE(a.instance->CloseIfUnreferenced(true));
  EXPECT_FALSE(a.instance->CloseIfUnreferenced(false));
  strong->Release();
  EXPECT_FALSE(a.instance->CloseIfUnreferenced(true));
  EXPECT_TRUE(a.instance->CloseIfUnreferenced(false));
  weak->Release();

  // A short delay disposes once it passes; a weak reference does not keep the instance.
  opts.UnrefDisposeDur = 5ms;
  Recorder rec;
  auto b = Add(*hs.c, Dir("y", 0, opts));
  auto bw = b.instance->AddReference(Background(), rec.Handler(), true);
  b.instance->AddDisposeCallback([&] { rec.Add("dispose cb"); });
  auto released_cb = b.instance->AddDisposeCallback([&] { rec.Add("released cb"); });
  released_cb();
  b.reference->Release();
  rec.WaitCount("disposed");
  rec.WaitCount("dispose cb");
  EXPECT_TRUE(b.instance->GetContext().IsDone());
  EXPECT_TRUE(hs.c->GetDirectives().empty());
  // On a disposed instance: a released reference told of the disposal, callbacks at once.
  auto late = b.instance->AddReference(Background(), rec.Handler("late "), false);
  rec.WaitCount("late disposed");
  late->Release();
  bool at_once = false;
  b.instance->AddDisposeCallback([&] { at_once = true; });
  EXPECT_TRUE(at_once);
  auto evs = rec.Events();
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "released cb"), 0);
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "dispose cb"), 1);
}

TEST(Disposal, EmptyImmediate) {
  Harness hs;
  hs.resolvers = {NewValueResolver(1)};
  ValueOptions opts;
  opts.UnrefDisposeDur = 1h;
  opts.UnrefDisposeEmptyImmediate = true;
  auto with_values = Add(*hs.c, Dir("x", 0, opts));
  WaitIdle(with_values.instance);
  with_values.reference->Release();
  EXPECT_FALSE(with_values.instance->GetContext().IsDone());
  with_values.instance->Close();
  {
    std::lock_guard lk(hs.mu);
    hs.resolvers.clear();
  }
  auto empty = Add(*hs.c, Dir("y", 0, opts));
  empty.reference->Release();
  EXPECT_TRUE(empty.instance->GetContext().IsDone());
}

TEST(Callbacks, ReentryIsQueuedAndPanicsAreContained) {
  Harness hs;
  hs.resolvers = {NewValueResolver(1, 2, 3)};
  Recorder rec;
  InstancePtr inst;
  std::vector<ReferencePtr> added;
  std::atomic<bool> once{false};
  auto h = NewCallbackHandler(
      [&](const AttachedValuePtr& v) {
        rec.Add("outer " + testing::ValueText(v->GetValue()));
        if (!once.exchange(true)) {
          // Adding a reference from inside a callback: its replay runs after this one returns.
          added.push_back(inst->AddReference(Background(), rec.Handler("inner "), false));
          rec.Add("outer returns");
          throw std::runtime_error("callback failure");
        }
      },
      nullptr, nullptr);
  auto a = Add(*hs.c, Dir("x"));
  inst = a.instance;
  WaitIdle(inst);
  auto ref = inst->AddReference(Background(), h, false);
  rec.WaitCount("outer 3");
  rec.WaitCount("inner add 3");
  auto evs = rec.Events();
  EXPECT_EQ(evs[0], "outer 1");
  EXPECT_EQ(evs[1], "outer returns");
  EXPECT_EQ(evs[2], "outer 2");  // the failure did not stop delivery
  ref->Release();
  for (auto& r : added) r->Release();
  a.reference->Release();
}

TEST(Callbacks, StateCallbacksSeeResults) {
  Harness hs;
  hs.resolvers = {NewValueResolver(1, 2)};
  auto a = Add(*hs.c, Dir("x"));
  WaitIdle(a.instance);
  std::vector<std::pair<bool, size_t>> seen;
  auto rel = a.instance->AddStateCallback(
      [&](bool idle, const std::vector<Error>&, const std::vector<AttachedValuePtr>& vals) {
        seen.emplace_back(idle, vals.size());
      });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(true, size_t(2)));
  rel();
  a.reference->Release();
}

// A release function may be called at any time, also after its instance or resolver was disposed
// and freed: it then has nothing left to take out and does nothing.
TEST(Callbacks, ReleaseAfterTheOwnerIsGone) {
  using Register = std::function<ReleaseFn(const InstancePtr&)>;
  const std::pair<const char*, Register> cases[] = {
      {"dispose", [](const InstancePtr& i) { return i->AddDisposeCallback([] {}); }},
      {"idle",
       [](const InstancePtr& i) {
         return i->AddIdleCallback([](bool, const std::vector<Error>&) {});
       }},
      {"state",
       [](const InstancePtr& i) {
         return i->AddStateCallback(
             [](bool, const std::vector<Error>&, const std::vector<AttachedValuePtr>&) {});
       }},
  };
  for (const auto& [name, reg] : cases) {
    SCOPED_TRACE(name);
    auto c = NewController(Background());
    std::weak_ptr<Instance> weak;
    ReleaseFn rel;
    {
      auto a = Add(*c, Dir("x"));
      rel = reg(a.instance);
      weak = a.instance;
      a.reference->Release();
    }
    // Nothing but the release function is left of the instance: it must not keep it either.
    ASSERT_TRUE(weak.expired());
    weak.reset();  // the instance's memory goes with the last weak hold
    rel();
    rel();
  }

  // The resolver-removed callback of a resolver whose record is gone with its instance. The
  // resolver object lives exactly as long as its record, so its end tells when the record is freed.
  struct Tracked final : Resolver {
    explicit Tracked(base::chan::Chan<ReleaseFn> out, base::wait::WaitCh gone)
        : out(std::move(out)), gone(std::move(gone)) {}
    ~Tracked() override { gone.Close(); }
    Error Resolve(const Context&, const ResolverHandlerPtr& h) override {
      out.TrySend(h->AddResolverRemovedCallback([] {}));
      return nullptr;
    }
    base::chan::Chan<ReleaseFn> out;
    base::wait::WaitCh gone;
  };
  Harness hs;
  auto out = base::chan::Chan<ReleaseFn>::Make(1);
  auto gone = base::wait::WaitCh::Make();
  hs.resolvers = {std::make_shared<Tracked>(out, gone)};
  {
    auto a = Add(*hs.c, Dir("x"));
    {
      std::lock_guard lk(hs.mu);
      hs.resolvers.clear();
    }
    WaitIdle(a.instance);
    a.reference->Release();
  }
  auto rel = **out.Recv(Background());
  gone.Wait();
  rel();
  rel();
}

TEST(Resolvers, StaleRunDoesNotTouchTheRestartedRecord) {
  // A full instance stops a busy resolver; when it is no longer full the record starts again,
  // and the earlier run's handler no longer counts.
  Harness hs;
  auto got = base::chan::Chan<ResolverHandlerPtr>::Make();
  auto waiter = base::chan::Chan<ResolverHandlerPtr>::Make();
  hs.resolvers = {NewFuncResolver([&](const Context&, const ResolverHandlerPtr& h) {
                    got.TrySend(h);
                    return Error();
                  }),
                  NewFuncResolver([&](const Context& ctx, const ResolverHandlerPtr& h) {
                    waiter.TrySend(h);
                    ctx.Done().Wait();
                    return Error();
                  })};
  ValueOptions opts;
  opts.MaxValueCount = 1;
  auto a = Add(*hs.c, Dir("x", 0, opts));
  auto h = **got.Recv(Background());
  auto first = **waiter.Recv(Background());
  h->AddValue(MakeValue(1));
  h->ClearValues();
  auto second = **waiter.Recv(Background());
  EXPECT_NE(first, second);
  EXPECT_EQ(first->AddValue(MakeValue(9)), std::make_pair(0u, false));
  EXPECT_EQ(second->AddValue(MakeValue(9)).second, true);
  a.reference->Release();
}

}  // namespace
}  // namespace bus::directive::controller
