// The directive bus beside a plain baseline: a mutex-guarded map of handlers with one callback
// per value, called on the caller's task.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan/chan.h"
#include "bus/bus/exec.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"

namespace {

using base::context::Background;
using bus::directive::Context;
using bus::directive::Error;
using bus::directive::InstancePtr;
using bus::directive::ResolverPtr;
using bus::directive::Result;

class KeyDir final : public bus::directive::DirectiveWithEquiv {
 public:
  explicit KeyDir(int key) : key_(key) {}
  std::string GetName() const override { return "KeyDir"; }
  bus::directive::ValueOptions GetValueOptions() const override { return {}; }
  Error Validate() const override { return nullptr; }
  bool IsEquivalent(const bus::directive::Directive& o) const override {
    auto* k = dynamic_cast<const KeyDir*>(&o);
    return k && k->key_ == key_;
  }

 private:
  int key_;
};

// ---- the baseline ----

class Baseline {
 public:
  using Handler = std::function<std::optional<int>(int key)>;
  void AddHandler(Handler h) {
    std::lock_guard lk(mu_);
    handlers_.push_back(std::move(h));
  }
  // Offers key to every handler and calls cb with each value.
  void Add(int key, const std::function<void(int)>& cb) {
    std::vector<Handler> hs;
    {
      std::lock_guard lk(mu_);
      refs_[key]++;
      hs = handlers_;
    }
    for (auto& h : hs) {
      if (auto v = h(key)) cb(*v);
    }
  }
  void Release(int key) {
    std::lock_guard lk(mu_);
    if (--refs_[key] == 0) refs_.erase(key);
  }

