#include "kiln/plugin/host/scheduler/status.h"

#include <algorithm>
#include <set>

#include "base/log/duration.h"
#include "db/bucket/objectref.h"

namespace kiln::plugin::host::scheduler {

namespace errors = base::errors;
namespace mw = kiln::manifest::world;

namespace {

proto::wkt::Timestamp StatusTimestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  proto::wkt::Timestamp ts;
  ts.seconds = ns / 1000000000;
  ts.nanos = static_cast<int32_t>(ns % 1000000000);
  if (ts.nanos < 0) ts.nanos += 1000000000, ts.seconds -= 1;
  return ts;
}

std::string StatusSnapshotRef(const std::optional<manifest::ManifestSnapshot>& s) {
  if (!s || !s->manifest_ref) return {};
  return db::bucket::MarshalB58(s->manifest_ref.get());
}

}  // namespace

std::string StatusKey(std::string_view plugin_id, std::string_view instance_key) {
  std::string k(plugin_id);
  if (!instance_key.empty()) k += "/" + std::string(instance_key);
  return k;
}

StatusTable::StatusTable(Now now)
    : now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })),
      ctr_(std::make_shared<StatusContainer>(
          std::make_shared<const PluginStatusSnapshot>(),
          [](const StatusSnapshotPtr& a, const StatusSnapshotPtr& b) {
            return util::ccontainer::EqualVT(a, b);
          })) {}

void StatusTable::PublishLocked(std::unique_lock<std::mutex>& l) {
  auto snap = std::make_shared<PluginStatusSnapshot>();
  for (const auto& [k, v] : status_) snap->plugins.emplace_back(v);
  for (const auto& [k, v] : recovery_) snap->manifest_recovery.emplace_back(v);
  auto by_id = [](const auto& a, const auto& b) {
    if (a->plugin_id != b->plugin_id) return a->plugin_id < b->plugin_id;
    return a->instance_key < b->instance_key;
  };
  std::sort(snap->plugins.begin(), snap->plugins.end(), by_id);
  std::sort(snap->manifest_recovery.begin(), snap->manifest_recovery.end(), by_id);
  l.unlock();
  ctr_->SetValue(std::move(snap));
}

void StatusTable::UpdatePluginStatus(std::string_view plugin_id, std::string_view instance_key,
                                     PluginState state, std::string message,
                                     std::optional<std::chrono::system_clock::time_point> at,
                                     bool set_error, bool clear_error) {
  std::unique_lock l(mu_);
  const std::string key = StatusKey(plugin_id, instance_key);
  auto cur = status_.find(key);
  const PluginStatus* p = cur == status_.end() ? nullptr : &cur->second;
  if (state == PluginState_UNKNOWN && !set_error && !clear_error) {
    status_.erase(key);
    recovery_.erase(key);
    return PublishLocked(l);
  }
  if (state == PluginState_UNKNOWN) {
    if (clear_error && !p) return PublishLocked(l);
    state = p ? p->state : PluginState_REQUESTED;
  }
  PluginStatus next;
  next.plugin_id = std::string(plugin_id);
  next.instance_key = std::string(instance_key);
  next.state = state;
  next.running = state == PluginState_RUNNING;
  if (set_error) {
    next.last_error_message = std::move(message);
    if (at) next.last_error_at = StatusTimestamp(*at);
  } else if (!clear_error && p) {
    next.last_error_message = p->last_error_message;
    next.last_error_at = p->last_error_at;
  }
  status_[key] = std::move(next);
  PublishLocked(l);
}

void StatusTable::SetPluginStatus(std::string_view plugin_id, std::string_view instance_key,
                                  PluginState state) {
  UpdatePluginStatus(plugin_id, instance_key, state, {}, std::nullopt, false, false);
}

void StatusTable::RecordPluginStatusError(std::string_view plugin_id,
                                          std::string_view instance_key, std::string_view stage,
                                          const Error& err) {
  if (!err || errors::Is(err, base::context::Canceled())) return;
  std::string msg = stage.empty() ? err.Message() : std::string(stage) + ": " + err.Message();
  UpdatePluginStatus(plugin_id, instance_key, PluginState_UNKNOWN, std::move(msg), now_(), true,
                     false);
}

void StatusTable::ClearPluginStatusErrorStage(std::string_view plugin_id,
                                              std::string_view instance_key,
                                              std::string_view stage) {
  {
    std::lock_guard l(mu_);
    auto it = status_.find(StatusKey(plugin_id, instance_key));
    if (it == status_.end()) return;
    if (!stage.empty() && !it->second.last_error_message.starts_with(std::string(stage) + ": ")) {
      return;
    }
  }
  UpdatePluginStatus(plugin_id, instance_key, PluginState_UNKNOWN, {}, std::nullopt, false, true);
}

