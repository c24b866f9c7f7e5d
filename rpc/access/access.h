// Cross-process access: a side that holds an RPC client connected to another side looks up and
// calls the services on that side's bus as if they were on its own.
//
// ClientController sits on the calling side's bus. It answers service lookups (filtered by
// patterns) by asking the remote side through the access service's LookupRpcService, and offers
// each remote service as a ProxyInvoker value; invoking one carries the call to the remote
// service in a nested stream of the access service's CallRpcService. So any component that
// invokes a service through the bus (a BusInvoker, say) reaches the remote service without
// knowing it is remote. Messages of a proxied call are relayed as raw bytes, never decoded.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "base/log/log.h"
#include "bus/controller/controller.h"
#include "rpc/access/access.pb.h"
#include "rpc/lookup.h"
#include "rpc/service_controller.h"
#include "util/backoff/backoff.h"
#include "util/refcount/refcount.h"

namespace rpc::access {

using Request = ::skyrail::rpc::access::LookupRpcServiceRequest;
using Response = ::skyrail::rpc::access::LookupRpcServiceResponse;
using AccessClient = ::skyrail::rpc::access::VRPCAccessRpcServiceClient;
using ::skyrail::rpc::access::VRPCAccessRpcServiceServiceID;

// ErrServiceIDEmpty when the request is absent or names no service.
Error Validate(const Request* req);
// A service lookup with the request's ids (empty ids for an absent request).
std::shared_ptr<LookupRpcService> ToDirective(const Request* req);
Request RequestFromDirective(const LookupRpcService& dir);

// The component id of a request: its encoding in Bitcoin's base58 form.
Result<std::string> MarshalComponentID(const Request& req);
// Decodes a component id into req; the base58 or the record decoder's error.
Error UnmarshalComponentID(Request& req, std::string_view text);

// "rpc canceled by the remote".
const Error& ErrCanceledByRemote();
// "no access client": the access function gave neither a client nor an error.
const Error& ErrNoAccessClient();

using ReleaseFn = std::function<void()>;

// Obtains the client of the remote access service: (context, released) -> (client, release
// function, error). released is to be called once the client is no longer usable; the release
// function is called when the caller no longer needs it.
using AccessClientFunc = std::function<std::tuple<std::shared_ptr<AccessClient>, ReleaseFn, Error>(
    const Context& ctx, ReleaseFn released)>;

// Runs calls on one remote service, each in a nested stream of its own.
class ProxyInvoker final : public vrpc::Invoker {
 public:
  ProxyInvoker(std::shared_ptr<AccessClient> client, Request req, bool wait_ack)
      : client_(std::move(client)), req_(std::move(req)), wait_ack_(wait_ack) {}

  // Found from the moment the nested call is started: whether the remote bus serves the method
  // shows only in the call's result.
  vrpc::InvokeResult InvokeMethod(std::string_view service_id, std::string_view method_id,
                                  const std::shared_ptr<vrpc::Stream>& strm) override;

 private:
  const std::shared_ptr<AccessClient> client_;
  const Request req_;
  const bool wait_ack_;
};

std::shared_ptr<ProxyInvoker> NewProxyInvoker(std::shared_ptr<AccessClient> client, Request req,
                                              bool wait_ack);

// Follows one remote lookup and offers at most one ProxyInvoker for it. Returns only with an
// error: the failure of an attempt, or "context canceled" once its context ends.
class LookupRpcServiceResolver final : public bus::directive::Resolver {
 public:
  LookupRpcServiceResolver(std::shared_ptr<const LookupRpcService> dir, AccessClientFunc svc,
                           bool wait_ack)
      : dir_(std::move(dir)), svc_(std::move(svc)), wait_ack_(wait_ack) {}

  Error Resolve(const Context& ctx, const bus::directive::ResolverHandlerPtr& h) override;

 private:
  // One remote lookup stream; a clean end (the stream ended, or the client was given up) is no
  // error.
  Error Attempt(const Context& ctx, const ReleaseFn& cancel, const Request& req,
                const bus::directive::ResolverHandlerPtr& h);

  const std::shared_ptr<const LookupRpcService> dir_;
  const AccessClientFunc svc_;
  const bool wait_ack_;
};

class ClientController final : public bus::controller::Controller,
                               public std::enable_shared_from_this<ClientController> {
 public:
  // No backoff record: exponential from 500 ms, growing by 1.5 to at most 5 s with randomization
  // 0.5, forever. Every answered lookup retries on a timer of its own built from it.
  ClientController(std::optional<base::log::Logger> le, bus::controller::Info info,
                   AccessClientFunc svc, std::shared_ptr<const re2::RE2> service_id_re,
                   std::shared_ptr<const re2::RE2> server_id_re, bool wait_ack,
                   std::optional<util::backoff::Backoff> backoff);

  Error Close() override { return nullptr; }
  // Gives the shared client its context; lookups answered before wait until then.
  Error Execute(const Context& ctx) override;
  bus::controller::Info GetControllerInfo() const override { return info_; }
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;

  // Whether a lookup for these ids is answered: an empty id passes its expression.
  bool Answers(const std::string& service_id, const std::string& server_id) const;

  // A reference to the shared client, waiting for it; released is called once it is given up.
  std::tuple<std::shared_ptr<AccessClient>, ReleaseFn, Error> GetAccessClient(const Context& ctx,
                                                                              ReleaseFn released);

 private:
  const std::optional<base::log::Logger> le_;
  const bus::controller::Info info_;
  const bool wait_ack_;
  const util::backoff::Backoff backoff_;
  const std::shared_ptr<util::refcount::RefCount<std::shared_ptr<AccessClient>>> client_rc_;
  const std::shared_ptr<const re2::RE2> service_id_re_;
  const std::shared_ptr<const re2::RE2> server_id_re_;
};

// Expressions are compiled here; an empty text means none.
Result<std::shared_ptr<ClientController>> NewClientController(
    std::optional<base::log::Logger> le, bus::controller::Info info, AccessClientFunc svc,
    const std::string& service_id_re, const std::string& server_id_re, bool wait_ack,
    std::optional<util::backoff::Backoff> backoff);

}  // namespace rpc::access
