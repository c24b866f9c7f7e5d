// Upkeep of the data folders: the store reset at a new store version, tidying entries past their
// share, the report of unowned entries, the paced background sweep of staged copies, and the
// removal of everything at uninstall.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "core/footprint/footprint.h"

namespace core::footprint {

inline constexpr int kStoreVersion = 1;

// True while Deadlock or a game server runs.
using BusyFunc = std::function<bool()>;

// "a game or a game server started".
const base::errors::Error& ErrBusy();

enum ResetResult { kCurrent = 0, kKept = 1, kBusy = 2, kFailed = 3, kCleaned = 4 };

ResetResult Reset(const base::log::Logger& log, const Layout& layout, const BusyFunc& busy);
void Tidy(const base::log::Logger& log, const Layout& layout, const BusyFunc& busy);
std::vector<std::string> Unlisted(const std::string& local_root);
base::errors::Error Sweep(const base::context::Context& ctx, const base::log::Logger& log,
                          const Layout& layout, const BusyFunc& busy);
base::errors::Error Clear(const base::log::Logger& log, const Layout& layout);
bool KeepState();

// Sweep with its clock given, so that the pacing can be driven without waiting.
using NowFunc = std::function<std::chrono::steady_clock::time_point()>;
base::errors::Error SweepWithClock(const base::context::Context& ctx, const base::log::Logger& log,
                                   const Layout& layout, const BusyFunc& busy, const NowFunc& now);

}  // namespace core::footprint
