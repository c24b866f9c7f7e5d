#include "kiln/plugin/activation.h"

#include "kiln/plugin/remote_errors.h"

namespace kiln::plugin {

const Error ErrExitedBeforeStartup = base::errors::New("plugin exited before completing startup");

Result<StartMode> CheckActivation(const Context& ctx, const RunningPlugin& current) {
  auto got = NewVRPCActivationClient(current.GetRpcClient())->Check(ctx, CheckActivationRequest());
  if (got) return StartMode::kHandover;
  if (IsRemoteMethodMissing(got.error(), kActivationServiceID, "Check")) {
    return StartMode::kReplace;
  }
  return base::errors::Fail(got.error());
}

Error ActivatePlugin(const Context& ctx, const RunningPlugin& next) {
  auto got = NewVRPCActivationClient(next.GetRpcClient())->Activate(ctx, ActivatePluginRequest());
  return got ? Error() : got.error();
}

Error PrepareUpdate(const Context& ctx, const RunningPlugin& current) {
  auto got = NewVRPCUpdateGuardClient(current.GetRpcClient())->Prepare(ctx, PrepareUpdateRequest());
  return got ? Error() : got.error();
}

}  // namespace kiln::plugin
