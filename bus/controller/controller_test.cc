#include "bus/controller/controller.h"

#include <gtest/gtest.h>

namespace bus::controller {
namespace {

TEST(Version, Parse) {
  struct Case {
    const char* text;
    uint64_t major, minor, patch;
    const char* err;
  };
  const Case cases[] = {
      {"1.2.3", 1, 2, 3, nullptr},
      {"1.2.3-beta+7", 1, 2, 3, nullptr},
      {"0.0.1", 0, 0, 1, nullptr},
      {"1.2", 0, 0, 0, "version must be major.minor.patch"},
      {"1.2.3.4", 0, 0, 0, "version must be major.minor.patch"},
      {"1..3", 0, 0, 0, "version part is empty"},
      {"v1.2.3", 0, 0, 0, "strconv.ParseUint: parsing \"v1\": invalid syntax"},
      {"1.2.99999999999999999999", 0, 0, 0,
       "strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseVersion(c.text);
    if (c.err) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->Major(), c.major);
    EXPECT_EQ(v->Minor(), c.minor);
    EXPECT_EQ(v->Patch(), c.patch);
    EXPECT_EQ(v->String(), c.text);
  }
}

TEST(Version, Order) {
  auto v = [](const char* t) { return MustParseVersion(t); };
  EXPECT_TRUE(v("1.2.3-beta").GT(v("1.2.3")));
  EXPECT_TRUE(v("1.10.0").GT(v("1.9.9")));
  EXPECT_TRUE(v("1.0.0").GTE(v("1.0.0")));
  EXPECT_FALSE(v("1.0.0").GT(v("1.0.0")));
  EXPECT_FALSE(v("0.9.0").GTE(v("1.0.0")));
}

TEST(Info, FormsWithOnlyId) {
  Info info;
  info.id = "relaygrid/loader";
  EXPECT_EQ(info.MarshalVT(), std::string("\x0a\x10relaygrid/loader", 18));
  EXPECT_EQ(info.String(), "Info {id: \"relaygrid/loader\"}");
  Info full = NewInfo("a", MustParseVersion("0.0.1"), "forwards directives to bus");
  EXPECT_EQ(full.String(),
            "Info {id: \"a\" version: \"0.0.1\" description: \"forwards directives to bus\"}");
  Info back;
  ASSERT_FALSE(back.UnmarshalVT(full.MarshalVT()));
  EXPECT_EQ(back, full);
  Info bad;
  EXPECT_EQ(bad.UnmarshalVT(std::string("\x08\x01", 2)).Message(),
            "proto: wrong wireType = 0 for field Id");
}

TEST(ConstructOpts, DefaultLoggerIsDebugLevel) {
  ConstructOpts opts;
  EXPECT_TRUE(opts.GetLogger().Enabled(base::log::Level::kDebug));
}

// Two configuration types over the same record.
struct ConfA : config::RecordConfig<ConfA, Info> {
  std::string GetConfigID() const override { return "a"; }
};
struct ConfB : config::RecordConfig<ConfB, Info> {
  std::string GetConfigID() const override { return "b"; }
};

TEST(Config, EqualsConfig) {
  ConfA a1, a2;
  ConfB b;
  EXPECT_TRUE(a1.EqualsConfig(&a2));
  EXPECT_FALSE(a1.EqualsConfig(&b));  // both empty, other type
  EXPECT_FALSE(a1.EqualsConfig(nullptr));
  a2.rec.id = "x";
  EXPECT_FALSE(a1.EqualsConfig(&a2));
  EXPECT_TRUE(config::EqualsConfig<ConfA>(nullptr, nullptr));
}

TEST(Origin, CarriedInContext) {
  using namespace directive;
  auto ctx = base::context::Background();
  Origin none = OriginFromContext(ctx);
  EXPECT_TRUE(none.ControllerID.empty());
  EXPECT_TRUE(none.ConfigKey.empty());
  EXPECT_TRUE(none.Directive.expired());

  auto c1 = WithConfigKey(WithOriginController(ctx, "a"), "k");
  EXPECT_EQ(OriginFromContext(c1).ControllerID, "a");
  EXPECT_EQ(OriginFromContext(c1).ConfigKey, "k");
  auto c2 = WithOriginController(c1, "b");
  EXPECT_EQ(OriginFromContext(c2).ControllerID, "b");
  EXPECT_EQ(OriginFromContext(c2).ConfigKey, "k");
  EXPECT_EQ(OriginFromContext(c1).ControllerID, "a");
}

TEST(Value, TypeTests) {
  using namespace directive;
  struct Iface : ValueBase {
    virtual int N() const = 0;
  };
  struct Impl : Iface {
    int N() const override { return 7; }
  };
  Value boxed = MakeValue(std::string("s"));
  Value obj = MakeValue(std::make_shared<Impl>());
  EXPECT_EQ(*ValueAs<std::string>(boxed), "s");
  EXPECT_EQ(ValueAs<int>(boxed), nullptr);
  EXPECT_EQ(ValueAs<Iface>(obj)->N(), 7);
  EXPECT_NE(ValueAs<Impl>(obj), nullptr);
  EXPECT_EQ(ValueAs<Iface>(boxed), nullptr);
  EXPECT_EQ(ValueAs<std::string>(nullptr), nullptr);
}

}  // namespace
}  // namespace bus::controller
