// Names inside a mod's sandbox, and the sandbox's fixed reference instant.
#pragma once

#include <re2/re2.h>

#include <chrono>

namespace pinward::sandbox {

// 1 to 64 ASCII letters, digits, underscores, dots or hyphens.
const RE2& NamePattern();

// 1 January 2026, 00:00:00 UTC.
inline constexpr std::chrono::sys_seconds kEpoch{std::chrono::sys_days{
    std::chrono::year{2026} / std::chrono::January / 1}};

}  // namespace pinward::sandbox
