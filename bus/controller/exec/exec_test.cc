#include "bus/controller/exec/exec.h"

#include <gtest/gtest.h>

#include "bus/controller/configset/controller/controller.h"
#include "bus/controller/testing/testing.h"
#include "bus/core/core.h"

namespace bus::controller::exec {
namespace {

using base::context::Background;

struct Fixture {
  Fixture() {
    cb = *core::NewCoreBus(Background(), std::nullopt);
    cb.resolver->AddFactory(std::make_shared<testing::Factory>());
    rel = *cb.bus->AddController(
        Background(), configset::controller::NewController(base::log::Logger(), cb.bus), nullptr);
  }
  ~Fixture() {
    rel();
    EXPECT_FALSE(cb.bus->Close());
  }
  core::CoreBus cb;
  directive::ReleaseFn rel;
};

configset::proto::ControllerConfig Rec(std::string id) {
  configset::proto::ControllerConfig cc;
  cc.id = std::move(id);
  cc.rev = 1;
  return cc;
}

TEST(Execute, StreamsStatusesUntilTheCallbackStops) {
  Fixture fx;
  ExecControllerRequest req;
  req.config_set_yaml = "ctrl:\n  id: test/controller\n  config: {name: why}\n";
  std::vector<std::string> seen;
  Error stop = base::errors::New("stop");
  Error err = Execute(req, Background(), *fx.cb.bus, true, [&](const ExecControllerResponse& r) {
    seen.push_back(FormatLogString(&r));
    return r.status == ControllerStatus_RUNNING ? stop : Error();
  });
  EXPECT_EQ(err, stop) << err.Message();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "ctrl: ControllerStatus_CONFIGURING");
  EXPECT_EQ(seen.back(), "ctrl: ControllerStatus_RUNNING");
}

TEST(Execute, Failures) {
  Fixture fx;
  ExecControllerRequest empty;
  EXPECT_EQ(Execute(empty, Background(), *fx.cb.bus, true, nullptr).Message(),
            "at least one config must be specified");

  ExecControllerRequest one;
  one.config_set.emplace().configs["a"] = Rec("no/such");
  std::vector<std::string> seen;
  auto record = [&](const ExecControllerResponse& r) {
    seen.push_back(FormatLogString(&r));
    return Error();
  };
  Error err = Execute(one, Background(), *fx.cb.bus, true, record);
  EXPECT_EQ(err.Message(), "no/such: no factory registers the controller config id");
  EXPECT_EQ(
      seen,
      std::vector<std::string>{
          "a: ControllerStatus_ERROR: no/such: no factory registers the controller config id"});

  ExecControllerRequest two = one;
  two.config_set->configs["b"] = Rec("no/such");
  seen.clear();
  EXPECT_EQ(Execute(two, Background(), *fx.cb.bus, true, record).Message(),
            "all controller configurations failed");
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Server, AllowList) {
  Fixture fx;
  Server srv(fx.cb.bus);
  configset::ConfigSet set;
  set["k"] = configset::NewControllerConfig(1, std::make_shared<testing::Config>());
  EXPECT_EQ(srv.CheckAllowed(set).Message(),
            "no controller configurations are allowed for this caller");
  srv.SetAllowedConfigIDs({"other/id"});
  EXPECT_EQ(srv.CheckAllowed(set).Message(),
            "controller config id test/controller is not allowed for this caller (key k)");
  srv.SetAllowedConfigIDs({testing::kTestConfigID});
  EXPECT_FALSE(srv.CheckAllowed(set));

  // Refused sets never reach the bus.
  ExecControllerRequest req;
  req.config_set_yaml = "ctrl:\n  id: test/controller\n";
  Server none(fx.cb.bus);
  Error err = Execute(req, Background(), *fx.cb.bus, true, nullptr,
                      [&](const configset::ConfigSet& s) { return none.CheckAllowed(s); });
  EXPECT_EQ(err.Message(), "no controller configurations are allowed for this caller");
}

TEST(Responses, FormsAndErrors) {
  ExecControllerResponse r;
  r.status = ControllerStatus_ERROR;
  EXPECT_EQ(GetError(&r).Message(), "all controller configurations failed");
  r.status = ControllerStatus_RUNNING;
  EXPECT_FALSE(GetError(&r));
  EXPECT_EQ(FormatLogString(&r), "ControllerStatus_RUNNING");
  EXPECT_EQ(FormatLogString(nullptr), "");
  r.id = "k";
  r.status = ControllerStatus_ERROR;
  r.error_info = "e";
  EXPECT_EQ(FormatLogString(&r), "k: ControllerStatus_ERROR: e");

  for (const char* json : {"{\"status\":\"ControllerStatus_RUNNING\",\"x\":1}", "{\"status\":2}"}) {
    ExecControllerResponse got;
    ASSERT_FALSE(got.UnmarshalJSON(json)) << json;
    EXPECT_EQ(got.status, ControllerStatus_RUNNING);
  }
  ExecControllerResponse bad;
  EXPECT_NE(bad.UnmarshalJSON("{\"status\":\"NOPE\"}")
                .Message()
                .find("could not read ControllerStatus enum"),
            std::string::npos);
  ExecControllerRequest req;
  req.config_set_yaml_overwrite = true;
  EXPECT_EQ(req.MarshalVT(), std::string("\x18\x01", 2));
}

}  // namespace
}  // namespace bus::controller::exec
