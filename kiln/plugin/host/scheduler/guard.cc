#include "kiln/plugin/host/scheduler/guard.h"

#include "kiln/manifest/world/store.h"
#include "kiln/plugin/activation.h"

namespace kiln::plugin::host::scheduler {

namespace {

bool GuardArgsPtrEqual(const ArgsPtr& a, const ArgsPtr& b) {
  return ExecutePluginArgsEqual(a.get(), b.get());
}

std::vector<util::routine::Option> GuardRetry(const util::backoff::Backoff& b) {
  auto bo = std::shared_ptr<util::backoff::BackOff>(util::backoff::Construct(&b));
  return {util::routine::WithBackoff(std::move(bo))};
}

}  // namespace

bool ExecutePluginArgsEqual(const ExecutePluginArgs* a, const ExecutePluginArgs* b) {
  if (!a || !b) return !a && !b;
  if (a->serve_assets != b->serve_assets || a->installation != b->installation ||
      a->fallbacks.size() != b->fallbacks.size()) {
    return false;
  }
  for (size_t i = 0; i < a->fallbacks.size(); ++i) {
    if (!ExecutePluginArgsEqual(&a->fallbacks[i], &b->fallbacks[i])) return false;
  }
  if (a->snapshot.has_value() != b->snapshot.has_value()) return false;
  if (a->snapshot && !kiln::manifest::world::ManifestObjectRefsSameExecutable(
                         a->snapshot->manifest_ref.get(), b->snapshot->manifest_ref.get())) {
    return false;
  }
  return a->host == b->host;
}

ExecuteStateSwitch::ExecuteStateSwitch(bool guarded, ExecuteFn execute,
                                       const util::backoff::Backoff& exec_backoff,
                                       const util::backoff::Backoff& fetch_backoff,
                                       SelectedFn selected, PrepareFn prepare)
    : ExecuteStateSwitch(guarded, std::move(execute),
                         std::shared_ptr<util::backoff::BackOff>(
                             util::backoff::Construct(&exec_backoff)),
                         fetch_backoff, std::move(selected), std::move(prepare)) {}

ExecuteStateSwitch::ExecuteStateSwitch(bool guarded, ExecuteFn execute,
                                       std::shared_ptr<util::backoff::BackOff> exec_backoff,
                                       const util::backoff::Backoff& fetch_backoff,
                                       SelectedFn selected, PrepareFn prepare)
    : guarded_(guarded),
      selected_(selected ? std::move(selected) : SelectedFn([] {
        return std::shared_ptr<const InstalledManifests>();
      })),
      prepare_(prepare ? std::move(prepare) : PrepareFn(PrepareUpdate)),
      execute_(GuardArgsPtrEqual, {util::routine::WithBackoff(std::move(exec_backoff))}),
      update_(GuardArgsPtrEqual, GuardRetry(fetch_backoff)) {
  execute_fn_ = std::move(execute);
}

void ExecuteStateSwitch::InstallRoutines() {
  std::lock_guard l(runs_mu_);
  if (installed_) return;
  installed_ = true;
  execute_.SetStateRoutine(execute_fn_);
  update_.SetStateRoutine(
      [this](const Context& ctx, const ArgsPtr& a) { return ExecGuardedPluginUpdate(ctx, a); });
}

ExecuteStateSwitch::~ExecuteStateSwitch() { StopAndWait(); }

void ExecuteStateSwitch::StopAndWait() {
  std::lock_guard l(runs_mu_);
  StopStateRoutineAndWait(execute_);
  StopStateRoutineAndWait(update_);
  installed_ = false;
}

void ExecuteStateSwitch::SetContext(std::optional<Context> ctx) {
  if (ctx) InstallRoutines();
  execute_.SetContext(ctx, true);
  update_.SetContext(ctx, true);
}

bool ExecuteStateSwitch::SetExecutePluginState(ArgsPtr args) {
  std::lock_guard l(mu_);
  return SetExecutePluginStateLocked(std::move(args));
}

bool ExecuteStateSwitch::SetExecutePluginStateLocked(ArgsPtr a) {
  auto selected = selected_();
  if (selected && (!a || a->installation != selected)) return false;
  ArgsPtr c = execute_.GetState();
  if (!selected && c && a && c->snapshot && a->snapshot && c->snapshot->manifest &&
      a->snapshot->manifest && c->snapshot->manifest->meta && a->snapshot->manifest->meta) {
    const auto& cm = *c->snapshot->manifest->meta;
    const auto& am = *a->snapshot->manifest->meta;
    if (cm.manifest_id == am.manifest_id && cm.build_type == am.build_type &&
        cm.platform_id == am.platform_id && am.rev < cm.rev) {
      return false;
    }
  }
  if (c && a && !ExecutePluginArgsEqual(c.get(), a.get()) && guarded_) {
    return update_.SetState(std::move(a)).changed;
  }
  update_.SetState(nullptr);
  return execute_.SetState(std::move(a)).changed;
}

Error ExecuteStateSwitch::ExecGuardedPluginUpdate(const Context& ctx, const ArgsPtr& a) {
  if (!a) return nullptr;
  auto running = running_.WaitValue(ctx);
  if (!running) return running.error();
  if (Error err = prepare_(ctx, **running)) return err;
  std::lock_guard l(mu_);
  if (Error err = ctx.Err()) return err;
  auto selected = selected_();
  if (!selected || selected == a->installation) {
    execute_.SetState(a);
    return nullptr;
  }
  return base::context::Canceled();
}

}  // namespace kiln::plugin::host::scheduler
