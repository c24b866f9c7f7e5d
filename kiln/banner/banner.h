// The banner the program prints at start.
#pragma once

#include <string>

namespace kiln::banner {

struct BuildInfo {
  // The program's version; empty when the build carries none.
  std::string main_version;
  std::string toolchain;
  std::string os;
  std::string arch;
};

// This build's identification. The program's version is what SetMainVersion was given.
BuildInfo GetBuildInfo();
void SetMainVersion(std::string version);

// A line feed, then eleven lines of block letters; the last ends with "Welcome, user. " and the
// build line: toolchain, " on ", os "/" arch, and " kiln " with the version unless that is empty
// or "(devel)".
std::string FormatBanner(const BuildInfo& info);
inline std::string FormatBanner() { return FormatBanner(GetBuildInfo()); }

}  // namespace kiln::banner
