#include "util/refcount/refcount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan/chan.h"
#include "util/keyed/keyed_test_util.h"

namespace util::refcount {
namespace {

using namespace std::chrono_literals;
using base::context::Background;

using keyed::testutil::Events;
using Val = std::shared_ptr<const std::string>;

Val V(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

std::string Text(bool resolved, const Val& v, const Error& err) {
  return fmt::format("{} {} {}", resolved ? "resolved" : "withdrawn", v ? *v : "-",
                     err ? err.Message() : "ok");
}

RefCallback<Val> Report(Events ev, std::string who) {
  return [ev, who](bool resolved, const Val& v, const Error& err) {
    ev.Add(who + ": " + Text(resolved, v, err));
  };
}

// A resolver whose calls follow a script: call i runs step i (the last step repeats). Each call
// reports "call <i>", and the value's release function reports "release <value>".
struct Script {
  using Step = std::function<std::tuple<Val, Error>(const base::context::Context&, int call)>;

  explicit Script(Events ev) : ev(std::move(ev)) {}

  RefCountResolver<Val> Resolver() {
    return [this](const base::context::Context& ctx, ReleaseFn released) {
      int n;
      Step step;
      {
        std::lock_guard lock(mu);
        n = ++calls;
        notices.push_back(released);
        step = steps[std::min<size_t>(n - 1, steps.size() - 1)];
      }
      ev.Add(fmt::format("call {}", n));
      auto [v, err] = step(ctx, n);
      ReleaseFn rel;
      if (v) rel = [ev = ev, v] { ev.Add("release " + *v); };
      return std::tuple(v, rel, err);
    };
  }

  ReleaseFn Notice(int call) {
    std::lock_guard lock(mu);
    return notices.at(call - 1);
  }

  Events ev;
  std::vector<Step> steps;
  std::mutex mu;
  int calls = 0;
  std::vector<ReleaseFn> notices;
};

Script::Step Value(std::string s) {
  return [s](const base::context::Context&, int) { return std::tuple(V(s), Error()); };
}
Script::Step Failing(Error err) {
  return [err](const base::context::Context&, int) { return std::tuple(Val(), err); };
}
// Blocks until gate closes (whatever the context says), then gives the value.
Script::Step Gated(base::wait::WaitCh gate, std::string s) {
  return [gate, s](const base::context::Context&, int) {
    gate.Wait();
    return std::tuple(V(s), Error());
  };
}

backoff::Backoff Constant(uint32_t ms) {
  backoff::Backoff b;
  b.backoff_kind = backoff::BackoffKind_CONSTANT;
  b.constant = backoff::Constant();
  b.constant->interval = ms;
  return b;
}

TEST(RefCount, ResolvesLazilyAndSharesOneValue) {
  Events ev;
  Script s(ev);
  s.steps = {Value("a")};
  auto target = std::make_shared<ccontainer::CContainer<Val>>();
  auto rc = NewRefCount<Val>(std::nullopt, false, target, nullptr, s.Resolver());

  auto r1 = rc->AddRef(Report(ev, "r1"));
  EXPECT_TRUE(ev.Empty());  // no context: nothing resolves
  EXPECT_FALSE(rc->SetContext(std::nullopt));
  auto ctx = Background();
  EXPECT_TRUE(rc->SetContext(ctx));
  EXPECT_FALSE(rc->SetContext(ctx));
  EXPECT_EQ(ev.Next(), "call 1");
  EXPECT_EQ(ev.Next(), "r1: resolved a ok");
  EXPECT_EQ(*target->GetValue(), "a");

  // A later reference is told the held result during AddRef; no attempt starts.
  auto r2 = rc->AddRef(Report(ev, "r2"));
  EXPECT_EQ(ev.Next(), "r2: resolved a ok");
  auto r3 = rc->AddRef(nullptr);  // keeps the value alive, hears nothing
  r1->Release();
  r1->Release();
  r2->Release();
  EXPECT_TRUE(ev.Empty());
  r3.reset();  // the last reference: withdrawn, then given back
  EXPECT_EQ(ev.Next(), "release a");
  EXPECT_EQ(target->GetValue(), nullptr);
  EXPECT_EQ(s.calls, 1);
}

TEST(RefCount, KeepUnreferenced) {
  Events ev;
  Script s(ev);
  Error boom = base::errors::New("boom");
  s.steps = {Value("a"), Failing(boom), Value("c")};
  auto rc = NewRefCount<Val>(Background(), true, nullptr, nullptr, s.Resolver());
  auto [v, ref, err] = rc->Wait(Background());
  EXPECT_EQ(ev.Next(), "call 1");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "a");
  ref->Release();
  // Kept: the next reference gets it at once.
  auto [v2, ref2, err2] = rc->Wait(Background());
  EXPECT_EQ(v2, v);
  ref2->Release();
  // Invalidate without references withdraws and releases the value and starts nothing.
  EXPECT_TRUE(rc->Invalidate());
  EXPECT_EQ(ev.Next(), "release a");
  EXPECT_FALSE(rc->Invalidate());

  // A final error is not kept: releasing withdraws it, and the next reference resolves afresh.
  auto [v3, ref3, err3] = rc->Wait(Background());
  EXPECT_EQ(ev.Next(), "call 2");
  EXPECT_EQ(err3, boom);
  EXPECT_EQ(ref3, nullptr);
  auto [v4, ref4, err4] = rc->Wait(Background());
  EXPECT_EQ(ev.Next(), "call 3");
  EXPECT_EQ(*v4, "c");
}

TEST(RefCount, FinalErrorWithoutRetry) {
  Events ev;
  Script s(ev);
  Error boom = base::errors::New("boom");
  s.steps = {Failing(boom), Value("b")};
  auto target = std::make_shared<ccontainer::CContainer<Val>>(V("old"));
  auto target_err = std::make_shared<ccontainer::CContainer<Error>>();
  auto rc = NewRefCount<Val>(Background(), false, target, target_err, s.Resolver());
  auto ref = rc->AddRef(Report(ev, "r"));
  EXPECT_EQ(ev.Next(), "call 1");
  EXPECT_EQ(ev.Next(), "r: resolved - boom");
  EXPECT_EQ(target_err->GetValue(), boom);
  EXPECT_EQ(*target->GetValue(), "old");  // untouched by an error
  // A reference added now hears the error during AddRef.
  auto ref2 = rc->AddRef(Report(ev, "r2"));
  EXPECT_EQ(ev.Next(), "r2: resolved - boom");
  ref2.reset();
  // Invalidate starts the next attempt at once.
  EXPECT_TRUE(rc->Invalidate());
  EXPECT_EQ(ev.Next(), "r: withdrawn - ok");
  EXPECT_EQ(target_err->GetValue(), nullptr);
  EXPECT_EQ(ev.Next(), "call 2");
  EXPECT_EQ(ev.Next(), "r: resolved b ok");
  EXPECT_EQ(*target->GetValue(), "b");
}

TEST(RefCount, RetryAfterTheBackoffDelay) {
  Events ev;
  Script s(ev);
  Error boom = base::errors::New("boom");
  s.steps = {Failing(boom), Failing(boom), Value("c")};
  Options opts;
  opts.RetryBackoff = Constant(20);
  std::vector<Error> asked;
  opts.ShouldRetry = [&](const Error& err) {
    asked.push_back(err);
    return true;
  };
  auto target_err = std::make_shared<ccontainer::CContainer<Error>>();
  auto rc =
      NewRefCountWithOptions<Val>(Background(), false, nullptr, target_err, s.Resolver(), opts);
  auto ref = rc->AddRef(Report(ev, "r"));
  // Every reference hears a retried error, though the error container stays empty.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(ev.Next(), fmt::format("call {}", i));
    EXPECT_EQ(ev.Next(), "r: resolved - boom");
  }
  EXPECT_EQ(ev.Next(), "call 3");
  EXPECT_EQ(ev.Next(), "r: resolved c ok");
  EXPECT_EQ(target_err->GetValue(), nullptr);
  EXPECT_EQ(asked.size(), 2u);
}

TEST(RefCount, RetryDelayCarriesOverUnderKeepUnref) {
  Events ev;
  Script s(ev);
  Error boom = base::errors::New("boom");
  std::vector<base::timer::Clock::time_point> called;
  s.steps = {[&](const base::context::Context&, int) {
    called.push_back(base::timer::Clock::now());
    return std::tuple(called.size() == 1 ? Val() : V("b"), called.size() == 1 ? boom : Error());
  }};
  Options opts;
  opts.RetryBackoff = Constant(300);
  auto rc = NewRefCountWithOptions<Val>(Background(), true, nullptr, nullptr, s.Resolver(), opts);
  // The first error ends the wait although a retry is scheduled.
  auto [v, ref, err] = rc->Wait(Background());
  EXPECT_EQ(ev.Next(), "call 1");
  EXPECT_EQ(err, boom);
  // The last reference left while the retry waited: the rest of the delay is still waited out.
  auto [v2, ref2, err2] = rc->Wait(Background());
  EXPECT_EQ(ev.Next(), "call 2");
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2, "b");
  ASSERT_EQ(called.size(), 2u);
  EXPECT_GE(called[1] - called[0], 300ms);
}

