// The host's side of "kiln.plugin.Activation" and "kiln.plugin.UpdateGuard": asking a running
// execution whether it hands over to a successor, activating the successor, and asking a guarded
// plugin to prepare for an update.
#pragma once

#include "kiln/plugin/plugin.h"

namespace kiln::plugin {

inline constexpr std::string_view kActivationServiceID = VRPCActivationServiceID;
inline constexpr std::string_view kUpdateGuardServiceID = VRPCUpdateGuardServiceID;

enum class StartMode {
  // The current execution is released before the new one starts.
  kReplace,
  // The new execution starts beside the current one and takes over after Activate.
  kHandover,
};

// Check on the running execution: success gives hand-over; a plugin that does not serve the
// method gives replace; any other error is the attempt's error.
Result<StartMode> CheckActivation(const Context& ctx, const RunningPlugin& current);
// Activate on the new execution; every error, "unimplemented" included, fails the hand-over.
Error ActivatePlugin(const Context& ctx, const RunningPlugin& next);
// Prepare on the guarded plugin's execution; every error keeps the current execution.
Error PrepareUpdate(const Context& ctx, const RunningPlugin& current);

// "plugin exited before completing startup": a successor whose registration failed without an
// error of its own.
extern const Error ErrExitedBeforeStartup;

}  // namespace kiln::plugin
