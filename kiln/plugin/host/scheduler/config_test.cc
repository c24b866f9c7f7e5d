#include "kiln/plugin/host/scheduler/config.h"

#include <gtest/gtest.h>

#include "net/testing/keys.h"
#include "util/backoff/backoff.h"

namespace kiln::plugin::host::scheduler {
namespace {

std::string TestPeerText() {
  auto id = net::peer::IDFromPublicKey(*net::testing::NumberedKey(1).pub);
  EXPECT_TRUE(id);
  return id->String();
}

Config ValidConfig() {
  Config c;
  c.peer_id = TestPeerText();
  c.engine_id = "e";
  c.object_key = "plugin-host/x";
  c.volume_id = "v";
  return c;
}

PlatformSelectionPolicy Policy(std::string platform, std::vector<std::string> allow,
                               std::vector<std::string> deny) {
  PlatformSelectionPolicy p;
  p.platform_id = std::move(platform);
  p.allowed_plugin_ids = std::move(allow);
  p.denied_plugin_ids = std::move(deny);
  return p;
}

TEST(SchedulerConfig, ValidationOrderAndTexts) {
  struct Case {
    const char* what;
    std::function<void(Config&)> edit;
    std::string want;  // prefix of the error text; empty for success
  };
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"peer first", [](Config& c) { c.peer_id.clear(), c.engine_id.clear(); },
       "peer id cannot be empty"},
      {"bad peer", [](Config& c) { c.peer_id = "not-base58-0OIl"; }, "?"},
      {"engine", [](Config& c) { c.engine_id.clear(); }, "engine id cannot be empty"},
      {"object", [](Config& c) { c.object_key.clear(); }, "object key cannot be empty"},
      {"volume", [](Config& c) { c.volume_id.clear(); }, "volume id cannot be empty"},
      {"policy platform before lists",
       [](Config& c) {
         c.platform_selection_policies.emplace_back(Policy("", {""}, {}));
         c.platform_selection_policies.emplace_back(Policy("p", {"a"}, {"a"}));
       },
       "platform_selection_policies: platform_id is required"},
      {"empty allow",
       [](Config& c) { c.platform_selection_policies.emplace_back(Policy("p", {""}, {})); },
       "platform_selection_policies: allowed_plugin_ids cannot contain empty values"},
      {"empty deny",
       [](Config& c) { c.platform_selection_policies.emplace_back(Policy("p", {}, {""})); },
       "platform_selection_policies: denied_plugin_ids cannot contain empty values"},
      {"both",
       [](Config& c) { c.platform_selection_policies.emplace_back(Policy("p", {"a", "b"}, {"b"})); },
       "platform_selection_policies: plugin \"b\" cannot be both allowed and denied"},
      {"plugin ids", [](Config& c) { c.plugin_ids = {"ok", ""}; },
       "plugin_ids: plugin id cannot be empty"},
      {"materializer", [](Config& c) { c.materializer_plugin_id = "Bad_Id"; },
       "materializer_plugin_id: "},
      {"fetch backoff",
       [](Config& c) {
         c.fetch_backoff = util::backoff::Backoff();
         c.fetch_backoff->backoff_kind = static_cast<util::backoff::BackoffKind>(9);
       },
       "fetch_backoff: unknown backoff kind"},
      {"budget negative", [](Config& c) { c.startup_wait_budget_dur = "-1s"; },
       "startup_wait_budget_dur cannot be negative"},
      {"budget no unit", [](Config& c) { c.startup_wait_budget_dur = "5"; },
       "startup_wait_budget_dur: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Config c = ValidConfig();
    tc.edit(c);
    Error err = Validate(c);
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else if (tc.want == "?") {
      EXPECT_TRUE(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind(tc.want, 0), 0u) << err.Message();
    }
  }
}

TEST(SchedulerConfig, StartupWaitBudget) {
  Config c = ValidConfig();
  for (auto text : {"", "0s", "0"}) {
    c.startup_wait_budget_dur = text;
    auto b = BuildStartupWaitBudget(c);
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(*b, std::chrono::seconds(60)) << text;
  }
  c.startup_wait_budget_dur = "1m30s";
  EXPECT_EQ(*BuildStartupWaitBudget(c), std::chrono::seconds(90));
}

TEST(SchedulerConfig, BackoffDefaults) {
  Config c = ValidConfig();
  // Nothing configured: 800 ms, then the cap.
  auto fetch_rec = BuildFetchBackoff(c);
  auto fetch = util::backoff::Construct(&fetch_rec);
  EXPECT_EQ(fetch->NextBackOff(), std::chrono::milliseconds(800));
  EXPECT_EQ(fetch->NextBackOff(), std::chrono::milliseconds(1200));
  EXPECT_EQ(fetch->NextBackOff(), std::chrono::milliseconds(1200));

  // An unset kind keeps its initial interval and loses its own maximum.
  util::backoff::Backoff conf;
  conf.exponential = util::backoff::Exponential();
  conf.exponential->initial_interval = 500;
  conf.exponential->max_interval = 10000;
  c.fetch_backoff = conf;
  auto built = BuildFetchBackoff(c);
  EXPECT_EQ(built.backoff_kind, util::backoff::BackoffKind_EXPONENTIAL);
  EXPECT_EQ(built.exponential->initial_interval, 500u);
  EXPECT_EQ(built.exponential->max_interval, 1200u);
  EXPECT_EQ(c.fetch_backoff->exponential->max_interval, 10000u) << "the record is not changed";
  c.exec_backoff = conf;
  EXPECT_EQ(BuildExecBackoff(c).exponential->max_interval, 300000u);

  util::backoff::Backoff constant;
  constant.backoff_kind = util::backoff::BackoffKind_CONSTANT;
  EXPECT_EQ(BuildBackoff(&constant, 1200), constant);
}

TEST(SchedulerConfig, WhichPluginsOnWhichPlatforms) {
  Config c = ValidConfig();
  EXPECT_TRUE(SchedulesPlugin(c, "any"));
  c.plugin_ids = {"a", "b"};
  c.external_plugin_ids = {"b"};
  EXPECT_TRUE(SchedulesPlugin(c, "a"));
  EXPECT_FALSE(SchedulesPlugin(c, "b"));
  EXPECT_FALSE(SchedulesPlugin(c, "c"));

  c.platform_selection_policies.emplace_back(Policy("p", {"a"}, {}));
  c.platform_selection_policies.emplace_back(Policy("p", {}, {"a"}));  // never consulted
  c.platform_selection_policies.emplace_back(Policy("q", {}, {"a"}));
  EXPECT_TRUE(PluginPlatformAllowed(c, "a", "p"));
  EXPECT_FALSE(PluginPlatformAllowed(c, "b", "p"));
  EXPECT_TRUE(PluginPlatformAllowed(c, "b", "other"));
  EXPECT_FALSE(PluginPlatformAllowed(c, "a", "q"));
  EXPECT_TRUE(PluginPlatformAllowed(c, "b", "q"));
  EXPECT_EQ(FilterPluginPlatformIDs(c, "b", {"q", "p", "r"}),
            (std::vector<std::string>{"q", "r"}));
}

TEST(SchedulerConfig, Equality) {
  SchedulerConfig a(ValidConfig()), b(ValidConfig());
  EXPECT_TRUE(a.EqualsConfig(&b));
  b.rec.fetch_backoff = util::backoff::Backoff();
  EXPECT_FALSE(a.EqualsConfig(&b)) << "absent and empty backoff differ";
  EXPECT_EQ(a.GetConfigID(), "kiln/plugin/host/scheduler");
}

TEST(SchedulerConfig, ConcurrencyDefaults) {
  Config c = ValidConfig();
  EXPECT_EQ(FetchConcurrency(c), 2u);
  EXPECT_EQ(FetchStoreConcurrency(c), 4u);
  c.fetch_concurrency = 7;
  EXPECT_EQ(FetchConcurrency(c), 7u);
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler
