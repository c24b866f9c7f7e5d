// Errors that come back from other processes, told apart by their text alone: a remote side's
// error carries no identity across the connection. Every text that code here matches lives in
// this file.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace kiln::plugin {

// What the stream RPC answers for a service or method the server does not have.
inline constexpr std::string_view kRemoteUnimplementedText = "unimplemented";
// What a script plugin's RPC server answers for a missing method: this prefix, the service id,
// "/" and the method.
inline constexpr std::string_view kScriptNotFoundPrefix = "not found: ";

inline bool IsRemoteUnimplemented(const base::errors::Error& err) {
  return err && err.Message() == kRemoteUnimplementedText;
}

inline std::string ScriptNotFoundText(std::string_view service_id, std::string_view method) {
  return std::string(kScriptNotFoundPrefix) + std::string(service_id) + "/" + std::string(method);
}

// The remote side has no such method: either form above.
inline bool IsRemoteMethodMissing(const base::errors::Error& err, std::string_view service_id,
                                  std::string_view method) {
  return IsRemoteUnimplemented(err) ||
         (err && err.Message() == ScriptNotFoundText(service_id, method));
}

}  // namespace kiln::plugin
