#include "kiln/resource/server/server.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/chan/chan.h"
#include "base/log/log.h"
#include "base/task/task.h"
#include "bus/directive/directive.h"
#include "kiln/resource/attach_rwc.h"
#include "rpc/vrpc/server.h"

namespace kiln::resource::server {

namespace ctxpkg = base::context;
namespace errors = base::errors;
namespace rr = ::resource;
using util::broadcast::BroadcastFn;
using util::broadcast::WaitChFn;

namespace {

class ResourceLimitError final : public errors::ErrorValue {
 public:
  explicit ResourceLimitError(size_t limit) : limit_(limit) {}
  std::string Message() const override {
    return "resource limit reached: a client holds at most " + std::to_string(limit_) +
           " resources";
  }

 private:
  size_t limit_;
};

void RunAllReleases(const std::vector<ReleaseFunc>& fns) {
  for (const ReleaseFunc& fn : fns) {
    if (fn) fn();
  }
}

rr::ResourceClientResponse ReleasedNotice(uint32_t id) {
  rr::ResourceClientResponse r;
  rr::ResourceClientResponse_ResourceReleased m;
  m.resource_released.emplace().resource_id = id;
  r.body = std::move(m);
  return r;
}

rr::ResourceClientResponse ControlAck(uint32_t id) {
  rr::ResourceClientResponse r;
  rr::ResourceClientResponse_ControlAck m;
  m.control_ack.emplace().control_id = id;
  r.body = std::move(m);
  return r;
}

}  // namespace

bool IsResourceLimitError(const Error& err) { return errors::As<ResourceLimitError>(err); }

// ---- per-call state ----

// The resource client context of one call routed to a tracked resource.
class ServerCallContext final : public ResourceClientContext,
                                public std::enable_shared_from_this<ServerCallContext> {
 public:
  ServerCallContext(std::shared_ptr<RemoteResourceClient> client, uint32_t parent)
      : client_(std::move(client)), parent_(parent) {}

  const base::context::Context& Context() const override { return client_->GetContext(); }
  Result<uint32_t> AddResourceValue(InvokerPtr inv, ResourceValue value,
                                    ReleaseFunc release) override {
    Result<uint32_t> id;
    Server().bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
      id = client_->AddResourceLocked(parent_, std::move(inv), std::move(value),
                                      std::move(release), this);
      if (id) wake();
    });
    return id;
  }
  bool ReleaseResource(uint32_t id) override { return client_->ReleaseResource(id); }
  Result<ResourceValue> GetResourceValue(uint32_t id) override {
    return client_->GetResourceValue(id);
  }
  Result<std::shared_ptr<rpc::vrpc::Client>> GetAttachedResource(uint32_t id) override {
    return client_->GetAttachedResource(id);
  }

  // End of the call: children never published (all not adopted, when abandoned) are released.
  void ReleasePending(bool abandoned) {
    RemoteResourceClient::Collected out;
    Server().bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
      ended_ = true;
      if (abandoned) {
        abandoned_ = true;
        unpublished_.insert(published_.begin(), published_.end());
        published_.clear();
      }
      for (uint32_t id : unpublished_) {
        auto it = client_->resources_.find(id);
        if (it == client_->resources_.end() || !it->second.pending) continue;
        client_->ReleaseLocked(id, true, false, out);
      }
      unpublished_.clear();
      client_->QueueReleasedLocked(out.ids);
      wake();
    });
    RunAllReleases(out.fns);
  }

  // Sends one message of the call; the children made before it count as published once it left.
  Error Publish(const std::function<Error()>& send) {
    std::set<uint32_t> noted;
    Server().bcast_.HoldLock([&](BroadcastFn, WaitChFn) { noted = unpublished_; });
    if (Error err = send()) return err;
    Server().bcast_.HoldLock([&](BroadcastFn, WaitChFn) {
      if (abandoned_) return;
      for (uint32_t id : noted) {
        if (unpublished_.erase(id)) published_.insert(id);
      }
    });
    return nullptr;
  }

 private:
  friend class RemoteResourceClient;
  ResourceServer& Server() const { return *client_->server_; }

  const std::shared_ptr<RemoteResourceClient> client_;
  const uint32_t parent_;
  std::set<uint32_t> unpublished_, published_;
  bool ended_ = false;
  bool abandoned_ = false;
};