TEST(RefCount, RetryEndsWithTheLastReferenceAndResetBackoffSkipsTheDelay) {
  Events ev;
  Script s(ev);
  Error boom = base::errors::New("boom");
  s.steps = {Failing(boom), Failing(boom), Failing(boom), Value("d")};
  Options opts;
  opts.RetryBackoff = Constant(3'600'000);  // an hour: only a skipped delay lets the test end
  auto rc = NewRefCountWithOptions<Val>(Background(), false, nullptr, nullptr, s.Resolver(), opts);
  // Without keep-unreferenced, the release of the only reference resets the retry state.
  auto [v, ref, err] = rc->Wait(Background());
  EXPECT_EQ(ev.Next(), "call 1");
  EXPECT_EQ(err, boom);
  auto r = rc->AddRef(Report(ev, "r"));
  EXPECT_EQ(ev.Next(), "call 2");
  EXPECT_EQ(ev.Next(), "r: resolved - boom");
  // The next attempt waits out an hour; ResetBackoff has it resolve at once.
  EXPECT_TRUE(rc->ResetBackoff());
  EXPECT_EQ(ev.Next(), "call 3");
  EXPECT_EQ(ev.Next(), "r: resolved - boom");
  // Invalidate during a retry delay restarts the attempt, which still waits.
  EXPECT_TRUE(rc->Invalidate());
  EXPECT_TRUE(rc->ResetBackoff());
  EXPECT_EQ(ev.Next(), "call 4");
  EXPECT_EQ(ev.Next(), "r: resolved d ok");
  EXPECT_TRUE(ev.Empty());
  auto plain = NewRefCount<Val>(Background(), false, nullptr, nullptr, s.Resolver());
  EXPECT_FALSE(plain->ResetBackoff());  // no retry options
}

