// Applying a configuration set for a caller and following what becomes of each controller in it.
//
// Execute resolves the set (binary and/or YAML), applies it through ApplyConfigSet and reports one
// response per status change of a controller until the caller's context ends, the instance is
// disposed or the callback fails. The service server lets a remote caller do this, but only with
// the configuration ids its allow-list names (with an empty list nothing is applied), within the
// size limits below, and only on config keys of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "bus/bus/bus.h"
#include "bus/controller/configset/configset.h"
#include "bus/controller/exec/exec.pb.h"

namespace bus::controller::exec {

using base::context::Context;
using base::errors::Error;

// Absent requests count as requests without a set.
inline bool IsNil(const ExecControllerRequest* req) { return req == nullptr; }

// None unless the status is ERROR; then error_info, or "all controller configurations failed".
Error GetError(const ExecControllerResponse* resp);
// The key, the status name and the error, joined with ": ".
std::string FormatLogString(const ExecControllerResponse* resp);

using ResponseFn = std::function<Error(const ExecControllerResponse&)>;

// The response handed to cb is reused after it returns. With separate, the binary entries are
// resolved one by one after the YAML set (a failing entry is reported and skipped).
Error Execute(const ExecControllerRequest& req, const Context& ctx,
              directive::DirectiveController& b, bool separate, const ResponseFn& cb);

// What one request of a remote caller may carry: the YAML text and the configurations of each
// form. Larger requests are refused before anything in them is converted or resolved.
inline constexpr size_t kMaxRequestYAMLBytes = 1u << 20;
inline constexpr size_t kMaxRequestConfigs = 256;

// The key under which a remote caller's config key runs on the bus: "caller/", the length of the
// scope in decimal, "/", the scope, "/" and the key. No two (scope, key) pairs share one. Keys
// that begin with "caller/" are left to callers: the host names none of its own so.
std::string ScopedKey(std::string_view scope, std::string_view key);

// The ControllerBus service of one caller, named by scope. A caller may run only the
// configuration ids it is allowed, and only under keys of its own: its keys run under ScopedKey,
// apart from the host's and every other caller's, so it can neither stop, replace nor watch a
// controller that it did not start, and what it starts ends with its request. Responses name the
// keys as the caller wrote them.
class Server final : public VRPCControllerBusServer {
 public:
  Server(bus::BusPtr b, std::string scope) : bus_(std::move(b)), scope_(std::move(scope)) {}
  // The configuration ids this caller may run; empty (the start) allows nothing.
  void SetAllowedConfigIDs(std::set<std::string> ids);
  // Serves one request: what ExecController does for a call.
  Error Execute(const ExecControllerRequest& in, const Context& ctx, const ResponseFn& cb);
  Error ExecController(
      const ExecControllerRequest& in,
      const std::shared_ptr<VRPCControllerBus_ExecControllerStream>& strm) override;

 private:
  std::set<std::string> Allowed();

  const bus::BusPtr bus_;
  const std::string scope_;
  std::mutex mu_;
  std::set<std::string> allowed_;
};

}  // namespace bus::controller::exec
