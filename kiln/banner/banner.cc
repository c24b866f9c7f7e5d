#include "kiln/banner/banner.h"

#include <mutex>

namespace kiln::banner {
namespace {

std::mutex& BannerVersionMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::string& BannerVersion() {
  static auto* v = new std::string();
  return *v;
}

constexpr const char* kBannerArt[] = {
    R"(   ___   ____ _____ ____      _ __     _____ _   _ _____)",
    R"(  / _ \ / ___|_   _|  _ \    / \\ \   / /_ _| \ | | ____|)",
    R"( | | | |\___ \ | | | |_) |  / _ \\ \ / / | ||  \| |  _|)",
    R"( | |_| | ___) || | |  _ <  / ___ \\ V /  | || |\  | |___)",
    R"(  \___/ |____/ |_| |_| \_\/_/   \_\\_/  |___|_| \_|_____|)",
    R"()",
    R"(   a companion that keeps its state in blocks)",
    R"()",
    R"(   ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~)",
    R"()",
    R"(   Welcome, user. )",
};

}  // namespace

void SetMainVersion(std::string version) {
  std::lock_guard lock(BannerVersionMu());
  BannerVersion() = std::move(version);
}

BuildInfo GetBuildInfo() {
  BuildInfo info;
  {
    std::lock_guard lock(BannerVersionMu());
    info.main_version = BannerVersion();
  }
#if defined(__clang__)
  info.toolchain = "clang " __clang_version__;
#elif defined(__GNUC__)
  info.toolchain = "gcc " __VERSION__;
#else
  info.toolchain = "c++";
#endif
#if defined(_WIN32)
  info.os = "windows";
#elif defined(__APPLE__)
  info.os = "darwin";
#else
  info.os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  info.arch = "amd64";
#elif defined(__aarch64__)
  info.arch = "arm64";
#else
  info.arch = "unknown";
#endif
  return info;
}

std::string FormatBanner(const BuildInfo& info) {
  std::string build = info.toolchain + " on " + info.os + "/" + info.arch;
  if (!info.main_version.empty() && info.main_version != "(devel)") {
    build += " kiln " + info.main_version;
  }
  std::string out = "\n";
  for (size_t i = 0; i < std::size(kBannerArt); ++i) {
    out += kBannerArt[i];
    if (i + 1 < std::size(kBannerArt)) out += '\n';
  }
  return out + build;
}

}  // namespace kiln::banner
