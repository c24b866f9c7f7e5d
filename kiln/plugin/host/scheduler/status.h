// Per-plugin status and manifest recovery records, published together as one snapshot; waiting
// for plugins to run; the start-up wait budget's mark on a load state.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "kiln/manifest/world/eligibility.h"
#include "kiln/plugin/plugin.h"
#include "util/ccontainer/ccontainer.h"

namespace kiln::plugin::host::scheduler {

using StatusSnapshotPtr = std::shared_ptr<const PluginStatusSnapshot>;
using StatusContainer = ::util::ccontainer::CContainer<StatusSnapshotPtr>;

// Stages recorded in last_error_message.
inline constexpr std::string_view kStageFetch = "fetch plugin manifest";
inline constexpr std::string_view kStageStoreFetched = "store fetched plugin manifest";
inline constexpr std::string_view kStageStartupRefs = "startup manifest refs";
inline constexpr std::string_view kStageDownload = "download plugin manifest";
inline constexpr std::string_view kStagePrepare = "prepare plugin";

class StatusTable {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  explicit StatusTable(Now now = nullptr);

  std::shared_ptr<::util::ccontainer::Watchable<StatusSnapshotPtr>> GetPluginStatusCtr() const {
    return ctr_;
  }
  // The one writer. State 0 with neither flag removes the records; state 0 otherwise keeps the
  // current state.
  void UpdatePluginStatus(std::string_view plugin_id, std::string_view instance_key,
                          PluginState state, std::string message,
                          std::optional<std::chrono::system_clock::time_point> at, bool set_error,
                          bool clear_error);
  void SetPluginStatus(std::string_view plugin_id, std::string_view instance_key,
                       PluginState state);
  // Nothing for no error or a cancellation.
  void RecordPluginStatusError(std::string_view plugin_id, std::string_view instance_key,
                               std::string_view stage, const Error& err);
  void ClearPluginStatusErrorStage(std::string_view plugin_id, std::string_view instance_key,
                                   std::string_view stage);
  void RecordPluginManifestRecoveryStatus(
      std::string_view plugin_id, std::string_view instance_key,
      const std::optional<manifest::ManifestSnapshot>& execute,
      const std::optional<manifest::ManifestSnapshot>& download,
      const manifest::world::EligibilityList& candidates);

  bool IsPluginRunning(std::string_view plugin_id) const;
  // Until every listed plugin (empty instance key) runs; "plugin %s failed: %s" for one that
  // failed first.
  Error WaitPluginsRunning(const Context& ctx, const std::vector<std::string>& plugin_ids) const;

 private:
  void PublishLocked(std::unique_lock<std::mutex>& l);

  Now now_;
  mutable std::mutex mu_;
  std::map<std::string, PluginStatus> status_;
  std::map<std::string, PluginManifestRecoveryStatus> recovery_;
  std::shared_ptr<StatusContainer> ctr_;
};

std::string StatusKey(std::string_view plugin_id, std::string_view instance_key);

// (done, error) for a snapshot against a set of plugin ids.
std::pair<bool, Error> PluginsRunningOrError(const StatusSnapshotPtr& snap,
                                             const std::vector<std::string>& ids);

// Sets the exhausted flag on a load state whose registration is not complete; logs when it did.
void MarkStartupWaitBudgetExhausted(::util::ccontainer::CContainer<PluginLoadState>& state,
                                    std::chrono::nanoseconds budget, const base::log::Logger& le);

}  // namespace kiln::plugin::host::scheduler
