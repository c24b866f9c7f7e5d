// The resource server: hands each client session of "resource.ResourceService" a client handle
// and a root resource, tracks the child resources that calls create, releases each exactly once
// and everything of a client when its session ends, and serves the resources clients attach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "kiln/resource/client_context.h"
#include "kiln/resource/resource.pb.h"
#include "kiln/resource/rpc.h"
#include "util/broadcast/broadcast.h"

namespace kiln::resource::server {

using InvokerPtr = std::shared_ptr<rpc::vrpc::Invoker>;
// Applied to a tracked resource's invoker each time a call is routed to it.
using InvokerFilter = std::function<InvokerPtr(InvokerPtr)>;

// How many resources (tracked and attached, root included) one client session may hold at once.
inline constexpr size_t kDefaultMaxResourcesPerClient = 4096;

struct ServerOptions {
  size_t max_resources_per_client = kDefaultMaxResourcesPerClient;
};

class RemoteResourceClient;
class ResourceServer;

// "resource limit reached: a client holds at most %d resources"
bool IsResourceLimitError(const Error& err);

class ResourceServer final : public ::resource::VRPCResourceServiceServer,
                             public std::enable_shared_from_this<ResourceServer> {
 public:
  // No root invoker: an empty service registry.
  explicit ResourceServer(InvokerPtr root, ServerOptions opts = {});
  ~ResourceServer() override;

  // Registers "resource.ResourceService" on the mux with this server behind it.
  Error Register(rpc::vrpc::Mux& mux);
  void SetOriginController(std::string controller_id);
  void SetInvokerFilter(InvokerFilter filter);

  Error ResourceClient(
      const std::shared_ptr<::resource::VRPCResourceService_ResourceClientStream>& strm) override;
  Error ResourceRpc(
      const std::shared_ptr<::resource::VRPCResourceService_ResourceRpcStream>& strm) override;
  Error ResourceAttach(
      const std::shared_ptr<::resource::VRPCResourceService_ResourceAttachStream>& strm) override;

  // Tracked plus attached resources of the live clients.
  size_t CountTrackedResources();
  // Recounts on every change until the count is n; the last count when ctx ends first.
  size_t WaitTrackedResourceCount(const Context& ctx, size_t n);

 private:
  friend class RemoteResourceClient;
  friend class ServerCallContext;
  friend class ServerCallInvoker;
  friend class ServerAttachSession;

  Context ClientContextFor(const Context& ctx) const;
  size_t CountLocked() const;

  const InvokerPtr root_mux_;
  const ServerOptions opts_;
  InvokerFilter filter_;
  std::string origin_id_;
  ::util::broadcast::Broadcast bcast_;
  uint32_t client_handle_id_ctr_ = 0;
  uint32_t resource_id_ctr_ = 0;
  std::map<uint32_t, std::shared_ptr<RemoteResourceClient>> clients_;
};

std::shared_ptr<ResourceServer> NewResourceServer(InvokerPtr root, ServerOptions opts = {});

// The server's view of one client session. Every field is guarded by the server's lock.
class RemoteResourceClient final : public std::enable_shared_from_this<RemoteResourceClient> {
 public:
  RemoteResourceClient(ResourceServer* server, uint32_t id, Context ctx)
      : server_(server), client_id_(id), ctx_(std::move(ctx)) {}

  const Context& GetContext() const { return ctx_; }
  uint32_t ClientID() const { return client_id_; }
  uint32_t RootResourceID();

  // A resource without parent, adopted from the start.
  Result<uint32_t> AddResourceValue(InvokerPtr inv, ResourceValue value, ReleaseFunc release);
  Result<uint32_t> AddResource(InvokerPtr inv, ReleaseFunc release) {
    return AddResourceValue(std::move(inv), nullptr, std::move(release));
  }
  Result<ResourceValue> GetResourceValue(uint32_t id);
  Result<std::shared_ptr<rpc::vrpc::Client>> GetAttachedResource(uint32_t id);
  bool ReleaseResource(uint32_t id);

  Error AddAttachedResource(uint32_t id, std::string label, base::context::CancelFunc cancel,
                            std::shared_ptr<rpc::vrpc::Client> client, ReleaseFunc release);
  // Removal with notice: the attaching client is told (detach_ack), then the context ends.
  void RemoveAttachedResource(uint32_t id);

 private:
  friend class ResourceServer;
  friend class ServerCallContext;
  friend class ServerAttachSession;

  struct Tracked {
    InvokerPtr mux;
    ResourceValue value;
    ReleaseFunc release;
    uint32_t parent = 0;
    bool pending = false;
  };
  struct Attached {
    std::string label;
    base::context::CancelFunc cancel;
    ReleaseFunc release;
    std::shared_ptr<rpc::vrpc::Client> client;
  };
  struct Collected {
    std::vector<ReleaseFunc> fns;
    std::vector<uint32_t> ids;
  };

  Result<uint32_t> AddResourceLocked(uint32_t parent, InvokerPtr inv, ResourceValue value,
                                     ReleaseFunc release, class ServerCallContext* call);
  bool ReleaseLocked(uint32_t id, bool notify, bool keep_root, Collected& out);
  void ReleaseAllUnderLocked(uint32_t id, Collected& out);
  void QueueReleasedLocked(const std::vector<uint32_t>& ids);
  Error ApplyControl(const ::resource::ResourceClientRequest& req);
  // Takes the attached entry out under the lock; with notice also calls its release.
  void RemoveAttached(uint32_t id, bool notice);
  void ReleaseGeneration();

  ResourceServer* const server_;
  const uint32_t client_id_;
  const Context ctx_;
  uint32_t root_resource_id_ = 0;
  std::vector<::resource::ResourceClientResponse> tx_queue_;
  uint32_t last_control_id_ = 0;
  bool released_ = false;
  std::map<uint32_t, Tracked> resources_;
  std::map<uint32_t, std::set<uint32_t>> children_;
  std::map<uint32_t, Attached> attached_;
};

// A new service registry with each register function applied in order; a failing one stops the
// process.
std::shared_ptr<rpc::vrpc::Mux> NewResourceMux(
    std::vector<std::function<Error(rpc::vrpc::Mux&)>> register_fns = {});

}  // namespace kiln::resource::server
