// Finding RPC services and clients through the controller bus.
//
// No component holds a fixed connection to the services it uses: it adds a directive naming the
// service, and every controller that can serve it answers with values. A LookupRpcService asks
// for invokers (they run one method of a service on a stream the caller already has); a
// LookupRpcClient asks for clients (they start calls). BusClient and BusInvoker make one such
// lookup for every call and release it when the call is done; the bus keeps an unreferenced
// lookup for a moment (1 s for services, 250 ms for clients) so that back-to-back calls reuse what
// was found.
//
// A service lookup carries a server id: the side on whose behalf the call is served ("plugin-host"
// for calls addressed to the plugin host, "plugin/" + id for one plugin, empty for no side in
// particular). Controllers may answer only some server ids, so a BusInvoker reaches only the
// services that are offered to its own server id.
//
// Values on the bus are boxed shared pointers: InvokerValue for service lookups, ClientValue for
// client lookups (NewInvokerValue and NewClientValue make them).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "bus/directive/directive.h"
#include "rpc/vrpc/client.h"
#include "rpc/vrpc/invoker.h"

namespace rpc {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

using InvokerValue = std::shared_ptr<vrpc::Invoker>;
using ClientValue = std::shared_ptr<vrpc::Client>;

inline bus::directive::Value NewInvokerValue(std::shared_ptr<vrpc::Invoker> inv) {
  return bus::directive::MakeValue(InvokerValue(std::move(inv)));
}
inline bus::directive::Value NewClientValue(std::shared_ptr<vrpc::Client> c) {
  return bus::directive::MakeValue(ClientValue(std::move(c)));
}

// Asks for the invokers of a service on behalf of a server id.
class LookupRpcService : public bus::directive::DirectiveWithSuperceeds,
                         public bus::directive::Debuggable {
 public:
  virtual std::string LookupRpcServiceID() const = 0;
  virtual std::string LookupRpcServerID() const = 0;
};

// Asks for the clients of a service; the client id is a free label of the caller.
class LookupRpcClient : public bus::directive::DirectiveWithSuperceeds,
                        public bus::directive::Debuggable {
 public:
  virtual std::string LookupRpcServiceID() const = 0;
  virtual std::string LookupRpcClientID() const = 0;
};

std::shared_ptr<LookupRpcService> NewLookupRpcService(std::string service_id,
                                                      std::string server_id);
std::shared_ptr<LookupRpcClient> NewLookupRpcClient(std::string service_id, std::string client_id);

// "no client available for that service".
const Error& ErrNoClientAvailable();

// Runs once, the first time after the lookup returned that a returned value is removed or the
// instance is disposed; may be empty.
using ValueGoneFn = std::function<void()>;

template <class T>
struct LookupResult {
  // In order of arrival.
  std::vector<T> values;
  bus::directive::InstancePtr instance;
  // The caller's, to release once done with the values; empty when nothing was found.
  bus::directive::ReferencePtr reference;
};

// Adds a service lookup and collects its invokers once the instance is idle (with wait_one, once
// it is idle and holds at least one). An invoker that can say which services it has is returned
// only when it has this one.
Result<LookupResult<InvokerValue>> ExLookupRpcService(const Context& ctx,
                                                      bus::directive::DirectiveController& b,
                                                      const std::string& service_id,
                                                      const std::string& server_id, bool wait_one,
                                                      ValueGoneFn value_gone);
Result<LookupResult<ClientValue>> ExLookupRpcClient(const Context& ctx,
                                                    bus::directive::DirectiveController& b,
                                                    const std::string& service_id,
                                                    const std::string& client_id, bool wait_one,
                                                    ValueGoneFn value_gone);

struct ClientSetResult {
  // Tries the clients found, in order.
  std::shared_ptr<vrpc::Client> client;
  bus::directive::InstancePtr instance;
  bus::directive::ReferencePtr reference;
};

// ExLookupRpcClient wrapped in a client set; nothing found: ErrNoClientAvailable().
Result<ClientSetResult> ExLookupRpcClientSet(const Context& ctx,
                                             bus::directive::DirectiveController& b,
                                             const std::string& service_id,
                                             const std::string& client_id, bool wait_one,
                                             ValueGoneFn value_gone);

// A client that finds its target on the bus for every call: a client lookup for the service with
// the method id as client id, so that each (service, method) pair has a lookup of its own.
class BusClient final : public vrpc::Client {
 public:
  BusClient(std::shared_ptr<bus::directive::DirectiveController> b, bool wait)
      : b_(std::move(b)), wait_(wait) {}

  Error ExecCall(const Context& ctx, std::string_view service, std::string_view method,
                 const vrpc::Message& in, vrpc::Message& out) override;
  // Closing the stream releases the lookup.
  Result<std::shared_ptr<vrpc::Stream>> NewStream(const Context& ctx, std::string_view service,
                                                  std::string_view method,
                                                  const vrpc::Message* first) override;

 private:
  const std::shared_ptr<bus::directive::DirectiveController> b_;
  const bool wait_;
};

std::shared_ptr<BusClient> NewBusClientWithWait(
    std::shared_ptr<bus::directive::DirectiveController> b, bool wait);
inline std::shared_ptr<BusClient> NewBusClient(
    std::shared_ptr<bus::directive::DirectiveController> b) {
  return NewBusClientWithWait(std::move(b), true);
}

// An invoker that hands every call to whatever answers a service lookup made under its server id.
// Nothing found: not found, and the serving side ends the call with "unimplemented".
class BusInvoker final : public vrpc::Invoker {
 public:
  BusInvoker(std::shared_ptr<bus::directive::DirectiveController> b, std::string server_id,
             bool wait)
      : b_(std::move(b)), server_id_(std::move(server_id)), wait_(wait) {}

  vrpc::InvokeResult InvokeMethod(std::string_view service_id, std::string_view method_id,
                                  const std::shared_ptr<vrpc::Stream>& strm) override;

 private:
  const std::shared_ptr<bus::directive::DirectiveController> b_;
  const std::string server_id_;
  const bool wait_;
};

std::shared_ptr<BusInvoker> NewInvoker(std::shared_ptr<bus::directive::DirectiveController> b,
                                       std::string server_id, bool wait);

}  // namespace rpc
