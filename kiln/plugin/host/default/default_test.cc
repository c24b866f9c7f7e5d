#include "kiln/plugin/host/default/default.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "bus/core/core.h"
#include "kiln/plugin/host/process/host.h"

namespace kiln::plugin::host::defaults {
namespace {

namespace fs = std::filesystem;
using base::context::Background;

struct Folders {
  fs::path base;
  Folders() {
    std::string tmpl = (fs::temp_directory_path() / "ost-default-hosts-XXXXXX").string();
    base = ::mkdtemp(tmpl.data());
    fs::create_directories(base / "p/s");
    fs::create_directories(base / "p/d");
  }
  ~Folders() { fs::remove_all(base); }
};

bool RootFound(bus::bus::Bus& b) {
  auto found = root::ExLookupRootByPlatform(Background(), b, true, "desktop/windows/amd64", nullptr);
  if (!found) return false;
  found->reference->Release();
  return true;
}

TEST(DefaultHosts, StartsBothHostsAndReleasesThem) {
  Folders dirs;
  auto cb = *bus::core::NewCoreBus(Background(), std::nullopt);
  auto started = StartPluginHost(Background(), cb.bus, (dirs.base / "p/s").string(),
                                 (dirs.base / "p/d").string());
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_TRUE(started->hosts.ProcessHost);
  ASSERT_TRUE(started->hosts.QuickjsHost);
  EXPECT_EQ(started->hosts.QuickjsHost->GetPluginHost()->GetPlatformId(), "js");
  auto js = root::ExLookupRootByPlatform(Background(), *cb.bus, true, "js", nullptr);
  ASSERT_TRUE(js);
  EXPECT_TRUE(js->root);
  if (js->reference) js->reference->Release();
  auto host = std::dynamic_pointer_cast<process::ProcessHost>(
      started->hosts.ProcessHost->GetPluginHost());
  ASSERT_TRUE(host);
  EXPECT_EQ(host->GetPlatformId(), "desktop/windows/amd64");
  EXPECT_EQ(started->hosts.ProcessHost->GetControllerInfo().id, "kiln/plugin/host/process");
  EXPECT_TRUE(RootFound(*cb.bus));
  // Releasing twice releases once; the bus then closes without the host.
  started->release();
  started->release();
  EXPECT_FALSE(cb.bus->Close());
}

TEST(DefaultHosts, RelativeOrMissingFoldersStartNothing) {
  Folders dirs;
  auto cb = *bus::core::NewCoreBus(Background(), std::nullopt);
  auto rel = StartPluginHost(Background(), cb.bus, "p/s", (dirs.base / "p/d").string());
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "state dir: must be absolute path");
  auto missing = StartPluginHost(Background(), cb.bus, (dirs.base / "nope").string(),
                                 (dirs.base / "p/d").string());
  ASSERT_FALSE(missing);
  ASSERT_EQ(FactoryCtors().size(), 2u);
  EXPECT_EQ(FactoryCtors()[0](cb.bus)->GetConfigID(), "kiln/plugin/host/process");
  EXPECT_EQ(FactoryCtors()[1](cb.bus)->GetConfigID(), "kiln/plugin/host/brisel-quickjs");
  for (const auto& c : cb.bus->GetControllers()) {
    EXPECT_NE(c->GetControllerInfo().id, "kiln/plugin/host/process");
  }
  EXPECT_FALSE(cb.bus->Close());
}

}  // namespace
}  // namespace kiln::plugin::host::defaults
