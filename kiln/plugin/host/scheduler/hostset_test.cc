#include "kiln/plugin/host/scheduler/hostset.h"

#include <gtest/gtest.h>

#include "kiln/plugin/host/scheduler/schedtest.h"

namespace kiln::plugin::host::scheduler {
namespace {

using schedtest::Host;

PluginHostSetPtr Set(std::vector<PluginHostPtr> hosts, Error err = nullptr) {
  return std::make_shared<PluginHostSet>(PluginHostSet{std::move(hosts), std::move(err)});
}

TEST(HostSet, OrderKeepsKnownHostsInFront) {
  auto a = Host("a"), b = Host("b"), c = Host("c"), d = Host("d");
  EXPECT_EQ(OrderHosts(Set({a, b, c}), {d, c, a}), (std::vector<PluginHostPtr>{a, c, d}));
  EXPECT_EQ(OrderHosts(nullptr, {d, c}), (std::vector<PluginHostPtr>{d, c}));
}

TEST(HostSet, EqualityIsAMultisetWithTheSameError) {
  auto a = Host("a"), b = Host("b");
  EXPECT_TRUE(PluginHostSetEqual(nullptr, nullptr));
  EXPECT_FALSE(PluginHostSetEqual(Set({}), nullptr));
  EXPECT_TRUE(PluginHostSetEqual(Set({a, b}), Set({b, a})));
  EXPECT_FALSE(PluginHostSetEqual(Set({a, a}), Set({a, b})));
  Error e = base::errors::New("x");
  EXPECT_FALSE(PluginHostSetEqual(Set({a}, e), Set({a}, base::errors::New("x"))));
  EXPECT_TRUE(PluginHostSetEqual(Set({a}, e), Set({a}, e)));
}

TEST(HostSet, PublishingTheSameHostsInAnotherOrderChangesNothing) {
  auto ctr = NewHostSetContainer();
  auto sink = std::make_shared<base::log::MemorySink>();
  base::log::Logger le(sink);
  auto a = Host("js"), b = Host("native"), a2 = Host("js");
  PublishHosts(*ctr, le, {}, {a, b});
  auto first = ctr->GetValue();
  PublishHosts(*ctr, le, {}, {b, a});
  EXPECT_EQ(ctr->GetValue(), first);
  EXPECT_EQ(ctr->GetValue()->hosts, (std::vector<PluginHostPtr>{a, b}));

  // A resolver error always makes a new set.
  PublishHosts(*ctr, le, {base::errors::New("down")}, {a, b});
  EXPECT_NE(ctr->GetValue(), first);
  EXPECT_TRUE(ctr->GetValue()->err);

  PublishHosts(*ctr, le, {}, {a, b, a2});
  bool warned = false;
  for (const auto& e : sink->Entries()) {
    warned |= e.message == "detected multiple plugin hosts with the same platform id";
  }
  EXPECT_TRUE(warned);
  auto m = ToPlatformIDsMap(ctr->GetValue());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("js"), a) << "the host known longest";
}

TEST(HostSet, PluginViewHonoursPoliciesAndAssetsDemand) {
  Config conf;
  PlatformSelectionPolicy deny;
  deny.platform_id = "js";
  deny.denied_plugin_ids = {"x"};
  conf.platform_selection_policies.emplace_back(deny);
  auto js = Host("js"), native = Host("native");
  auto set = Set({js, native});
  auto x = PlatformHostsFor(set, conf, "x", false);
  ASSERT_TRUE(x);
  EXPECT_EQ(SortedPlatformIDs(x), (std::vector<std::string>{"native"}));
  auto xa = PlatformHostsFor(set, conf, "x", true);
  ASSERT_TRUE(xa);
  EXPECT_EQ(xa->at("js"), nullptr) << "assets demand adds js without a host";
  auto none = PlatformHostsFor(Set({}), conf, "y", true);
  EXPECT_EQ(SortedPlatformIDs(none), (std::vector<std::string>{"js"}));
  EXPECT_FALSE(PlatformHostsFor(Set({}), conf, "y", false));
}

}  // namespace
}  // namespace kiln::plugin::host::scheduler
