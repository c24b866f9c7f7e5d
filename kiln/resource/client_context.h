// What service code sees of the resource client that called it: the calls that arrive through a
// resource carry it in their context, on the server side and for attached resources alike.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context/context.h"
#include "kiln/resource/failure.h"
#include "rpc/vrpc/client.h"
#include "rpc/vrpc/invoker.h"

namespace kiln::resource {

// Runs once when a resource is released.
using ReleaseFunc = std::function<void()>;
// A value that server-side code ties to a resource; its users know its type.
using ResourceValue = std::shared_ptr<void>;

class ResourceClientContext {
 public:
  virtual ~ResourceClientContext() = default;
  // The client's context: it outlives the call and ends with the client session.
  virtual const base::context::Context& Context() const = 0;
  // Adds a child of the called resource. On failure the release function is the caller's.
  virtual Result<uint32_t> AddResourceValue(std::shared_ptr<rpc::vrpc::Invoker> inv,
                                            ResourceValue value, ReleaseFunc release) = 0;
  Result<uint32_t> AddResource(std::shared_ptr<rpc::vrpc::Invoker> inv, ReleaseFunc release) {
    return AddResourceValue(std::move(inv), nullptr, std::move(release));
  }
  // Releases a resource of this client; whether it existed.
  virtual bool ReleaseResource(uint32_t id) = 0;
  // ErrResourceNotFound when not tracked for this client or without value.
  virtual Result<ResourceValue> GetResourceValue(uint32_t id) = 0;
  // A client into a resource this client attached; ErrResourceNotFound otherwise.
  virtual Result<std::shared_ptr<rpc::vrpc::Client>> GetAttachedResource(uint32_t id) = 0;
};

base::context::Context WithResourceClientContext(const base::context::Context& ctx,
                                                 std::shared_ptr<ResourceClientContext> rc);
// The resource client context carried by ctx, or none.
std::shared_ptr<ResourceClientContext> GetResourceClientContext(const base::context::Context& ctx);

// "no resource client context"
const Error& ErrNoResourceClientContext();

// The stream a call on a resource sees: the call's context (carrying the resource client
// context), and every message send passed through send, which publishes the call's children.
class ResourceCallStream final : public rpc::vrpc::Stream {
 public:
  using SendFunc = std::function<Error(rpc::vrpc::Stream& inner, const rpc::vrpc::Message& msg)>;
  ResourceCallStream(std::shared_ptr<rpc::vrpc::Stream> inner, base::context::Context ctx,
                     SendFunc send)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), send_(std::move(send)) {}
  Error Close() override { return inner_->Close(); }
  Error CloseSend() override { return inner_->CloseSend(); }
  const base::context::Context& Context() const override { return ctx_; }
  Error MsgRecv(rpc::vrpc::Message& msg) override { return inner_->MsgRecv(msg); }
  Error MsgSend(const rpc::vrpc::Message& msg) override { return send_(*inner_, msg); }

 private:
  std::shared_ptr<rpc::vrpc::Stream> inner_;
  base::context::Context ctx_;
  SendFunc send_;
};

// The mux of an object that serves itself: the mux's handler owns the object, so the object
// keeps its mux only weakly (no cycle) and builds it again once every holder has let it go.
class SelfMux {
 public:
  template <class Build>
  std::shared_ptr<rpc::vrpc::Invoker> Get(Build&& build) {
    std::lock_guard lock(mu_);
    if (auto m = mux_.lock()) return m;
    std::shared_ptr<rpc::vrpc::Invoker> m = build();
    mux_ = m;
    return m;
  }

 private:
  std::mutex mu_;
  std::weak_ptr<rpc::vrpc::Invoker> mux_;
};

struct ConstructedResource {
  std::shared_ptr<rpc::vrpc::Invoker> invoker;
  ResourceValue value;
  ReleaseFunc release;
};
using ConstructFunc =
    std::function<Result<ConstructedResource>(const base::context::Context& child_ctx)>;

// Builds a child of the called resource under a child of the client's context; the child's
// release runs the constructor's release and then cancels that context.
Result<uint32_t> ConstructChildResource(const base::context::Context& ctx,
                                        const ConstructFunc& construct);

}  // namespace kiln::resource