TEST(RefCount, RetryDelayOverride) {
  Events ev;
  Script s(ev);
  Error boom = base::errors::New("boom");
  s.steps = {Failing(boom), Value("b")};
  Options opts;
  opts.RetryBackoff = Constant(3'600'000);
  opts.RetryDelay = [](const Error&, std::chrono::nanoseconds) { return -5ms; };
  auto rc = NewRefCountWithOptions<Val>(Background(), false, nullptr, nullptr, s.Resolver(), opts);
  auto r = rc->AddRef(Report(ev, "r"));
  EXPECT_EQ(ev.Next(), "call 1");
  EXPECT_EQ(ev.Next(), "r: resolved - boom");
  EXPECT_EQ(ev.Next(), "call 2");  // at once, not after an hour
  EXPECT_EQ(ev.Next(), "r: resolved b ok");
  EXPECT_FALSE(rc->ResetBackoff());  // no retry time was left behind
}

TEST(RefCount, AttemptContextEndsWithItsResult) {
  Events ev;
  Script s(ev);
  Error boom = base::errors::New("boom");
  std::vector<base::context::Context> ctxs;
  base::wait::WaitCh gate = base::wait::WaitCh::Make();
  // Fails, then (as the retry) holds its value back until the first wait has seen the error.
  s.steps = {[&](const base::context::Context& ctx, int n) {
    ctxs.push_back(ctx);
    if (n == 1) return std::tuple(Val(), boom);
    if (n == 2) gate.Wait();
    return std::tuple(V(fmt::format("v{}", n)), Error());
  }};
  Options opts;
  opts.RetryBackoff = Constant(1);
  auto rc = NewRefCountWithOptions<Val>(Background(), false, nullptr, nullptr, s.Resolver(), opts);
  auto [v, ref, err] = rc->Wait(Background());  // the retried error
  EXPECT_EQ(err, boom);
  gate.Close();
  auto [v2, ref2, err2] = rc->Wait(Background());
  ASSERT_TRUE(v2);
  ASSERT_GE(ctxs.size(), 2u);
  // A published value keeps its attempt's context; a failed attempt's context has ended.
  EXPECT_TRUE(ctxs.front().IsDone());
  EXPECT_FALSE(ctxs.back().IsDone());
  base::context::Context published = ctxs.back();
  ref2->Release();
  EXPECT_TRUE(published.IsDone());  // ended with the withdrawal
}

