// The scheduler's configuration "kiln/plugin/host/scheduler": validation, the derived backoffs
// and start-up wait budget, and which plugins it serves on which platforms.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/config/config.h"
#include "kiln/plugin/host/scheduler/config.pb.h"
#include "net/peer/id.h"
#include "util/backoff/backoff.pb.h"

namespace kiln::plugin::host::scheduler {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr std::string_view kConfigID = "kiln/plugin/host/scheduler";
inline constexpr uint32_t kDefaultFetchMaxIntervalMs = 1200;
inline constexpr uint32_t kDefaultExecMaxIntervalMs = 300000;
inline constexpr std::chrono::seconds kDefaultStartupWaitBudget{60};
inline constexpr uint32_t kDefaultFetchConcurrency = 2;
inline constexpr uint32_t kDefaultFetchStoreConcurrency = 4;

class SchedulerConfig final : public bus::config::RecordConfig<SchedulerConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override;
};

// The first failure in field order, or none.
Error Validate(const Config& c);
// No id for an empty peer_id; else the decoded id or the decoder's error.
Result<std::optional<net::peer::ID>> ParsePeerID(const Config& c);
// Zero or empty gives 60 s; negative and unparsable texts fail.
Result<std::chrono::nanoseconds> BuildStartupWaitBudget(const Config& c);
::util::backoff::Backoff BuildFetchBackoff(const Config& c);
::util::backoff::Backoff BuildExecBackoff(const Config& c);
// A copy of conf; an unset kind becomes exponential with max_interval set to the default.
::util::backoff::Backoff BuildBackoff(const ::util::backoff::Backoff* conf, uint32_t default_max_ms);
uint32_t FetchConcurrency(const Config& c);
uint32_t FetchStoreConcurrency(const Config& c);

bool SchedulesPlugin(const Config& c, std::string_view plugin_id);
bool PluginPlatformAllowed(const Config& c, std::string_view plugin_id,
                           std::string_view platform_id);
std::vector<std::string> FilterPluginPlatformIDs(const Config& c, std::string_view plugin_id,
                                                 const std::vector<std::string>& platform_ids);

}  // namespace kiln::plugin::host::scheduler
