#include "bus/controller/resolver/resolver.h"

#include <gtest/gtest.h>

#include "bus/bus/exec.h"
#include "bus/controller/resolver/static/static.h"
#include "bus/controller/testing/testing.h"
#include "bus/core/core.h"

namespace bus::controller::resolver {
namespace {

using base::context::Background;
using testing::Config;
using testing::Factory;

// A factory of another configuration id.
class IdFactory final : public controller::Factory {
 public:
  IdFactory(std::string id, std::string version)
      : id_(std::move(id)), v_(MustParseVersion(version)) {}
  Result<ControllerPtr> Construct(const Context&, const config::ConfigPtr&,
                                  const ConstructOpts&) override {
    return ControllerPtr();
  }
  config::ConfigPtr ConstructConfig() override { return nullptr; }
  std::string GetConfigID() const override { return id_; }
  Version GetVersion() const override { return v_; }

 private:
  std::string id_;
  Version v_;
};

TEST(StaticResolver, VersionsAndOrder) {
  auto r = static_::NewResolver({});
  auto f1 = std::make_shared<IdFactory>("a/x", "1.0.0");
  auto f1b = std::make_shared<IdFactory>("a/x", "1.0.0");
  auto f2 = std::make_shared<IdFactory>("a/x", "1.2.0");
  auto f3 = std::make_shared<IdFactory>("a/x", "1.1.0");
  auto beta = std::make_shared<IdFactory>("a/x", "1.2.0-beta");
  r->AddFactory(f1);
  r->AddFactory(f1b);
  EXPECT_EQ(r->GetFactories()[0], f1);
  r->AddFactory(f2);
  r->AddFactory(f3);
  EXPECT_EQ(r->GetFactories()[0], f2);
  r->AddFactory(beta);  // 1.2.0 sorts before 1.2.0-beta
  EXPECT_EQ(r->GetFactories()[0], beta);

  auto order = static_::NewResolver({std::make_shared<IdFactory>("b/x", "0.0.1"),
                                     std::make_shared<IdFactory>("a/y", "0.0.1"),
                                     std::make_shared<IdFactory>("a/x", "0.0.1")});
  std::vector<std::string> ids;
  for (auto& f : order->GetFactories()) ids.push_back(f->GetConfigID());
  EXPECT_EQ(ids, (std::vector<std::string>{"a/x", "a/y", "b/x"}));

  EXPECT_FALSE(*r->GetConfigCtorByID(Background(), "unknown"));
  auto tf = std::make_shared<Factory>();
  r->AddFactory(tf);
  auto ctor = *r->GetConfigCtorByID(Background(), testing::kTestConfigID);
  ASSERT_TRUE(ctor);
  EXPECT_EQ(ctor->GetConfigID(), testing::kTestConfigID);
  EXPECT_TRUE(std::dynamic_pointer_cast<Config>(ctor->ConstructConfig()));
}

TEST(ResolverController, AnswersFactoryLookups) {
  auto cb = *core::NewCoreBus(Background(), std::nullopt);
  auto ctrls = cb.bus->GetControllers();
  ASSERT_EQ(ctrls.size(), 2u);
  EXPECT_EQ(ctrls[1]->GetControllerInfo().String(),
            "Info {id: \"relaygrid/resolver/static\" version: \"0.0.1\" description: \"controller "
            "resolver static@0.0.1\"}");

  // Unknown id: idle with nothing.
  auto none =
      bus::ExecOneOff(Background(), *cb.bus, NewLoadConfigConstructorByID(testing::kTestConfigID),
                      bus::ReturnWhenIdle(), nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->value);

  // A factory lookup added before its factory is registered gets it when it arrives.
  std::thread registrar;
  auto f = std::make_shared<Factory>();
  auto waiting = base::chan::Chan<bool>::Make();
  registrar = std::thread([&] {
    // Register once the lookup is on the bus.
    for (;;) {
      base::wait::WaitCh ch;
      cb.bus->GetDirectivesBroadcast().HoldLock(
          [&](util::broadcast::BroadcastFn, util::broadcast::WaitChFn get) { ch = get(); });
      bool present = false;
      for (auto& d : cb.bus->GetDirectives()) {
        present |= d->GetDirective()->GetName() == "LoadFactoryByConfig";
      }
      if (present) break;
      ch.Wait();
    }
    cb.resolver->AddFactory(f);
  });
  auto got = ExLoadFactoryByConfig(Background(), *cb.bus, std::make_shared<Config>());
  registrar.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, f);
  got->second->Release();
  EXPECT_FALSE(cb.bus->Close());
}

TEST(ResolverController, LoadControllerWithConfig) {
  auto cb = *core::NewCoreBus(Background(), std::nullopt);
  auto f = std::make_shared<Factory>();
  cb.resolver->AddFactory(f);
  auto a = loader::WaitExecControllerRunning(
      Background(), *cb.bus, NewLoadControllerWithConfig(std::make_shared<Config>("a")), nullptr);
  ASSERT_TRUE(a);
  auto a2 = loader::WaitExecControllerRunning(
      Background(), *cb.bus, NewLoadControllerWithConfig(std::make_shared<Config>("a")), nullptr);
  ASSERT_TRUE(a2);
  EXPECT_EQ(a->instance, a2->instance);
  EXPECT_EQ(a->controller, a2->controller);
  auto b = loader::WaitExecControllerRunning(
      Background(), *cb.bus, NewLoadControllerWithConfig(std::make_shared<Config>("b")), nullptr);
  ASSERT_TRUE(b);
  EXPECT_NE(b->controller, a->controller);
  EXPECT_EQ(f->constructs.load(), 2);

  // Closing the resolver controller stops what it started.
  auto rc = cb.bus->GetControllers()[1];
  cb.bus->RemoveController(rc);
  for (auto* r : {&a, &b}) {
    auto c = std::dynamic_pointer_cast<testing::Ctrl>((*r)->controller);
    ASSERT_TRUE(c->closed.Recv(Background()));
  }
  a->reference->Release();
  a2->reference->Release();
  b->reference->Release();

  EXPECT_EQ(NewLoadControllerWithConfig(nullptr)->Validate().Message(), "config cannot be nil");
  EXPECT_EQ(NewLoadConfigConstructorByID("")->Validate().Message(), "config ID cannot be empty");
  auto invalid = std::make_shared<Config>();
  invalid->rec.invalid = true;
  EXPECT_EQ(NewLoadControllerWithConfig(invalid)->Validate().Message(), "test config is invalid");
  EXPECT_FALSE(cb.bus->Close());
}

}  // namespace
}  // namespace bus::controller::resolver