TEST(RefCount, InvalidateWhileResolving) {
  Events ev;
  Script s(ev);
  base::wait::WaitCh gate = base::wait::WaitCh::Make();
  s.steps = {[gate](const base::context::Context& ctx, int) {
               ctx.Done().Wait();  // the invalidation cancels the attempt
               gate.Wait();
               return std::tuple(V("a"), Error());
             },
             Value("b")};
  auto rc = NewRefCount<Val>(Background(), false, nullptr, nullptr, s.Resolver());
  auto r = rc->AddRef(Report(ev, "r"));
  EXPECT_EQ(ev.Next(), "call 1");
  EXPECT_TRUE(rc->Invalidate());
  EXPECT_FALSE(rc->Invalidate());
  gate.Close();
  // The running attempt's result is given back unpublished; exactly one new attempt follows.
  EXPECT_EQ(ev.Next(), "release a");
  EXPECT_EQ(ev.Next(), "call 2");
  EXPECT_EQ(ev.Next(), "r: resolved b ok");
  EXPECT_TRUE(ev.Empty());

  auto idle = NewRefCount<Val>(std::nullopt, false, nullptr, nullptr, s.Resolver());
  EXPECT_FALSE(idle->Invalidate());  // no reference, no context
  auto held = idle->AddRef(nullptr);
  EXPECT_FALSE(idle->Invalidate());  // no context
}

TEST(RefCount, StaleAttemptResultIsDropped) {
  Events ev;
  Script s(ev);
  base::wait::WaitCh gate = base::wait::WaitCh::Make();
  s.steps = {Gated(gate, "old"), Value("new")};
  auto [ctx1, cancel1] = base::context::WithCancel(Background());
  auto rc = NewRefCount<Val>(ctx1, false, nullptr, nullptr, s.Resolver());
  auto r = rc->AddRef(Report(ev, "r"));
  EXPECT_EQ(ev.Next(), "call 1");
  // A new context stops the attempt; the next one waits for the stopped one's task.
  EXPECT_TRUE(rc->SetContext(Background()));
  EXPECT_TRUE(ev.Empty());
  gate.Close();
  EXPECT_EQ(ev.Next(), "release old");
  EXPECT_EQ(ev.Next(), "call 2");
  EXPECT_EQ(ev.Next(), "r: resolved new ok");
  // A notice of the stopped attempt does nothing.
  s.Notice(1)();
  EXPECT_TRUE(ev.Empty());
  cancel1();
}

