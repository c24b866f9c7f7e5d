#include "kiln/plugin/entrypoint/controller/coordinator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "base/chan/chan.h"

namespace kiln::plugin::entrypoint::controller {
namespace {

using base::context::Background;
using S = InitialCapabilityRegistrationState;

PluginLoadState State(S reg, bool exhausted, bool with_plugin = false) {
  return PluginLoadState("", with_plugin ? NewRunningPlugin(nullptr) : nullptr, reg, nullptr,
                         exhausted);
}

TEST(StartupGroup, TerminalStates) {
  struct Case {
    S reg;
    bool exhausted, terminal;
  } cases[] = {
      {S::kComplete, false, true}, {S::kComplete, true, true}, {S::kFailed, false, true},
      {S::kFailed, true, true},    {S::kPending, true, true},  {S::kPending, false, false},
      {S(3), false, false},        {S(3), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTerminalLoadState(State(c.reg, c.exhausted)), c.terminal)
        << static_cast<int>(c.reg) << " " << c.exhausted;
  }
}

// A source whose references' load states the test sets; it counts references held.
class FakeSource final : public StartupPluginReferenceSource {
 public:
  struct Ref final : RunningPluginRef {
    std::shared_ptr<util::ccontainer::CContainer<PluginLoadState>> states =
        std::make_shared<util::ccontainer::CContainer<PluginLoadState>>();
    std::shared_ptr<util::ccontainer::Watchable<PluginLoadState>> GetPluginLoadStateCtr()
        const override {
      return states;
    }
    std::shared_ptr<util::ccontainer::Watchable<RunningPluginPtr>> GetRunningPluginCtr()
        const override {
      return nullptr;
    }
  };

  std::pair<std::shared_ptr<RunningPluginRef>, std::function<void()>> AddPluginReference(
      const std::string& id, const std::string& key) override {
    EXPECT_EQ(key, "");
    std::shared_ptr<Ref> ref;
    {
      std::lock_guard lk(mu_);
      ++added_[id];
      ++held_[id];
      ref = Get(id);
    }
    taken.TrySend(id);
    return {ref, [this, id] {
              {
                std::lock_guard lk(mu_);
                --held_[id];
              }
              released.TrySend(id);
            }};
  }
  void Set(const std::string& id, PluginLoadState st) {
    std::shared_ptr<Ref> ref;
    {
      std::lock_guard lk(mu_);
      ref = Get(id);
    }
    ref->states->SetValue(std::move(st));
  }
  int Added(const std::string& id) {
    std::lock_guard lk(mu_);
    return added_[id];
  }
  int Held() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& [id, h] : held_) n += h;
    return n;
  }
  base::chan::Chan<std::string> taken = base::chan::Chan<std::string>::Make();
  base::chan::Chan<std::string> released = base::chan::Chan<std::string>::Make();

 private:
  std::shared_ptr<Ref> Get(const std::string& id) {
    auto& r = refs_[id];
    if (!r) r = std::make_shared<Ref>();
    return r;
  }
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Ref>> refs_;
  std::map<std::string, int> added_, held_;
};

TEST(StartupGroup, EmptyListAndMissingSource) {
  StartupGroupCoordinator empty({}, nullptr);
  EXPECT_FALSE(empty.IsReady());
  EXPECT_FALSE(empty.Start(Background()));
  EXPECT_TRUE(empty.IsReady());
  EXPECT_FALSE(empty.WaitReady(Background()));

  StartupGroupCoordinator no_source({"core"}, nullptr);
  EXPECT_EQ(no_source.Start(Background()), ErrNoReferenceSource);
  EXPECT_FALSE(no_source.IsReady());
  auto [ctx, cancel] = base::context::WithCancel(Background());
  cancel();
  EXPECT_TRUE(base::errors::Is(no_source.WaitReady(ctx), base::context::Canceled()));
}