// The invoker of one routed call: the resource's invoker with the owner's client context.
class ServerCallInvoker final : public rpc::vrpc::Invoker {
 public:
  ServerCallInvoker(ResourceServer* server, InvokerPtr inv,
                    std::shared_ptr<RemoteResourceClient> owner, uint32_t id)
      : server_(server), inv_(std::move(inv)), owner_(std::move(owner)), id_(id) {}

  rpc::vrpc::InvokeResult InvokeMethod(std::string_view service_id, std::string_view method_id,
                                       const StreamPtr& strm) override {
    if (!owner_) return inv_->InvokeMethod(service_id, method_id, strm);
    auto call = std::make_shared<ServerCallContext>(owner_, id_);
    OnResourceRpcAbandon(strm->Context(), [call] { call->ReleasePending(true); });
    base::context::Context call_ctx =
        WithResourceClientContext(server_->ClientContextFor(strm->Context()), call);
    auto wrapped = std::make_shared<ResourceCallStream>(
        strm, call_ctx, [call](rpc::vrpc::Stream& inner, const rpc::vrpc::Message& msg) {
          return call->Publish([&] { return inner.MsgSend(msg); });
        });
    rpc::vrpc::InvokeResult res = inv_->InvokeMethod(service_id, method_id, wrapped);
    call->ReleasePending(false);
    return res;
  }

 private:
  ResourceServer* const server_;
  const InvokerPtr inv_;
  const std::shared_ptr<RemoteResourceClient> owner_;
  const uint32_t id_;
};

// ---- the server ----

ResourceServer::ResourceServer(InvokerPtr root, ServerOptions opts)
    : root_mux_(root ? std::move(root) : InvokerPtr(rpc::vrpc::NewMux())), opts_(opts) {}

ResourceServer::~ResourceServer() = default;

std::shared_ptr<ResourceServer> NewResourceServer(InvokerPtr root, ServerOptions opts) {
  return std::make_shared<ResourceServer>(std::move(root), opts);
}

Error ResourceServer::Register(rpc::vrpc::Mux& mux) {
  return mux.Register(std::make_shared<rr::VRPCResourceServiceHandler>(shared_from_this(),
                                                                         "resource.ResourceService"));
}

void ResourceServer::SetOriginController(std::string controller_id) {
  bcast_.HoldLock([&](BroadcastFn, WaitChFn) { origin_id_ = std::move(controller_id); });
}

void ResourceServer::SetInvokerFilter(InvokerFilter filter) {
  bcast_.HoldLock([&](BroadcastFn, WaitChFn) { filter_ = std::move(filter); });
}

Context ResourceServer::ClientContextFor(const Context& ctx) const {
  std::string origin;
  const_cast<ResourceServer*>(this)->bcast_.HoldLock(
      [&](BroadcastFn, WaitChFn) { origin = origin_id_; });
  if (origin.empty()) return ctx;
  if (!bus::directive::OriginFromContext(ctx).ControllerID.empty()) return ctx;
  return bus::directive::WithOriginController(ctx, origin);
}

size_t ResourceServer::CountLocked() const {
  size_t n = 0;
  for (const auto& [id, c] : clients_) {
    if (c->released_) continue;
    n += c->resources_.size() + c->attached_.size();
  }
  return n;
}

size_t ResourceServer::CountTrackedResources() {
  size_t n = 0;
  bcast_.HoldLock([&](BroadcastFn, WaitChFn) { n = CountLocked(); });
  return n;
}

size_t ResourceServer::WaitTrackedResourceCount(const Context& ctx, size_t want) {
  for (;;) {
    size_t n = 0;
    base::wait::WaitCh ch;
    bcast_.HoldLock([&](BroadcastFn, WaitChFn wait_ch) {
      n = CountLocked();
      ch = wait_ch();
    });
    if (n == want) return n;
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) return n;
  }
}

