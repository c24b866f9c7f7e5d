// Applying a configuration set for a caller and following what becomes of each controller in it.
//
// Execute resolves the set (binary and/or YAML), applies it through ApplyConfigSet and reports one
// response per status change of a controller until the caller's context ends, the instance is
// disposed or the callback fails. The service server lets a remote caller do this, but only with
// the configuration ids its allow-list names; with an empty list nothing is applied.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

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
// Checks the resolved set before it is applied.
using SetCheck = std::function<Error(const configset::ConfigSet&)>;

// The response handed to cb is reused after it returns. With separate, the binary entries are
// resolved one by one after the YAML set (a failing entry is reported and skipped).
Error Execute(const ExecControllerRequest& req, const Context& ctx,
              directive::DirectiveController& b, bool separate, const ResponseFn& cb,
              const SetCheck& check = nullptr);

// The ControllerBus service of one caller.
class Server final : public VRPCControllerBusServer {
 public:
  explicit Server(bus::BusPtr b) : bus_(std::move(b)) {}
  // The configuration ids this caller may run; empty (the start) allows nothing.
  void SetAllowedConfigIDs(std::set<std::string> ids);
  Error ExecController(
      const ExecControllerRequest& in,
      const std::shared_ptr<VRPCControllerBus_ExecControllerStream>& strm) override;

  // Every configuration of the set must have an allowed id.
  Error CheckAllowed(const configset::ConfigSet& set);

 private:
  const bus::BusPtr bus_;
  std::mutex mu_;
  std::set<std::string> allowed_;
};

}  // namespace bus::controller::exec
