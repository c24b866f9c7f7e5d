#include "kiln/plugin/entrypoint/controller/coordinator.h"

#include <algorithm>

namespace kiln::plugin::entrypoint::controller {

const Error ErrNoReferenceSource =
    base::errors::New("startup plugin reference source is required");

bool IsTerminalLoadState(const PluginLoadState& st) {
  switch (st.GetInitialCapabilityRegistrationState()) {
    case InitialCapabilityRegistrationState::kComplete:
    case InitialCapabilityRegistrationState::kFailed:
      return true;
    default:
      return st.GetStartupBudgetExhausted();
  }
}

namespace {

std::vector<std::string> SortedUnique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

struct StartupGroupCoordinator::State {
  std::vector<std::string> plugin_ids;
  std::shared_ptr<StartupPluginReferenceSource> source;
  std::shared_ptr<util::ccontainer::CContainer<bool>> ready =
      std::make_shared<util::ccontainer::CContainer<bool>>(false);
  // Guards terminal; signalled when a plugin is newly marked.
  util::broadcast::Broadcast bcast;
  std::map<std::string, bool> terminal;

  void SetPluginTerminal(const std::string& plugin_id) {
    bool added = false, complete = false;
    bcast.HoldLock([&](util::broadcast::BroadcastFn wake, util::broadcast::WaitChFn) {
      if (terminal.contains(plugin_id)) return;
      terminal[plugin_id] = true;
      added = true;
      complete = std::all_of(plugin_ids.begin(), plugin_ids.end(),
                             [this](const std::string& id) { return terminal.contains(id); });
      wake();
    });
    if (added && complete) ready->SetValue(true);
  }

  // Follows one plugin's load state until it is terminal or ctx ends; never fails.
  Error WatchPlugin(const Context& ctx, const std::string& plugin_id) {
    auto [ref, release] = source->AddPluginReference(plugin_id, "");
    auto states = ref->GetPluginLoadStateCtr();
    PluginLoadState last;
    for (;;) {
      auto next = states->WaitValueChange(ctx, last);
      if (!next) break;
      if (IsTerminalLoadState(*next)) {
        SetPluginTerminal(plugin_id);
        break;
      }
      last = *next;
    }
    if (release) release();
    return nullptr;
  }
};

StartupGroupCoordinator::StartupGroupCoordinator(
    const std::vector<std::string>& plugin_ids,
    std::shared_ptr<StartupPluginReferenceSource> source)
    : st_(std::make_shared<State>()) {
  st_->plugin_ids = SortedUnique(plugin_ids);
  st_->source = std::move(source);
  watchers_ = util::keyed::NewKeyed<std::string, bool>(
      [st = st_](const std::string& id) -> std::pair<util::keyed::Routine, bool> {
        return {[st, id](const Context& ctx) { return st->WatchPlugin(ctx, id); }, false};
      });
}

StartupGroupCoordinator::~StartupGroupCoordinator() { watchers_->ClearContext(); }

bool StartupGroupCoordinator::IsReady() const { return st_->ready->GetValue(); }

std::shared_ptr<util::ccontainer::Watchable<bool>> StartupGroupCoordinator::GetReadyCtr() const {
  return st_->ready;
}

const std::vector<std::string>& StartupGroupCoordinator::PluginIDs() const {
  return st_->plugin_ids;
}

Error StartupGroupCoordinator::Start(const Context& ctx) {
  if (st_->plugin_ids.empty()) {
    st_->ready->SetValue(true);
    return nullptr;
  }
  if (!st_->source) return ErrNoReferenceSource;
  watchers_->SetContext(ctx, true);
  watchers_->SyncKeys(std::span<const std::string>(st_->plugin_ids), false);
  return nullptr;
}

Error StartupGroupCoordinator::WaitReady(const Context& ctx) const {
  auto got = st_->ready->WaitValue(ctx);
  return got ? Error() : got.error();
}

}  // namespace kiln::plugin::entrypoint::controller
