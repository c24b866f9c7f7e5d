#include "kiln/platform/platform.h"

#include <gtest/gtest.h>

namespace kiln::platform {
namespace {

TEST(Platform, NativeParsesAndRenders) {
  struct Case {
    std::string id;
    std::string os, arch;
    int arm;
    std::string rendered;
    bool web;
    std::string ext;
  };
  const Case cases[] = {
      {"desktop/windows/amd64", "windows", "amd64", 0, "desktop/windows/amd64", false, ".exe"},
      {"desktop", "windows", "amd64", 0, "desktop/windows/amd64", false, ".exe"},
      {"desktop/linux/armv7", "linux", "arm", 7, "desktop/linux/armv7", false, ""},
      {"desktop/armv7/linux", "linux", "arm", 7, "desktop/linux/armv7", false, ""},
      {"desktop/linux/armv6", "linux", "arm", 6, "desktop/linux/armv6", false, ""},
      {"desktop/linux/armv8", "linux", "arm64", 0, "desktop/linux/arm64", false, ""},
      {"desktop/linux/arm", "linux", "arm", 7, "desktop/linux/armv7", false, ""},
      {"desktop/linux/amd64", "linux", "amd64", 0, "desktop/linux/amd64", false, ""},
      {"web/js/wasm", "js", "wasm", 0, "web/js/wasm", true, ".mjs"},
      {"web/js", "js", "amd64", 0, "web/js/amd64", true, ".mjs"},
      {"desktop/wasi/wasm", "wasi", "wasm", 0, "web/wasi/wasm", true, ".wasm"},
      {"desktop/wasi", "wasi", "amd64", 0, "desktop/wasi/amd64", false, ""},
  };
  for (const Case& c : cases) {
    auto p = ParseNativePlatform(c.id);
    ASSERT_TRUE(p) << c.id << ": " << p.error().Message();
    EXPECT_EQ(p->GetOS(), c.os) << c.id;
    EXPECT_EQ(p->GetArch(), c.arch) << c.id;
    EXPECT_EQ(p->GetArmVersion(), c.arm) << c.id;
    EXPECT_EQ(p->GetPlatformID(), c.rendered) << c.id;
    EXPECT_EQ(p->GetInputPlatformID(), c.id) << c.id;
    EXPECT_EQ(p->IsWebPlatform(), c.web) << c.id;
    EXPECT_EQ(IsWebPlatform(&*p), c.web) << c.id;
    EXPECT_EQ(p->GetBasePlatformID(), c.web ? "web" : "desktop") << c.id;
    EXPECT_EQ(p->GetExecutableExt(), c.ext) << c.id;
  }
  NativePlatform empty;
  EXPECT_EQ(empty.GetPlatformID(), "desktop/windows/amd64");
  EXPECT_EQ(empty.GetInputPlatformID(), "desktop/windows/amd64");
}

TEST(Platform, ParseErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"desktop/linux/armv9", "unsupported arm version: 9"},
      {"desktop/linux/armv4", "unsupported arm version: 4"},
      {"desktop/linux/armv7/armv6", "conflicting values: 7 and 6"},
      {"desktop/linux/amd64/armv7", "conflicting values: amd64 and arm"},
      {"desktop/amd64/windows", "unexpected platform id component: amd64"},
      {"desktop/windows/riscv64", "unexpected platform id component: riscv64"},
      {"desktop/linux/arm/6", "unexpected platform id component: 6"},
      {"desktop//linux", "unexpected platform id component: "},
      {"desktop/linux/", "unexpected platform id component: "},
      {"linux/amd64", "unknown platform id: linux/amd64"},
      {"", "unknown platform id: "},
      {"js/x", "unrecognized portion of js platform id: x"},
      {"cloudflare-workers/a/b", "unrecognized portion of cloudflare-workers platform id: a/b"},
  };
  for (const auto& [id, want] : cases) {
    auto p = ParsePlatform(id);
    ASSERT_FALSE(p) << id;
    EXPECT_EQ(p.error().Message(), want) << id;
  }
  // The messages that only name the values: check that both values appear.
  const std::tuple<std::string, std::string, std::string> named[] = {
      {"desktop/linux/windows", "linux", "windows"},
      {"desktop/linux/amd64/386", "amd64", "386"},
      {"desktop/linux/arm/9", "9", "arm"},
      {"desktop/linux/armvx", "invalid arm version: x: ", ""},
  };
  for (const auto& [id, a, b] : named) {
    auto p = ParsePlatform(id);
    ASSERT_FALSE(p) << id;
    std::string text = p.error().Message();
    EXPECT_NE(text.find(a), std::string::npos) << id << ": " << text;
    EXPECT_NE(text.find(b), std::string::npos) << id << ": " << text;
  }
  EXPECT_EQ(ParsePlatform("desktop/linux/arm/9").error().Message().find("invalid arm version"), 0u);
  EXPECT_EQ(ParseNativePlatform("js").error().Message(), "not a native platform id: js");
  EXPECT_EQ(ParseJsPlatform("web/js").error().Message(), "not a js platform id: web/js");
  EXPECT_EQ(ParseCloudflarePlatform("js").error().Message(),
            "not a cloudflare-workers platform id: js");
}

TEST(Platform, ScriptPlatforms) {
  auto js = ParsePlatform("js");
  ASSERT_TRUE(js);
  EXPECT_NE(dynamic_cast<JsPlatform*>(js->get()), nullptr);
  EXPECT_EQ((*js)->GetPlatformID(), "js");
  EXPECT_EQ((*js)->GetExecutableExt(), ".mjs");
  EXPECT_TRUE(IsWebPlatform(js->get()));

  auto cf = ParsePlatform("cloudflare-workers");
  ASSERT_TRUE(cf);
  EXPECT_EQ((*cf)->GetBasePlatformID(), "cloudflare-workers");
  EXPECT_EQ((*cf)->GetInputPlatformID(), "cloudflare-workers");
  EXPECT_FALSE(IsWebPlatform(cf->get()));
  EXPECT_FALSE(IsWebPlatform(nullptr));
  EXPECT_EQ(JsPlatform{}.GetInputPlatformID(), "js");
}

}  // namespace
}  // namespace kiln::platform
