// A game server's frame-time reports (prepared, not used in this build).
#pragma once

#include <re2/re2.h>

namespace core::serverperf {

// The slow-frame report: the slowest frame's milliseconds, then optionally the slowest part's
// name and milliseconds.
const RE2& SlowFramePattern();
const RE2& FrameWorkPattern();

}  // namespace core::serverperf