Error ResourceServer::ResourceClient(
    const std::shared_ptr<rr::VRPCResourceService_ResourceClientStream>& strm) {
  Result<rr::ResourceClientRequest> first = strm->Recv();
  if (!first) return first.error();
  auto* init = std::get_if<rr::ResourceClientRequest_Init>(&first->body);
  if (!init || !init->init) return errors::New("expected ResourceClient init packet");

  auto [client_ctx, cancel_client] = ctxpkg::WithCancel(ClientContextFor(strm->Context()));
  std::shared_ptr<RemoteResourceClient> client;
  bcast_.HoldLock([&](BroadcastFn, WaitChFn) {
    const uint32_t id = ++client_handle_id_ctr_;
    client = std::make_shared<RemoteResourceClient>(this, id, client_ctx);
    clients_[id] = client;
  });
  uint32_t root_id = 0;
  bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
    root_id = ++resource_id_ctr_;
    client->root_resource_id_ = root_id;
    client->resources_[root_id] = RemoteResourceClient::Tracked{root_mux_, nullptr, nullptr, 0, false};
    wake();
  });

  // Stops the reader and releases the client on every way out.
  auto [loop_ctx, stop_loop] = ctxpkg::WithCancel(strm->Context());
  struct SessionEnd {
    std::function<void()> fn;
    ~SessionEnd() { fn(); }
  } session_end{[&, stop_loop = stop_loop, cancel_client = cancel_client] {
    stop_loop();
    cancel_client();
    client->ReleaseGeneration();
  }};

  rr::ResourceClientResponse init_resp;
  auto& ri = init_resp.body.emplace<rr::ResourceClientResponse_Init>().init.emplace();
  ri.client_handle_id = client->client_id_;
  ri.root_resource_id = root_id;
  if (Error err = strm->Send(init_resp)) return err;

  auto reqs = base::chan::Chan<rr::ResourceClientRequest>::Make(1);
  auto read_err = base::chan::Chan<Error>::Make(1);
  auto reader_done = base::wait::WaitCh::Make();
  base::task::Start([strm, reqs, read_err, reader_done, loop_ctx = loop_ctx] {
    for (;;) {
      Result<rr::ResourceClientRequest> req = strm->Recv();
      if (!req) {
        read_err.TrySend(req.error());
        break;
      }
      if (reqs.Send(loop_ctx, std::move(*req))) break;
    }
    reader_done.Close();
  });

  Error end;
  for (;;) {
    std::vector<rr::ResourceClientResponse> out;
    base::wait::WaitCh wake;
    bcast_.HoldLock([&](BroadcastFn, WaitChFn wait_ch) {
      out.swap(client->tx_queue_);
      wake = wait_ch();
    });
    for (const auto& r : out) {
      if (Error err = strm->Send(r)) return err;
    }
    std::optional<Error> got_err;
    std::optional<rr::ResourceClientRequest> got_req;
    const int which = base::wait::Select({strm->Context().OnDone(), read_err.OnRecv(got_err),
                                          reqs.OnRecv(got_req), wake.OnClosed()});
    if (which == 0) return ctxpkg::Canceled();
    if (which == 1) return got_err ? *got_err : ctxpkg::Canceled();
    if (which == 2) {
      if (!got_req) return ctxpkg::Canceled();
      if (Error err = client->ApplyControl(*got_req)) return err;
      bcast_.HoldLock([&](BroadcastFn bc, WaitChFn) {
        client->tx_queue_.push_back(ControlAck(got_req->control_id));
        bc();
      });
    }
  }
  return end;
}

Error ResourceServer::ResourceRpc(
    const std::shared_ptr<rr::VRPCResourceService_ResourceRpcStream>& strm) {
  return HandleResourceRpc(strm->stream, [this](const Context&, uint32_t id)
                                             -> Result<InvokerPtr> {
    if (id == 0) return errors::Fail(ErrInvalidResourceID());
    InvokerPtr inv;
    std::shared_ptr<RemoteResourceClient> owner;
    InvokerFilter filter;
    bool found = false;
    bcast_.HoldLock([&](BroadcastFn, WaitChFn) {
      filter = filter_;
      for (const auto& [cid, c] : clients_) {
        if (c->released_) continue;
        if (auto it = c->resources_.find(id); it != c->resources_.end()) {
          inv = it->second.mux;
          owner = c;
          found = true;
          return;
        }
        if (auto it = c->attached_.find(id); it != c->attached_.end()) {
          inv = rpc::vrpc::NewClientInvoker(it->second.client);
          found = true;
          return;
        }
      }
    });
    if (!found) return errors::Fail(ErrResourceOrClientReleased());
    if (owner && filter) inv = filter(inv);
    return InvokerPtr(std::make_shared<ServerCallInvoker>(this, inv, owner, id));
  });
}

// ---- client bookkeeping ----