TEST(RefCount, ReleasedNotice) {
  Events ev;
  Script s(ev);
  base::wait::WaitCh gate = base::wait::WaitCh::Make();
  s.steps = {Value("a"), Gated(gate, "b"), Value("c")};
  auto rc = NewRefCount<Val>(Background(), false, nullptr, nullptr, s.Resolver());
  auto r = rc->AddRef(Report(ev, "r"));
  EXPECT_EQ(ev.Next(), "call 1");
  EXPECT_EQ(ev.Next(), "r: resolved a ok");
  // The current value's notice withdraws it and starts a new attempt.
  s.Notice(1)();
  EXPECT_EQ(ev.Next(), "r: withdrawn - ok");
  EXPECT_EQ(ev.Next(), "release a");
  EXPECT_EQ(ev.Next(), "call 2");
  // The withdrawal did not advance the attempt count: the old notice still matches once more,
  // stopping the running attempt; after that it is stale.
  s.Notice(1)();
  s.Notice(1)();
  gate.Close();
  EXPECT_EQ(ev.Next(), "release b");
  EXPECT_EQ(ev.Next(), "call 3");
  EXPECT_EQ(ev.Next(), "r: resolved c ok");
  EXPECT_TRUE(ev.Empty());
}

TEST(RefCount, ReleasedNoticeFromTheReleaseFunction) {
  Events ev;
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto rc = NewRefCount<Val>(Background(), false, nullptr, nullptr,
                             [ev, calls](const base::context::Context&, ReleaseFn released) {
                               int n = ++*calls;
                               ev.Add(fmt::format("call {}", n));
                               // The value's release function reports that the value is gone: under
                               // the lock.
                               ReleaseFn rel;
                               if (n == 1) rel = released;
                               return std::tuple(V(fmt::format("v{}", n)), rel, Error());
                             });
  auto r = rc->AddRef(Report(ev, "r"));
  EXPECT_EQ(ev.Next(), "call 1");
  EXPECT_EQ(ev.Next(), "r: resolved v1 ok");
  EXPECT_TRUE(rc->Invalidate());
  EXPECT_EQ(ev.Next(), "r: withdrawn - ok");
  // The notice is handled once the lock is free; it matches the new attempt and restarts it.
  std::vector<std::string> rest;
  for (;;) {
    std::string e = ev.Next();
    rest.push_back(e);
    if (e.starts_with("r: resolved") || e == "<timeout>") break;
  }
  EXPECT_TRUE(rest.back().starts_with("r: resolved v")) << fmt::format("{}", fmt::join(rest, ", "));
}

TEST(RefCount, WaitForAHeldResult) {
  Events ev;
  Script s(ev);
  Error boom = base::errors::New("boom");
  s.steps = {Value("a")};
  auto rc = NewRefCount<Val>(Background(), false, nullptr, nullptr, s.Resolver());
  auto [v, rel, err] = rc->Resolve(Background());
  EXPECT_EQ(ev.Next(), "call 1");
  auto [v2, ref2, err2] = rc->Wait(Background());
  EXPECT_EQ(v2, v);
  EXPECT_EQ(s.calls, 1);
  rel();
  rel();
  ref2->Release();
  EXPECT_EQ(ev.Next(), "release a");

  // A final error comes back and the reference is given back.
  Script f(ev);
  f.steps = {Failing(boom)};
  auto failing = NewRefCount<Val>(Background(), false, nullptr, nullptr, f.Resolver());
  auto held = failing->AddRef(nullptr);
  auto [fv, frel, ferr] = failing->Resolve(Background());
  EXPECT_EQ(ferr, boom);
  EXPECT_FALSE(frel);

  // An ended context ends the wait with the cancellation error.
  auto never = NewRefCount<Val>(std::nullopt, false, nullptr, nullptr, s.Resolver());
  auto [ctx, cancel] = base::context::WithTimeout(Background(), 10ms);
  auto [nv, nref, nerr] = never->Wait(ctx);
  EXPECT_EQ(nerr, base::context::Canceled());
  EXPECT_EQ(nref, nullptr);
  cancel();
}

