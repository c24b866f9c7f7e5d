#include <cstdio>
#include <cstdlib>

#include "util/csync/internal/handover.h"

namespace util::csync::internal {

void Crash(std::string_view msg) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace util::csync::internal