uint32_t RemoteResourceClient::RootResourceID() {
  uint32_t id = 0;
  server_->bcast_.HoldLock([&](BroadcastFn, WaitChFn) { id = root_resource_id_; });
  return id;
}

Result<uint32_t> RemoteResourceClient::AddResourceLocked(uint32_t parent, InvokerPtr inv,
                                                         ResourceValue value, ReleaseFunc release,
                                                         ServerCallContext* call) {
  if (released_) return errors::Fail(ErrClientReleased());
  if (call && call->ended_) return errors::Fail(ctxpkg::Canceled());
  if (parent != 0 && !resources_.contains(parent)) return errors::Fail(ErrResourceNotFound());
  const size_t limit = server_->opts_.max_resources_per_client;
  if (resources_.size() + attached_.size() >= limit) {
    return errors::Fail(errors::Make<ResourceLimitError>(limit));
  }
  const uint32_t id = ++server_->resource_id_ctr_;
  resources_[id] = Tracked{std::move(inv), std::move(value), std::move(release), parent,
                           call != nullptr};
  if (call) call->unpublished_.insert(id);
  if (parent != 0) children_[parent].insert(id);
  return id;
}

Result<uint32_t> RemoteResourceClient::AddResourceValue(InvokerPtr inv, ResourceValue value,
                                                        ReleaseFunc release) {
  Result<uint32_t> id;
  server_->bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
    id = AddResourceLocked(0, std::move(inv), std::move(value), std::move(release), nullptr);
    if (id) wake();
  });
  return id;
}

bool RemoteResourceClient::ReleaseLocked(uint32_t id, bool notify, bool keep_root,
                                         Collected& out) {
  auto it = resources_.find(id);
  if (it == resources_.end()) return false;
  // Pending children go first, deepest first, siblings ascending.
  if (auto ch = children_.find(id); ch != children_.end()) {
    const std::set<uint32_t> kids = ch->second;
    for (uint32_t kid : kids) {
      auto k = resources_.find(kid);
      if (k == resources_.end() || !k->second.pending) continue;
      ReleaseLocked(kid, true, false, out);
    }
  }
  if (keep_root && id == root_resource_id_) return true;
  it = resources_.find(id);
  Tracked t = std::move(it->second);
  resources_.erase(it);
  if (t.parent != 0) {
    if (auto p = children_.find(t.parent); p != children_.end()) {
      p->second.erase(id);
      if (p->second.empty()) children_.erase(p);
    }
  }
  children_.erase(id);
  if (t.release) out.fns.push_back(std::move(t.release));
  if (notify) out.ids.push_back(id);
  return true;
}

void RemoteResourceClient::ReleaseAllUnderLocked(uint32_t id, Collected& out) {
  if (auto ch = children_.find(id); ch != children_.end()) {
    const std::set<uint32_t> kids = ch->second;
    for (uint32_t kid : kids) ReleaseAllUnderLocked(kid, out);
  }
  ReleaseLocked(id, false, false, out);
}

void RemoteResourceClient::QueueReleasedLocked(const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) tx_queue_.push_back(ReleasedNotice(id));
}

Result<ResourceValue> RemoteResourceClient::GetResourceValue(uint32_t id) {
  Result<ResourceValue> v = errors::Fail(ErrResourceNotFound());
  server_->bcast_.HoldLock([&](BroadcastFn, WaitChFn) {
    auto it = resources_.find(id);
    if (it != resources_.end() && it->second.value) v = it->second.value;
  });
  return v;
}

Result<std::shared_ptr<rpc::vrpc::Client>> RemoteResourceClient::GetAttachedResource(uint32_t id) {
  Result<std::shared_ptr<rpc::vrpc::Client>> c = errors::Fail(ErrResourceNotFound());
  server_->bcast_.HoldLock([&](BroadcastFn, WaitChFn) {
    auto it = attached_.find(id);
    if (it != attached_.end()) c = it->second.client;
  });
  return c;
}

bool RemoteResourceClient::ReleaseResource(uint32_t id) {
  Collected out;
  bool tracked = false;
  bool attached = false;
  server_->bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
    tracked = ReleaseLocked(id, true, true, out);
    QueueReleasedLocked(out.ids);
    if (!tracked) attached = attached_.contains(id);
    wake();
  });
  if (attached) {
    RemoveAttached(id, true);
    server_->bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
      tx_queue_.push_back(ReleasedNotice(id));
      wake();
    });
    return true;
  }
  RunAllReleases(out.fns);
  return tracked;
}

