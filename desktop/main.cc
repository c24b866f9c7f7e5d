#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ostravine_assets.h"
#include "kiln/banner/banner.h"
#include "kiln/dist/entrypoint/entrypoint.h"

namespace {

std::string_view EmbeddedBytes(const unsigned char* data, size_t len) {
  return {reinterpret_cast<const char*>(data), len};
}

// Until the desktop shell exists, the distribution runs headless until it is interrupted.
base::errors::Error HeadlessRunner(const base::context::Context& ctx, const base::log::Logger& le,
                                   const kiln::dist::entrypoint::NativeRun& run) {
  le.Warn(
      "the desktop shell is not built yet: running the distribution headless (storage, the state "
      "volume, the worlds and the plugin hosts; no scheduler) until interrupted");
  return run(ctx, {}, {});
}

}  // namespace

int main(int argc, char** argv) {
  kiln::banner::SetMainVersion(kProgramVersion);
  auto assets = std::make_shared<kiln::dist::entrypoint::MemoryAssetFS>(
      std::map<std::string, std::string_view, std::less<>>{
          {"assets.tabvat", EmbeddedBytes(kAssetsTabvat, kAssetsTabvatLen)},
          {"config-set.bin", EmbeddedBytes(kConfigSetBin, kConfigSetBinLen)},
      });
  kiln::dist::entrypoint::Composition comp;
  std::vector<std::string> args(argv, argv + argc);
  return kiln::dist::entrypoint::MainWithRunner(
      kDistRecordText, kiln::util::logfile::LogLevel::kWarn, assets, comp, HeadlessRunner, args);
}
