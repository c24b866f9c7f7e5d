// Replacing and removing the program through relays: copies of the executable that run as a
// process of their own, wait until the desktop process has exited, and then do the file work.
// The environment passed to the relay decides its role.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace desktop::selfupdate {

inline constexpr const char* kRelayTarget = "OSTRAVINE_UPDATE_RELAY_TARGET";
inline constexpr const char* kRelayParentPid = "OSTRAVINE_UPDATE_RELAY_PARENT_PID";
inline constexpr const char* kRelayCleanup = "OSTRAVINE_UPDATE_RELAY_CLEANUP";
inline constexpr const char* kRelayParentFd = "OSTRAVINE_UPDATE_RELAY_PARENT_FD";
inline constexpr const char* kRemoveTargets = "OSTRAVINE_REMOVE_TARGETS";
inline constexpr const char* kRelayPid = "OSTRAVINE_RELAY_PID";
inline constexpr const char* kRelayPath = "OSTRAVINE_RELAY_PATH";

// Set when this start is the updated program's first (a background start).
bool UpdateRelayMark();
// Set once a removal relay was started.
bool RemovalStarted();

base::errors::Error Apply(const std::string& staged, const std::vector<std::string>& args);
base::errors::Error Restart(const std::string& installed, const std::vector<std::string>& args);
base::errors::Error Install(const std::string& install_path);
base::errors::Error StartRemoval(const std::vector<std::string>& targets);
// When this process is a removal relay: waits for the desktop, refuses targets outside
// install_dir, runs routine and ends the process. Otherwise returns at once with no error.
base::errors::Error RunRemoval(const std::function<void(const std::vector<std::string>&)>& routine,
                               const std::string& install_dir);
// The update relay's start, and the clean-up of the updated program's first start.
void RunRelay();
base::errors::Error RemoveExecutable(const std::string& path);
bool Same(const std::string& a, const std::string& b);

// The pieces, with the running executable given.
base::errors::Error applyRawBinaryUpdate(const std::string& exe, const std::string& staged,
                                         const std::vector<std::string>& args);
base::errors::Error copyFileMode(const std::string& src, const std::string& dst, uint32_t perm);
base::errors::Error waitRawUpdateRelayParent();
base::errors::Error runRawUpdateRelay(const std::string& target);
std::vector<std::string> rawUpdateEnv(const std::map<std::string, std::string>& set,
                                      const std::vector<std::string>& drop);
base::errors::Error retrySharing(const std::function<base::errors::Error()>& op);
base::errors::Result<std::string> fileSum(const std::string& path);

}  // namespace desktop::selfupdate