 private:
  std::mutex mu_;
  std::vector<Handler> handlers_;
  std::map<int, int> refs_;
};

// ---- AddDirective to the first value ----

void BM_Bus_AddDirectiveFirstValue(benchmark::State& state) {
  auto c = bus::directive::controller::NewController(Background());
  std::vector<bus::directive::ReleaseFn> rels;
  for (int i = 0; i < state.range(0); ++i) {
    const bool answers = i == state.range(0) - 1;
    rels.push_back(*c->AddHandler(bus::directive::NewFuncHandler(
        [answers](const Context&, const InstancePtr&) -> Result<std::vector<ResolverPtr>> {
          if (!answers) return std::vector<ResolverPtr>{};
          return std::vector<ResolverPtr>{bus::directive::NewValueResolver(1)};
        })));
  }
  int key = 0;
  for (auto _ : state) {
    auto r =
        bus::bus::ExecOneOff(Background(), *c, std::make_shared<KeyDir>(key++), nullptr, nullptr);
    r->reference->Release();
  }
  for (auto& rel : rels) rel();
}
BENCHMARK(BM_Bus_AddDirectiveFirstValue)->Arg(1)->Arg(100)->UseRealTime();

void BM_Baseline_AddDirectiveFirstValue(benchmark::State& state) {
  Baseline b;
  for (int i = 0; i < state.range(0); ++i) {
    const bool answers = i == state.range(0) - 1;
    b.AddHandler([answers](int) -> std::optional<int> {
      if (!answers) return std::nullopt;
      return 1;
    });
  }
  int key = 0;
  for (auto _ : state) {
    int got = 0;
    b.Add(key, [&](int v) { got = v; });
    benchmark::DoNotOptimize(got);
    b.Release(key++);
  }
}
BENCHMARK(BM_Baseline_AddDirectiveFirstValue)->Arg(1)->Arg(100)->UseRealTime();

// ---- sharing an equivalent directive among 1,000 live instances ----

void BM_Bus_ShareEquivalent(benchmark::State& state) {
  auto c = bus::directive::controller::NewController(Background());
  std::vector<bus::directive::ReferencePtr> held;
  for (int i = 0; i < state.range(0); ++i) {
    held.push_back(c->AddDirective(Background(), std::make_shared<KeyDir>(i), nullptr)->reference);
  }
  int key = 0;
  for (auto _ : state) {
    auto r = c->AddDirective(Background(), std::make_shared<KeyDir>(key), nullptr);
    r->reference->Release();
    key = (key + 7) % static_cast<int>(state.range(0));
  }
  for (auto& r : held) r->Release();
}
BENCHMARK(BM_Bus_ShareEquivalent)->Arg(1000);

void BM_Baseline_ShareEquivalent(benchmark::State& state) {
  Baseline b;
  for (int i = 0; i < state.range(0); ++i) b.Add(i, [](int) {});
  int key = 0;
  for (auto _ : state) {
    b.Add(key, [](int) {});
    b.Release(key);
    key = (key + 7) % static_cast<int>(state.range(0));
  }
}
BENCHMARK(BM_Baseline_ShareEquivalent)->Arg(1000);

// ---- one value told to 1,000 references ----

void BM_Bus_ValueFanOut(benchmark::State& state) {
  auto c = bus::directive::controller::NewController(Background());
  auto got = base::chan::Chan<bus::directive::ResolverHandlerPtr>::Make();
  auto rel = *c->AddHandler(bus::directive::NewFuncHandler(
      [got](const Context&, const InstancePtr&) -> Result<std::vector<ResolverPtr>> {
        return std::vector<ResolverPtr>{bus::directive::NewFuncResolver(
            [got](const Context& ctx, const bus::directive::ResolverHandlerPtr& h) {
              got.TrySend(h);
              ctx.Done().Wait();
              return Error();
            })};
      }));
  auto added = c->AddDirective(Background(), std::make_shared<KeyDir>(0), nullptr);
  auto h = **got.Recv(Background());
  std::atomic<int64_t> seen{0};
  auto counter = bus::directive::NewCallbackHandler(
      [&seen](const bus::directive::AttachedValuePtr&) {
        seen.fetch_add(1, std::memory_order_relaxed);
      },
      nullptr, nullptr);
  std::vector<bus::directive::ReferencePtr> refs;
  for (int i = 0; i < state.range(0); ++i) {
    refs.push_back(added->instance->AddReference(Background(), counter, false));
  }
  for (auto _ : state) {
    auto [id, ok] = h->AddValue(bus::directive::MakeValue(1));
    h->RemoveValue(id);
  }
  benchmark::DoNotOptimize(seen.load());
  for (auto& r : refs) r->Release();
  added->reference->Release();
  rel();
}
BENCHMARK(BM_Bus_ValueFanOut)->Arg(1000);

void BM_Baseline_ValueFanOut(benchmark::State& state) {
  std::mutex mu;
  std::vector<std::function<void(int)>> cbs;
  std::atomic<int64_t> seen{0};
  for (int i = 0; i < state.range(0); ++i) {
    cbs.push_back([&seen](int) { seen.fetch_add(1, std::memory_order_relaxed); });
  }
  for (auto _ : state) {
    std::vector<std::function<void(int)>> copy;
    {
      std::lock_guard lk(mu);
      copy = cbs;
    }
    for (auto& cb : copy) cb(1);  // added
    for (auto& cb : copy) cb(1);  // removed
  }
  benchmark::DoNotOptimize(seen.load());
}
BENCHMARK(BM_Baseline_ValueFanOut)->Arg(1000);

// ---- controller churn: attach, fail, finalize ----

class FailingCtrl final : public bus::controller::Controller {
 public:
  Error Close() override { return nullptr; }
  Error Execute(const Context&) override { return base::errors::New("fail"); }
  bus::controller::Info GetControllerInfo() const override {
    bus::controller::Info info;
    info.id = "bench/failing";
    return info;
  }
  Result<std::vector<ResolverPtr>> HandleDirective(const Context&, const InstancePtr&) override {
    return std::vector<ResolverPtr>{};
  }
};

void BM_Bus_ControllerChurn(benchmark::State& state) {
  auto b =
      bus::bus::inmem::NewBusWithLogger(bus::directive::controller::NewController(Background()));
  auto exited = base::chan::Chan<Error>::Make(1);
  for (auto _ : state) {
    auto rel = b->AddController(Background(), std::make_shared<FailingCtrl>(),
                                [exited](const Error& err) { exited.TrySend(err); });
    benchmark::DoNotOptimize(**exited.Recv(Background()));
  }
  b->Close();
}
BENCHMARK(BM_Bus_ControllerChurn)->UseRealTime();

void BM_Baseline_ControllerChurn(benchmark::State& state) {
  std::mutex mu;
  std::map<int, std::function<Error()>> ctrls;
  int id = 0;
  for (auto _ : state) {
    {
      std::lock_guard lk(mu);
      ctrls[id] = [] { return base::errors::New("fail"); };
    }
    std::function<Error()> run;
    {
      std::lock_guard lk(mu);
      run = ctrls[id];
    }
    Error err = run();
    benchmark::DoNotOptimize(err);
    std::lock_guard lk(mu);
    ctrls.erase(id++);
  }
}
BENCHMARK(BM_Baseline_ControllerChurn)->UseRealTime();

}  // namespace