TEST(RefCount, WaitWithReleased) {
  Events ev;
  Script s(ev);
  s.steps = {Value("a"), Value("b")};
  auto rc = NewRefCount<Val>(Background(), false, nullptr, nullptr, s.Resolver());
  auto watcher = rc->AddRef(Report(ev, "w"));
  EXPECT_EQ(ev.Next(), "call 1");
  EXPECT_EQ(ev.Next(), "w: resolved a ok");

  auto released = std::make_shared<std::atomic<int>>(0);
  auto [v, rel, err] = rc->ResolveWithReleased(Background(), [ev, released] {
    ++*released;
    ev.Add("released");
  });
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "a");
  // Withdrawn: the reference goes back by itself, then the function is told, once.
  EXPECT_TRUE(rc->Invalidate());
  // The give-back runs in a task of its own, beside the next attempt.
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) got.push_back(ev.Next());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"call 2", "release a", "released", "w: resolved b ok",
                                           "w: withdrawn - ok"}));
  rel();  // no further effect
  EXPECT_EQ(released->load(), 1);

  // A caller that releases first is never told.
  auto told = std::make_shared<std::atomic<bool>>(false);
  auto [v2, rel2, err2] = rc->ResolveWithReleased(Background(), [told] { *told = true; });
  EXPECT_EQ(*v2, "b");
  rel2();
  watcher.reset();
  EXPECT_EQ(ev.Next(), "release b");
  EXPECT_FALSE(told->load());
}

TEST(RefCount, AccessRunsAgainWhenTheValueChanges) {
  Events ev;
  Script s(ev);
  s.steps = {Value("a"), Value("b")};
  auto rc = NewRefCount<Val>(std::nullopt, false, nullptr, nullptr, s.Resolver());
  auto done = base::chan::Chan<Error>::Make();
  base::task::Start([rc, ev, done] {
    Error err = rc->Access(Background(), [rc, ev](const base::context::Context& ctx, const Val& v) {
      ev.Add("access " + *v);
      if (*v == "a") {
        rc->Invalidate();  // from outside the lock: the value changes under the callback
        ctx.Done().Wait();
        return base::errors::New("dropped");
      }
      return base::errors::New("second");
    });
    done.TrySend(err);
  });
  // Without a context it waits.
  EXPECT_TRUE(ev.Empty());
  rc->SetContext(Background());
  EXPECT_EQ(ev.Next(), "call 1");
  EXPECT_EQ(ev.Next(), "access a");
  EXPECT_EQ(ev.Next(), "release a");
  EXPECT_EQ(ev.Next(), "call 2");
  EXPECT_EQ(ev.Next(), "access b");
  auto got = done.Recv(Background());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got).Message(), "second");
  EXPECT_EQ(ev.Next(), "release b");  // Access gave its reference back
}

TEST(RefCount, AccessResults) {
  Events ev;
  Script s(ev);
  Error boom = base::errors::New("boom");
  s.steps = {Value("a")};
  auto rc = NewRefCount<Val>(Background(), false, nullptr, nullptr, s.Resolver());
  auto keep = rc->AddRef(nullptr);
  // The callback's own error, when nothing changed.
  EXPECT_EQ(rc->Access(Background(), [&](const base::context::Context&, const Val&) { return boom; }),
            boom);
  // The caller's context ending during the callback wins over its success.
  auto [ctx, cancel] = base::context::WithCancel(Background());
  EXPECT_EQ(rc->Access(ctx,
                       [&](const base::context::Context&, const Val&) {
                         cancel();
                         return Error();
                       }),
            base::context::Canceled());
  // A published error comes back without calling the callback.
  Script f(ev);
  f.steps = {Failing(boom)};
  auto failing = NewRefCount<Val>(Background(), false, nullptr, nullptr, f.Resolver());
  bool called = false;
  EXPECT_EQ(failing->Access(Background(),
                            [&](const base::context::Context&, const Val&) {
                              called = true;
                              return Error();
                            }),
            boom);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace util::refcount