TEST(StartupGroup, ReadyWhenEveryPluginIsPastStartup) {
  auto src = std::make_shared<FakeSource>();
  std::vector<std::string> ids{"b", "a", "b"};
  // "a" already runs when the group starts.
  src->Set("a", State(S::kComplete, false, true));
  StartupGroupCoordinator c(ids, src);
  EXPECT_EQ(c.PluginIDs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "b"}));
  ASSERT_FALSE(c.Start(Background()));
  EXPECT_EQ(src->released.Recv(Background()).value().value(), "a");
  EXPECT_FALSE(c.IsReady());
  src->Set("b", State(S::kPending, false));
  src->Set("b", State(S::kPending, true));
  EXPECT_EQ(src->released.Recv(Background()).value().value(), "b");
  EXPECT_FALSE(c.WaitReady(Background()));
  EXPECT_TRUE(c.IsReady());
  // A later registration or stop changes nothing.
  src->Set("b", State(S::kFailed, false));
  EXPECT_TRUE(c.IsReady());
  EXPECT_EQ(src->Added("a"), 1);
  EXPECT_EQ(src->Added("b"), 1);
  EXPECT_EQ(src->Held(), 0);
}

TEST(StartupGroup, CancelledBeforeCompleteStaysNotReady) {
  auto src = std::make_shared<FakeSource>();
  StartupGroupCoordinator c({"a", "b"}, src);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  ASSERT_FALSE(c.Start(ctx));
  src->taken.Recv(Background());
  src->taken.Recv(Background());
  src->Set("a", State(S::kFailed, false));
  EXPECT_EQ(src->released.Recv(Background()).value().value(), "a");
  cancel();
  EXPECT_EQ(src->released.Recv(Background()).value().value(), "b");
  EXPECT_FALSE(c.IsReady());
  EXPECT_EQ(src->Held(), 0);
}

// Random groups and random load-state histories against an oracle: the group is ready exactly
// when every distinct start-up plugin has been given a terminal state, each plugin is referenced
// once, and no reference outlives its watcher.
TEST(StartupGroup, RandomHistoriesMatchTheModel) {
  int rounds = 200;
  if (const char* n = std::getenv("OST_STARTUP_GROUP_ROUNDS")) rounds = std::atoi(n);
  std::mt19937 rng(4411);
  const std::vector<std::string> names{"a", "b", "c", "d"};
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    auto src = std::make_shared<FakeSource>();
    std::vector<std::string> ids;
    int n = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < n; ++i) ids.push_back(names[rng() % names.size()]);
    std::set<std::string> distinct(ids.begin(), ids.end());
    StartupGroupCoordinator c(ids, src);
    auto [ctx, cancel] = base::context::WithCancel(Background());
    ASSERT_FALSE(c.Start(ctx));
    for (size_t i = 0; i < distinct.size(); ++i) src->taken.Recv(Background());

    std::set<std::string> done;
    int steps = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int s = 0; s < steps; ++s) {
      std::string id = names[rng() % names.size()];
      if (!distinct.contains(id) || done.contains(id)) continue;
      S reg = S(rng() % 4);
      bool exhausted = rng() % 4 == 0;
      PluginLoadState st = PluginLoadState(std::to_string(s), nullptr, reg, nullptr, exhausted);
      src->Set(id, st);
      if (IsTerminalLoadState(st)) {
        // The watcher marks the plugin and lets its reference go.
        EXPECT_EQ(src->released.Recv(Background()).value().value(), id);
        done.insert(id);
      }
      EXPECT_EQ(c.IsReady(), done == distinct);
    }
    cancel();
    for (size_t i = done.size(); i < distinct.size(); ++i) src->released.Recv(Background());
    EXPECT_EQ(c.IsReady(), done == distinct);
    EXPECT_EQ(src->Held(), 0);
    for (const auto& id : distinct) EXPECT_EQ(src->Added(id), 1);
  }
}

}  // namespace
}  // namespace kiln::plugin::entrypoint::controller