void StatusTable::RecordPluginManifestRecoveryStatus(
    std::string_view plugin_id, std::string_view instance_key,
    const std::optional<manifest::ManifestSnapshot>& execute,
    const std::optional<manifest::ManifestSnapshot>& download,
    const mw::EligibilityList& candidates) {
  mw::EligibilityList skipped, ignored, quarantined;
  for (const auto& c : candidates) {
    if (c.Skipped()) skipped.push_back(c);
    if (c.eligibility == mw::kIgnored) ignored.push_back(c);
    if (c.eligibility == mw::kQuarantined) quarantined.push_back(c);
  }
  PluginManifestRecoveryStatus rec;
  rec.plugin_id = std::string(plugin_id);
  rec.instance_key = std::string(instance_key);
  rec.execute_manifest_ref = StatusSnapshotRef(execute);
  rec.download_manifest_ref = StatusSnapshotRef(download);
  rec.skipped_candidate_count = static_cast<uint32_t>(skipped.size());
  rec.skipped_candidate_summary = mw::SummarizeStartupManifestEligibility(skipped, 3);
  rec.ignored_candidate_count = static_cast<uint32_t>(ignored.size());
  rec.ignored_candidate_summary = mw::SummarizeStartupManifestEligibility(ignored, 3);
  rec.quarantined_candidate_count = static_cast<uint32_t>(quarantined.size());
  rec.quarantined_candidate_summary = mw::SummarizeStartupManifestEligibility(quarantined, 3);
  std::unique_lock l(mu_);
  recovery_[StatusKey(plugin_id, instance_key)] = std::move(rec);
  PublishLocked(l);
}

bool StatusTable::IsPluginRunning(std::string_view plugin_id) const {
  auto snap = ctr_->GetValue();
  if (!snap) return false;
  for (const auto& p : snap->plugins) {
    if (p->plugin_id == plugin_id && p->running) return true;
  }
  return false;
}

std::pair<bool, Error> PluginsRunningOrError(const StatusSnapshotPtr& snap,
                                             const std::vector<std::string>& ids) {
  if (!snap) return {false, nullptr};
  std::set<std::string> running;
  for (const auto& p : snap->plugins) {
    if (!p->instance_key.empty()) continue;
    if (std::find(ids.begin(), ids.end(), p->plugin_id) == ids.end()) continue;
    if (!p->running && !p->last_error_message.empty()) {
      return {false, errors::Errorf("plugin {} failed: {}", p->plugin_id, p->last_error_message)};
    }
    if (p->running) running.insert(p->plugin_id);
  }
  for (const auto& id : ids) {
    if (!running.contains(id)) return {false, nullptr};
  }
  return {true, nullptr};
}

Error StatusTable::WaitPluginsRunning(const Context& ctx,
                                      const std::vector<std::string>& plugin_ids) const {
  if (plugin_ids.empty()) return nullptr;
  if (!ctr_) return errors::New("plugin status controller is not initialized");
  std::set<std::string> set;
  for (const auto& id : plugin_ids) {
    if (!id.empty()) set.insert(id);
  }
  if (set.empty()) return nullptr;
  std::vector<std::string> ids(set.begin(), set.end());
  auto got = ctr_->WaitValueWithValidator(
      ctx, [&](const StatusSnapshotPtr& snap) -> std::pair<bool, Error> {
        return PluginsRunningOrError(snap, ids);
      });
  return got ? Error() : got.error();
}

void MarkStartupWaitBudgetExhausted(util::ccontainer::CContainer<PluginLoadState>& state,
                                    std::chrono::nanoseconds budget, const base::log::Logger& le) {
  auto next = state.SwapValue([](const PluginLoadState& cur) {
    if (cur.GetInitialCapabilityRegistrationState() ==
        InitialCapabilityRegistrationState::kComplete) {
      return cur;
    }
    return cur.WithStartupBudgetExhausted();
  });
  if (next.GetStartupBudgetExhausted() &&
      next.GetInitialCapabilityRegistrationState() !=
          InitialCapabilityRegistrationState::kComplete) {
    le.WithField("startup_wait_budget", base::log::FormatDuration(budget))
        .Warn("plugin initial capability registration exceeded the startup wait budget");
  }
}

}  // namespace kiln::plugin::host::scheduler
