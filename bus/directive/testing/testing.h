// Helpers for tests of code on the bus: a configurable test directive and an event recorder.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan/chan.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/directive.h"
#include "bus/directive/handlers.h"

namespace bus::directive::testing {

// A directive named "TestDir" (or name) that is equivalent to a TestDir with the same key and
// supersedes one of a lower version.
class TestDir final : public DirectiveWithSuperceeds, public Debuggable {
 public:
  explicit TestDir(std::string key = "", int version = 0, ValueOptions opts = {})
      : key(std::move(key)), version(version), opts(opts) {}
  std::string GetName() const override { return name; }
  ValueOptions GetValueOptions() const override { return opts; }
  Error Validate() const override { return nullptr; }
  bool IsEquivalent(const Directive& other) const override {
    auto* o = dynamic_cast<const TestDir*>(&other);
    return equiv && o && o->key == key;
  }
  bool Superceeds(const Directive& other) const override {
    auto* o = dynamic_cast<const TestDir*>(&other);
    return o && version > o->version;
  }
  DebugValues GetDebugVals() const override { return dbg; }

  std::string name = "TestDir";
  std::string key;
  int version = 0;
  ValueOptions opts;
  bool equiv = true;
  DebugValues dbg;
};

// A directive that offers no equivalence.
class PlainDir final : public Directive {
 public:
  std::string GetName() const override { return "PlainDir"; }
  ValueOptions GetValueOptions() const override { return {}; }
  Error Validate() const override { return nullptr; }
};

// A list of event texts that tests wait on. Its handlers share its state, so a delivery that
// comes late (on another task, after the test let go of the recorder) finds it still there.
class Recorder {
 public:
  void Add(std::string ev) { st_->Add(std::move(ev)); }
  std::vector<std::string> Events() {
    std::lock_guard lk(st_->mu);
    return st_->events;
  }
  // Waits until pred(events) holds.
  void WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return pred(st_->events); });
  }
  // Waits until ev has been recorded n times.
  void WaitCount(const std::string& ev, size_t n = 1) {
    WaitFor([&](const std::vector<std::string>& evs) {
      return static_cast<size_t>(std::count(evs.begin(), evs.end(), ev)) >= n;
    });
  }
  // A reference handler that records "add <v>", "rm <v>" (values that are strings or ints) and
  // "disposed", each with the prefix.
  ReferenceHandlerPtr Handler(std::string prefix = "");

 private:
  struct State {
    void Add(std::string ev) {
      std::lock_guard lk(mu);
      events.push_back(std::move(ev));
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

inline std::string ValueText(const Value& v) {
  if (auto s = ValueAs<std::string>(v)) return *s;
  if (auto i = ValueAs<int>(v)) return std::to_string(*i);
  return "?";
}

inline ReferenceHandlerPtr Recorder::Handler(std::string prefix) {
  return NewCallbackHandler(
      [st = st_, prefix](const AttachedValuePtr& v) {
        st->Add(prefix + "add " + ValueText(v->GetValue()));
      },
      [st = st_, prefix](const AttachedValuePtr& v) {
        st->Add(prefix + "rm " + ValueText(v->GetValue()));
      },
      [st = st_, prefix] { st->Add(prefix + "disposed"); });
}

// A directive controller whose one handler answers every instance with the resolvers the test
// sets.
class Harness {
 public:
  Harness() : c(controller::NewController(base::context::Background())) {
    rel = *c->AddHandler(NewFuncHandler([this](const Context&, const InstancePtr&) {
      std::lock_guard lk(mu);
      return Result<std::vector<ResolverPtr>>(resolvers);
    }));
  }
  ~Harness() { rel(); }
  void Set(std::vector<ResolverPtr> rs) {
    std::lock_guard lk(mu);
    resolvers = std::move(rs);
  }
  // Sets one resolver that hands its handler to the test and stays busy until its context ends.
  base::chan::Chan<ResolverHandlerPtr> Manual() {
    auto got = base::chan::Chan<ResolverHandlerPtr>::Make();
    Set({NewFuncResolver([got](const Context& ctx, const ResolverHandlerPtr& h) {
      got.TrySend(h);
      ctx.Done().Wait();
      return Error();
    })});
    return got;
  }

  std::shared_ptr<controller::Controller> c;
  ReleaseFn rel;
  std::mutex mu;
  std::vector<ResolverPtr> resolvers;
};

}  // namespace bus::directive::testing
