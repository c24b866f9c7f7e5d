#include "bus/controller/configset/controller/controller.h"

#include <gtest/gtest.h>

#include "bus/controller/testing/testing.h"
#include "bus/core/core.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"

namespace bus::controller::configset::controller {
namespace {

using base::context::Background;
using ::bus::controller::testing::Config;
using ::bus::controller::testing::Ctrl;
using ::bus::controller::testing::Factory;

struct Fixture {
  Fixture() {
    cb = *core::NewCoreBus(Background(), std::nullopt);
    factory = std::make_shared<Factory>();
    cb.resolver->AddFactory(factory);
    csc = NewController(base::log::Logger(), cb.bus);
    rel = *cb.bus->AddController(Background(), csc, nullptr);
  }
  ~Fixture() {
    rel();
    EXPECT_FALSE(cb.bus->Close());
  }

  // Applies the set; its states arrive on the returned channel.
  std::pair<directive::ReferencePtr, base::chan::Chan<StatePtr>> Apply(
      std::vector<std::tuple<std::string, uint64_t, std::string>> entries) {
    auto set = std::make_shared<ConfigSet>();
    for (auto& [key, rev, name] : entries) {
      auto conf = std::make_shared<Config>(name);
      conf->rec.invalid = name == "invalid";
      (*set)[key] = NewControllerConfig(rev, conf);
    }
    auto ch = base::chan::Chan<StatePtr>::Make();
    auto added = cb.bus->AddDirective(
        Background(), NewApplyConfigSet(set),
        directive::NewTypedCallbackHandler<const State>(
            [ch](const directive::TypedAttachedValue<const State>& v) { ch.TrySend(v.GetValue()); },
            nullptr, nullptr, nullptr));
    EXPECT_TRUE(added);
    return {added->reference, ch};
  }

  core::CoreBus cb;
  std::shared_ptr<Factory> factory;
  std::shared_ptr<Controller> csc;
  directive::ReleaseFn rel;
};

// The next state that has a controller (of the given revision), skipping the others.
StatePtr NextRunning(base::chan::Chan<StatePtr>& ch, uint64_t rev = 0) {
  for (;;) {
    StatePtr s = **ch.Recv(Background());
    if (s->GetController() && (rev == 0 || s->GetControllerConfig()->GetRev() == rev)) return s;
  }
}

TEST(ConfigSetController, HigherRevisionRestarts) {
  Fixture fx;
  auto [ref2, ch2] = fx.Apply({{"a", 2, "x"}});
  StatePtr s = NextRunning(ch2);
  EXPECT_EQ(s->GetId(), "a");
  EXPECT_EQ(s->GetControllerConfig()->GetRev(), 2u);
  auto first = std::dynamic_pointer_cast<Ctrl>(s->GetController());

  // A lower revision, and the same revision again, leave it running; both get its state.
  auto [ref1, ch1] = fx.Apply({{"a", 1, "y"}});
  EXPECT_EQ(NextRunning(ch1)->GetController(), first);
  auto [ref2b, ch2b] = fx.Apply({{"a", 2, "w"}});
  EXPECT_EQ(NextRunning(ch2b)->GetController(), first);
  EXPECT_EQ(fx.factory->constructs.load(), 1);

  auto [ref3, ch3] = fx.Apply({{"a", 3, "z"}});
  ASSERT_TRUE(first->closed.Recv(Background()));
  StatePtr s3 = NextRunning(ch3, 3);
  EXPECT_EQ(s3->GetControllerConfig()->GetRev(), 3u);
  EXPECT_NE(s3->GetController(), first);
  EXPECT_EQ(fx.factory->constructs.load(), 2);

  // Releasing one of several references changes nothing; releasing the last stops the key.
  auto running = std::dynamic_pointer_cast<Ctrl>(s3->GetController());
  ref1->Release();
  ref2->Release();
  ref2b->Release();
  EXPECT_EQ(running->closes.load(), 0);
  ref3->Release();
  ASSERT_TRUE(running->closed.Recv(Background()));
}

TEST(ConfigSetController, InvalidThenValid) {
  Fixture fx;
  auto [bad, bch] = fx.Apply({{"k", 1, "invalid"}});
  for (;;) {
    StatePtr s = **bch.Recv(Background());
    if (s->GetError()) {
      EXPECT_EQ(s->GetError().Message(), "test config is invalid");
      break;
    }
  }
  auto [good, gch] = fx.Apply({{"k", 2, "ok"}});
  EXPECT_EQ(NextRunning(gch, 2)->GetControllerConfig()->GetRev(), 2u);
  bad->Release();
  good->Release();
}

TEST(ConfigSetController, EmptySetsAndKeys) {
  Fixture fx;
  auto [ref, ch] = fx.Apply({});
  auto [ref2, ch2] = fx.Apply({{"", 1, "x"}});
  ref->Release();
  ref2->Release();
  EXPECT_EQ(fx.factory->constructs.load(), 0);
}

TEST(ConfigSetController, LookupFollowsAKey) {
  Fixture fx;
  auto ch = base::chan::Chan<StatePtr>::Make();
  auto look = fx.cb.bus->AddDirective(
      Background(), NewLookupConfigSet({"k"}),
      directive::NewTypedCallbackHandler<const State>(
          [ch](const directive::TypedAttachedValue<const State>& v) { ch.TrySend(v.GetValue()); },
          nullptr, nullptr, nullptr));
  ASSERT_TRUE(look);
  StatePtr first = **ch.Recv(Background());
  EXPECT_EQ(first->GetId(), "k");
  EXPECT_FALSE(first->GetControllerConfig());
  auto [ref, sch] = fx.Apply({{"k", 1, "x"}});
  auto running = std::dynamic_pointer_cast<Ctrl>(NextRunning(ch)->GetController());
  // The lookup keeps the key running after the set is gone.
  ref->Release();
  EXPECT_EQ(running->closes.load(), 0);
  look->reference->Release();
  ASSERT_TRUE(running->closed.Recv(Background()));
}

TEST(ApplyConfigSet, EquivalenceAndDebugValues) {
  auto conf = std::make_shared<Config>("x");
  auto set = [&](uint64_t rev_a, uint64_t rev_b) {
    auto s = std::make_shared<ConfigSet>();
    (*s)["b"] = NewControllerConfig(rev_b, conf);
    (*s)["a"] = NewControllerConfig(rev_a, conf);
    return s;
  };
  auto d = NewApplyConfigSet(set(10, 2));
  EXPECT_EQ(directive::controller::DirectiveIdent(*d),
            "ApplyConfigSet<controller-keys=a@10&controller-keys=b@2>");
  EXPECT_TRUE(d->IsEquivalent(*NewApplyConfigSet(set(10, 2))));
  EXPECT_FALSE(d->IsEquivalent(*NewApplyConfigSet(set(10, 3))));
  EXPECT_FALSE(Equal(nullptr, nullptr));
  ConfigSet e1, e2;
  EXPECT_TRUE(Equal(&e1, &e2));
  EXPECT_EQ(
      directive::controller::DirectiveIdent(*NewApplyConfigSet(std::make_shared<ConfigSet>())),
      "ApplyConfigSet");
}

}  // namespace
}  // namespace bus::controller::configset::controller
