#include "util/gotargets/gotargets.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace util::gotargets {
namespace {

constexpr std::pair<std::string_view, std::string_view> kTargets[] = {
    {"aix", "ppc64"},       {"android", "386"},   {"android", "amd64"},  {"android", "arm"},
    {"android", "arm64"},   {"darwin", "amd64"},  {"darwin", "arm64"},   {"dragonfly", "amd64"},
    {"freebsd", "386"},     {"freebsd", "amd64"}, {"freebsd", "arm"},    {"freebsd", "arm64"},
    {"freebsd", "riscv64"}, {"illumos", "amd64"}, {"ios", "amd64"},      {"ios", "arm64"},
    {"js", "wasm"},         {"linux", "386"},     {"linux", "amd64"},    {"linux", "arm"},
    {"linux", "arm64"},     {"linux", "loong64"}, {"linux", "mips"},     {"linux", "mips64"},
    {"linux", "mips64le"},  {"linux", "mipsle"},  {"linux", "ppc64"},    {"linux", "ppc64le"},
    {"linux", "riscv64"},   {"linux", "s390x"},   {"netbsd", "386"},     {"netbsd", "amd64"},
    {"netbsd", "arm"},      {"netbsd", "arm64"},  {"openbsd", "386"},    {"openbsd", "amd64"},
    {"openbsd", "arm"},     {"openbsd", "arm64"}, {"openbsd", "mips64"}, {"plan9", "386"},
    {"plan9", "amd64"},     {"plan9", "arm"},     {"solaris", "amd64"},  {"windows", "386"},
    {"windows", "amd64"},   {"windows", "arm"},   {"windows", "arm64"},
};

}  // namespace

std::unordered_map<std::string, std::vector<std::string>> GetOsArchValues() {
  std::unordered_map<std::string, std::vector<std::string>> out;
  for (const auto& [os, arch] : kTargets) out[std::string(os)].emplace_back(arch);
  for (auto& [os, archs] : out) std::sort(archs.begin(), archs.end());
  return out;
}

}  // namespace util::gotargets
