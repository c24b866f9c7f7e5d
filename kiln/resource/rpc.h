// Calls on one resource, each over a ResourceRpc stream of its own, and calls routed to
// attached resources by a resource-id prefix of the service id.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/wait/wait.h"
#include "kiln/resource/failure.h"
#include "rpc/vrpc/client.h"
#include "rpc/vrpc/invoker.h"

namespace kiln::resource {

using base::context::Context;
using StreamPtr = std::shared_ptr<rpc::vrpc::Stream>;

// Opens a new ResourceRpc stream of the resource service under the given context.
using OpenResourceRpcFunc = std::function<Result<StreamPtr>(const Context& ctx)>;
// The invoker serving a resource id; an absent invoker without an error means not found.
using ResourceLookupFunc =
    std::function<Result<std::shared_ptr<rpc::vrpc::Invoker>>(const Context& ctx, uint32_t id)>;

// A client whose every call runs over its own ResourceRpc stream naming the resource. A unary
// call that fails after the acknowledgement is followed by an abandon frame.
std::shared_ptr<rpc::vrpc::Client> NewResourceRpcClient(OpenResourceRpcFunc open,
                                                        uint32_t resource_id);

// Serves one ResourceRpc stream until it ends.
Error HandleResourceRpc(const StreamPtr& strm, const ResourceLookupFunc& lookup);

// Runs cb once when the client abandons the ResourceRpc call whose serving context ctx descends
// from (at once when it already did); never outside such a call.
void OnResourceRpcAbandon(const Context& ctx, std::function<void()> cb);

// Serves calls whose service id is "<resource id>/<service id>" with the invoker set for that id.
class RoutedInvoker final : public rpc::vrpc::Invoker {
 public:
  // Gives a routed call the context it is to run in.
  using ContextFunc = std::function<Context(const Context& strm_ctx, uint32_t id)>;

  void SetMux(uint32_t id, std::shared_ptr<rpc::vrpc::Invoker> inv);
  void RemoveMux(uint32_t id);
  void SetContextFunc(ContextFunc fn);
  rpc::vrpc::InvokeResult InvokeMethod(std::string_view service_id, std::string_view method_id,
                                       const StreamPtr& strm) override;

 private:
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<rpc::vrpc::Invoker>> muxes_;
  ContextFunc context_fn_;
};
std::shared_ptr<RoutedInvoker> NewRoutedInvoker();

// A client that puts "<id>/" before every service id; Done fires when the resource goes away.
class RoutedClient final : public rpc::vrpc::Client {
 public:
  RoutedClient(std::shared_ptr<rpc::vrpc::Client> inner, uint32_t id, base::wait::WaitCh done)
      : inner_(std::move(inner)), prefix_(std::to_string(id) + "/"), done_(std::move(done)) {}
  Error ExecCall(const Context& ctx, std::string_view service, std::string_view method,
                 const rpc::vrpc::Message& in, rpc::vrpc::Message& out) override;
  Result<StreamPtr> NewStream(const Context& ctx, std::string_view service,
                              std::string_view method, const rpc::vrpc::Message* first) override;
  const base::wait::WaitCh& Done() const { return done_; }

 private:
  std::shared_ptr<rpc::vrpc::Client> inner_;
  std::string prefix_;
  base::wait::WaitCh done_;
};
std::shared_ptr<RoutedClient> NewRoutedClientWithDone(std::shared_ptr<rpc::vrpc::Client> inner,
                                                      uint32_t id, base::wait::WaitCh done);

// Parses a plain unsigned decimal of at most 32 bits (leading zeros allowed).
bool ParseResourceID(std::string_view text, uint32_t& out);

}  // namespace kiln::resource
