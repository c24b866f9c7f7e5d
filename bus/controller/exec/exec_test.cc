#include "bus/controller/exec/exec.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "bus/controller/configset/controller/controller.h"
#include "bus/controller/testing/testing.h"
#include "bus/core/core.h"

namespace bus::controller::exec {
namespace {

using base::context::Background;

struct Fixture {
  Fixture() {
    cb = *core::NewCoreBus(Background(), std::nullopt);
    cb.resolver->AddFactory(factory);
    rel = *cb.bus->AddController(
        Background(), configset::controller::NewController(base::log::Logger(), cb.bus), nullptr);
  }
  ~Fixture() {
    rel();
    EXPECT_FALSE(cb.bus->Close());
  }
  std::shared_ptr<testing::Factory> factory = std::make_shared<testing::Factory>();
  core::CoreBus cb;
  directive::ReleaseFn rel;
};

// Test controllers named after their configuration, kept by name.
struct Built {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<testing::Ctrl>> by_name;
  std::shared_ptr<testing::Ctrl> Get(const std::string& name) {
    std::lock_guard lk(mu);
    return by_name[name];
  }
};

std::shared_ptr<Built> NameControllers(testing::Factory& f) {
  auto built = std::make_shared<Built>();
  std::lock_guard lk(f.mu);
  f.construct = [built](const config::ConfigPtr& conf) -> Result<ControllerPtr> {
    const std::string name = std::dynamic_pointer_cast<testing::Config>(conf)->rec.name;
    auto c = std::make_shared<testing::Ctrl>(name, true, nullptr);
    std::lock_guard lk(built->mu);
    built->by_name[name] = c;
    return ControllerPtr(c);
  };
  return built;
}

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

// A remote caller's request is refused before anything in it is converted or resolved: with an
// empty allow-list, when it is too large, or when an entry names an id it is not allowed.
TEST(Server, RefusesBeforeConvertingOrResolving) {
  Fixture fx;
  auto many = [](size_t n) {
    ExecControllerRequest req;
    auto& configs = req.config_set.emplace().configs;
    for (size_t i = 0; i < n; ++i) configs["k" + std::to_string(i)] = Rec(testing::kTestConfigID);
    return req;
  };
  auto yaml = [](std::string text) {
    ExecControllerRequest req;
    req.config_set_yaml = std::move(text);
    return req;
  };
  std::string many_yaml;
  for (size_t i = 0; i <= kMaxRequestConfigs; ++i) {
    many_yaml += "k" + std::to_string(i) + ": {id: test/controller}\n";
  }
  ExecControllerRequest binary_no_such;
  binary_no_such.config_set.emplace().configs["a"] = Rec("no/such");
  ExecControllerRequest mixed = yaml("b: {id: no/such}\n");
  mixed.config_set.emplace().configs["a"] = Rec(testing::kTestConfigID);
  struct Case {
    const char* name;
    std::set<std::string> allowed;
    ExecControllerRequest req;
    std::string err;
  };
  const Case cases[] = {
      {"nothing allowed, unreadable YAML",
       {},
       yaml("a: [1\n"),
       "no controller configurations are allowed for this caller"},
      {"YAML too large",
       {testing::kTestConfigID},
       yaml("[" + std::string(kMaxRequestYAMLBytes, ' ')),
       "config set yaml of 1048577 bytes is more than 1048576 bytes"},
      {"too many binary entries",
       {testing::kTestConfigID},
       many(kMaxRequestConfigs + 1),
       "config set of 257 configurations is more than 256"},
      {"too many YAML entries",
       {testing::kTestConfigID},
       yaml(many_yaml),
       "config set of 257 configurations is more than 256"},
      {"binary id not allowed",
       {testing::kTestConfigID},
       binary_no_such,
       "controller config id no/such is not allowed for this caller (key a)"},
      {"other id allowed",
       {"other/id"},
       binary_no_such,
       "controller config id no/such is not allowed for this caller (key a)"},
      // No factory knows no/such: resolving it would wait for one.
      {"YAML id not allowed",
       {testing::kTestConfigID},
       mixed,
       "controller config id no/such is not allowed for this caller (key b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv(fx.cb.bus, "p");
    srv.SetAllowedConfigIDs(c.allowed);
    auto [ctx, cancel] = base::context::WithTimeout(Background(), std::chrono::seconds(10));
    int sent = 0;
    Error err = srv.Execute(c.req, ctx, [&](const ExecControllerResponse&) {
      ++sent;
      return Error();
    });
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(sent, 0);
  }
  EXPECT_EQ(fx.factory->constructs.load(), 0);
}

TEST(Server, ScopedKeysAreApart) {
  EXPECT_EQ(ScopedKey("a", "b/x"), "caller/1/a/b/x");
  EXPECT_NE(ScopedKey("a", "b/x"), ScopedKey("a/b", "x"));
  EXPECT_NE(ScopedKey("a", "1/x"), ScopedKey("a/1", "x"));
}

// A caller that is allowed the host's configuration id and names the host's own key with a higher
// revision gets a key of its own: the host's controller goes on, the caller sees only its own
// controller, and that controller ends with the caller's request.
TEST(Server, CallerKeysAreItsOwn) {
  Fixture fx;
  auto built = NameControllers(*fx.factory);
  auto [hctx, hcancel] = base::context::WithCancel(Background());
  auto host_running = base::chan::Chan<std::string>::Make();
  ExecControllerRequest host_req;
  host_req.config_set_yaml = "host:\n  id: test/controller\n  rev: 1\n  config: {name: host}\n";
  std::thread host([&, hctx = hctx] {
    Execute(host_req, hctx, *fx.cb.bus, true, [&](const ExecControllerResponse& r) {
      if (r.status == ControllerStatus_RUNNING)
        host_running.TrySend(r.controller_info.value_or_default().id);
      return Error();
    });
  });
  ASSERT_EQ(**host_running.Recv(Background()), "host");

  Server srv(fx.cb.bus, "plugin-a");
  srv.SetAllowedConfigIDs({testing::kTestConfigID});
  ExecControllerRequest req;
  req.config_set_yaml = "host:\n  id: test/controller\n  rev: 2\n  config: {name: caller}\n";
  std::vector<ExecControllerResponse> seen;
  Error stop = base::errors::New("stop");
  Error err = srv.Execute(req, Background(), [&](const ExecControllerResponse& r) {
    seen.push_back(r.CloneVT());
    return r.status == ControllerStatus_RUNNING ? stop : Error();
  });
  EXPECT_EQ(err, stop) << err.Message();
  for (const auto& r : seen) {
    EXPECT_EQ(r.id, "host");  // the caller's own name for its key
    EXPECT_NE(r.controller_info.value_or_default().id, "host")
        << "the caller saw the host's controller";
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().controller_info.value_or_default().id, "caller");

  auto [wctx, wcancel] = base::context::WithTimeout(Background(), std::chrono::seconds(10));
  auto caller_ctrl = built->Get("caller");
  ASSERT_TRUE(caller_ctrl);
  EXPECT_TRUE(caller_ctrl->closed.Recv(wctx)) << "the caller's controller outlived its request";
  EXPECT_EQ(built->Get("host")->closes.load(), 0) << "the host's controller was replaced";
  hcancel();
  host.join();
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
