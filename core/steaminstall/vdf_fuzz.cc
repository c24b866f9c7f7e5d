// Feeds arbitrary bytes to the Steam metadata reader: it must fail cleanly or give a value tree
// no deeper than its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/steaminstall/vdf.h"

namespace {

int Depth(const core::steaminstall::vdfValue& v) {
  if (!v.children) return 0;
  int d = 0;
  for (const auto& [k, child] : *v.children) d = std::max(d, 1 + Depth(child));
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = core::steaminstall::ParseVdf(std::string_view(reinterpret_cast<const char*>(data), size));
  if (v && Depth(*v) > core::steaminstall::kMaxVdfDepth + 1) std::abort();
  return 0;
}