Error RemoteResourceClient::AddAttachedResource(uint32_t id, std::string label,
                                                base::context::CancelFunc cancel,
                                                std::shared_ptr<rpc::vrpc::Client> client,
                                                ReleaseFunc release) {
  Error err;
  server_->bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
    if (released_) {
      err = ErrClientReleased();
      return;
    }
    const size_t limit = server_->opts_.max_resources_per_client;
    if (resources_.size() + attached_.size() >= limit) {
      err = errors::Make<ResourceLimitError>(limit);
      return;
    }
    attached_[id] = Attached{std::move(label), std::move(cancel), std::move(release),
                             std::move(client)};
    wake();
  });
  return err;
}

void RemoteResourceClient::RemoveAttachedResource(uint32_t id) { RemoveAttached(id, true); }

void RemoteResourceClient::RemoveAttached(uint32_t id, bool notice) {
  std::optional<Attached> a;
  server_->bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
    auto it = attached_.find(id);
    if (it == attached_.end()) return;
    a = std::move(it->second);
    attached_.erase(it);
    wake();
  });
  if (!a) return;
  if (notice && a->release) a->release();
  a->cancel();
}

Error RemoteResourceClient::ApplyControl(const rr::ResourceClientRequest& req) {
  if (req.control_id == 0 || req.control_id != last_control_id_ + 1) {
    return errors::Errorf("unexpected ResourceClient control ID {} after {}", req.control_id,
                          last_control_id_);
  }
  if (auto* rel = std::get_if<rr::ResourceClientRequest_Release>(&req.body)) {
    if (!rel->release) return errors::New("empty release control");
    const uint32_t id = rel->release->resource_id;
    Error err;
    Collected out;
    bool attached = false;
    server_->bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
      if (released_) {
        err = ErrClientReleased();
        return;
      }
      if (ReleaseLocked(id, false, true, out)) {
        QueueReleasedLocked(out.ids);
        wake();
        return;
      }
      if (attached_.contains(id)) {
        attached = true;
        return;
      }
      if (id < root_resource_id_ || id > server_->resource_id_ctr_) err = ErrResourceNotFound();
    });
    if (err) return err;
    RunAllReleases(out.fns);
    if (attached) RemoveAttached(id, true);
    last_control_id_ = req.control_id;
    return nullptr;
  }
  if (auto* ad = std::get_if<rr::ResourceClientRequest_Adopt>(&req.body)) {
    if (!ad->adopt) return errors::New("empty adopt control");
    const uint32_t id = ad->adopt->resource_id;
    bool ok = false;
    server_->bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
      if (released_) return;
      if (auto it = resources_.find(id); it != resources_.end()) {
        it->second.pending = false;
        wake();
        ok = true;
      } else if (attached_.contains(id)) {
        ok = true;
      } else if (id >= root_resource_id_ && id <= server_->resource_id_ctr_) {
        tx_queue_.push_back(ReleasedNotice(id));
        wake();
        ok = true;
      }
    });
    if (!ok) return ErrResourceNotFound();
    last_control_id_ = req.control_id;
    return nullptr;
  }
  return errors::New("unexpected ResourceClient init/control packet");
}

void RemoteResourceClient::ReleaseGeneration() {
  std::map<uint32_t, Attached> taken;
  server_->bcast_.HoldLock([&](BroadcastFn, WaitChFn) { taken.swap(attached_); });
  for (auto& [id, a] : taken) a.cancel();
  Collected out;
  server_->bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
    released_ = true;
    server_->clients_.erase(client_id_);
    if (root_resource_id_ != 0) ReleaseAllUnderLocked(root_resource_id_, out);
    while (!resources_.empty()) ReleaseAllUnderLocked(resources_.begin()->first, out);
    resources_.clear();
    children_.clear();
    wake();
  });
  RunAllReleases(out.fns);
}

std::shared_ptr<rpc::vrpc::Mux> NewResourceMux(
    std::vector<std::function<Error(rpc::vrpc::Mux&)>> register_fns) {
  auto mux = rpc::vrpc::NewMux();
  for (auto& fn : register_fns) {
    if (Error err = fn(*mux)) {
      fmt::print(stderr, "resource mux: {}\n", err.Message());
      std::abort();
    }
  }
  return mux;
}

}  // namespace kiln::resource::server
