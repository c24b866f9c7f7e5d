#include "core/serverperf/serverperf.h"

namespace core::serverperf {

const RE2& SlowFramePattern() {
  static const RE2 re(
      R"(^\[[^\]]+\] skipped \d+ frames to repay slow ones; the slowest took (\d+(?:\.\d+)?) ms: .*?(?:the slowest (\w+) at (\d+(?:\.\d+)?) ms)?(?:; hottest .*)?$)");
  return re;
}

const RE2& FrameWorkPattern() {
  static const RE2 re(R"(^\[[^\]]+\] frame work: )");
  return re;
}

}  // namespace core::serverperf
