// The resource client: one control session with a resource server, references to its
// resources, calls on them held back until every control sent before is acknowledged, and
// resources of this process attached for the server side to call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context/context.h"
#include "base/wait/wait.h"
#include "kiln/resource/client_context.h"
#include "kiln/resource/resource.pb.h"
#include "kiln/resource/rpc.h"

namespace kiln::resource::client {

using base::context::Context;

// A reference to a remote resource.
class ResourceRef {
 public:
  virtual ~ResourceRef() = default;
  // Closed when the reference ends for any reason.
  virtual base::wait::WaitCh Done() = 0;
  // The call client of the resource.
  virtual Result<std::shared_ptr<rpc::vrpc::Client>> GetClient() = 0;
  virtual uint32_t GetResourceID() const = 0;
  // The last reference of an id releases the resource on the server.
  virtual void Release() = 0;
  // Whether the reference ended because the server reported the resource released.
  virtual bool ReleasedByServer() = 0;
};
using ResourceRefPtr = std::shared_ptr<ResourceRef>;

class ControlQueue;
class Lifetime;
class AttachLifetime;

class Client final : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  ResourceRefPtr AccessRootResource();
  ResourceRefPtr CreateResourceReference(uint32_t id);
  // Releases every reference, ends attach sessions and drains the control queue.
  void Release();
  // Closed once the control stream has ended.
  base::wait::WaitCh Done() const { return done_; }
  uint32_t ClientHandleID() const { return client_handle_id_; }
  uint32_t RootResourceID() const { return root_resource_id_; }

  // Attaches an invoker as a new resource of the server; the id the server gave it.
  Result<uint32_t> AttachResource(const Context& ctx, const std::string& label,
                                  std::shared_ptr<rpc::vrpc::Invoker> inv);
  Result<uint32_t> AttachResourceTree(const Context& ctx, const std::string& label,
                                      std::shared_ptr<rpc::vrpc::Invoker> inv) {
    return AttachResource(ctx, label, std::move(inv));
  }
  Result<uint32_t> AttachRawInvoker(const Context& ctx, const std::string& label,
                                    std::shared_ptr<rpc::vrpc::Invoker> inv) {
    return AttachResource(ctx, label, std::move(inv));
  }
  // Detaches a resource of the current attach session; the context is not consulted.
  Error DetachResource(const Context& ctx, uint32_t id);

 private:
  friend Result<std::shared_ptr<Client>> NewClient(
      const Context& ctx, std::shared_ptr<::resource::VRPCResourceServiceClient> service);
  friend class AttachLifetime;
  friend class AttachSession;
  Client() = default;
  void Retire();
  void ReadLoop(std::shared_ptr<::resource::VRPCResourceService_ResourceClientClient> strm);

  Context ctx_;
  base::context::CancelFunc cancel_;
  Context attach_ctx_;
  base::context::CancelFunc cancel_attach_;
  std::shared_ptr<::resource::VRPCResourceServiceClient> service_;
  base::wait::WaitCh done_ = base::wait::WaitCh::Make();
  uint32_t client_handle_id_ = 0;
  uint32_t root_resource_id_ = 0;
  std::shared_ptr<Lifetime> lifetime_;
  std::shared_ptr<ControlQueue> controls_;
  std::shared_ptr<AttachLifetime> attach_;
};

// Opens the session: the init exchange, then the reader task.
Result<std::shared_ptr<Client>> NewClient(
    const Context& ctx, std::shared_ptr<::resource::VRPCResourceServiceClient> service);

}  // namespace kiln::resource::client
