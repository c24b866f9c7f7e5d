// The server end of attach streams: resources a client serves itself, called back over a
// multiplexed connection inside the stream.
#include <mutex>
#include <vector>

#include "kiln/resource/attach_rwc.h"
#include "kiln/resource/server/server.h"
#include "rpc/vrpc/server.h"

namespace kiln::resource::server {

namespace rr = ::resource;
namespace errors = base::errors;
using util::broadcast::BroadcastFn;
using util::broadcast::WaitChFn;

class ServerAttachSession final : public std::enable_shared_from_this<ServerAttachSession> {
 public:
  ServerAttachSession(ResourceServer* server,
                      std::shared_ptr<rr::VRPCResourceService_ResourceAttachStream> strm,
                      std::shared_ptr<RemoteResourceClient> client, Context ctx,
                      base::context::CancelFunc cancel)
      : server_(server),
        strm_(std::move(strm)),
        client_(std::move(client)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {}

  Error Send(const rr::ResourceAttachResponse& r) {
    std::lock_guard lock(write_mu_);
    return strm_->Send(r);
  }

  // The next mux_data bytes; adds and detaches are handled on the way.
  Result<std::string> RecvMuxData() {
    Result<rr::ResourceAttachRequest> req = strm_->Recv();
    if (!req) {
      cancel_();
      return errors::Fail(req.error());
    }
    if (auto* d = std::get_if<rr::ResourceAttachRequest_MuxData>(&req->body)) {
      return std::move(d->mux_data);
    }
    if (auto* a = std::get_if<rr::ResourceAttachRequest_Add>(&req->body)) {
      const rr::ResourceAttachAdd& add = a->add.value_or_default();
      HandleAdd(add.attach_id, add.label);
    } else if (auto* d = std::get_if<rr::ResourceAttachRequest_Detach>(&req->body)) {
      HandleDetach(d->detach.value_or_default().resource_id);
    }
    return std::string();
  }

  void HandleAdd(uint32_t attach_id, const std::string& label) {
    uint32_t id = 0;
    server_->bcast_.HoldLock([&](BroadcastFn, WaitChFn) { id = ++server_->resource_id_ctr_; });
    auto [rctx, rcancel] = base::context::WithCancel(ctx_);
    auto rclient = NewRoutedClientWithDone(vclient_, id, rctx.Done());
    std::weak_ptr<ServerAttachSession> weak = weak_from_this();
    Error err = client_->AddAttachedResource(id, label, rcancel, rclient, [weak, id] {
      if (auto self = weak.lock()) {
        rr::ResourceAttachResponse r;
        r.body.emplace<rr::ResourceAttachResponse_DetachAck>().detach_ack.emplace().resource_id =
            id;
        self->Send(r);
      }
    });
    rr::ResourceAttachResponse resp;
    auto& ack = resp.body.emplace<rr::ResourceAttachResponse_AddAck>().add_ack.emplace();
    ack.attach_id = attach_id;
    if (err) {
      rcancel();
      ack.failure = FailureFromError(err);
    } else {
      {
        std::lock_guard lock(added_mu_);
        added_.push_back(id);
      }
      ack.resource_id = id;
    }
    Send(resp);
  }

  void HandleDetach(uint32_t id) {
    client_->RemoveAttached(id, false);
    {
      std::lock_guard lock(added_mu_);
      std::erase(added_, id);
    }
    rr::ResourceAttachResponse r;
    r.body.emplace<rr::ResourceAttachResponse_DetachAck>().detach_ack.emplace().resource_id = id;
    Send(r);
  }

  Error Run() {
    std::weak_ptr<ServerAttachSession> weak = weak_from_this();
    auto rwc = std::make_shared<AttachMuxDataRwc>(
        [weak](std::string b) -> Error {
          auto self = weak.lock();
          if (!self) return base::context::Canceled();
          rr::ResourceAttachResponse r;
          r.body = rr::ResourceAttachResponse_MuxData{std::move(b)};
          return self->Send(r);
        },
        [weak]() -> Result<std::string> {
          auto self = weak.lock();
          if (!self) return errors::Fail(base::context::Canceled());
          return self->RecvMuxData();
        });
    auto ready = base::wait::WaitCh::Make();
    auto mc_holder = std::make_shared<std::shared_ptr<rpc::vrpc::MuxedConn>>();
    base::context::Context sess_ctx = ctx_;
    vclient_ = rpc::vrpc::NewClient(
        [ready, mc_holder, sess_ctx](const base::context::Context& ctx,
                                     rpc::vrpc::DataHandler data, rpc::vrpc::CloseHandler close)
            -> Result<std::shared_ptr<rpc::vrpc::PacketWriter>> {
          const int which =
              base::wait::Select({ready.OnClosed(), ctx.OnDone(), sess_ctx.OnDone()});
          if (which == 1) return errors::Fail(ctx.Err());
          if (which == 2) return errors::Fail(sess_ctx.Err());
          if (!*mc_holder) return errors::Fail(base::context::Canceled());
          return rpc::vrpc::NewOpenStreamWithMuxedConn(*mc_holder)(ctx, std::move(data),
                                                                   std::move(close));
        });
    Result<std::shared_ptr<rpc::vrpc::MuxedConn>> mc =
        rpc::vrpc::NewMuxedConnWithRwc(ctx_, rwc, true);
    if (!mc) {
      ready.Close();
      Cleanup();
      return mc.error();
    }
    *mc_holder = *mc;
    ready.Close();
    base::wait::Select({ctx_.OnDone()});
    (*mc)->Close();
    Cleanup();
    return nullptr;
  }

  void Cleanup() {
    std::vector<uint32_t> ids;
    {
      std::lock_guard lock(added_mu_);
      ids.swap(added_);
    }
    for (uint32_t id : ids) client_->RemoveAttached(id, false);
    cancel_();
  }

 private:
  ResourceServer* const server_;
  const std::shared_ptr<rr::VRPCResourceService_ResourceAttachStream> strm_;
  const std::shared_ptr<RemoteResourceClient> client_;
  const Context ctx_;
  const base::context::CancelFunc cancel_;
  std::shared_ptr<rpc::vrpc::Client> vclient_;
  std::mutex write_mu_;
  std::mutex added_mu_;
  std::vector<uint32_t> added_;
};

Error ResourceServer::ResourceAttach(
    const std::shared_ptr<rr::VRPCResourceService_ResourceAttachStream>& strm) {
  Result<rr::ResourceAttachRequest> first = strm->Recv();
  if (!first) return first.error();
  auto* init = std::get_if<rr::ResourceAttachRequest_Init>(&first->body);
  if (!init || !init->init) return errors::New("expected init packet");
  std::shared_ptr<RemoteResourceClient> client;
  bcast_.HoldLock([&](BroadcastFn, WaitChFn) {
    auto it = clients_.find(init->init->client_handle_id);
    if (it != clients_.end() && !it->second->released_) client = it->second;
  });
  rr::ResourceAttachResponse ack;
  auto& a = ack.body.emplace<rr::ResourceAttachResponse_Ack>().ack.emplace();
  if (!client) {
    a.failure = FailureFromError(ErrClientReleased());
    strm->Send(ack);
    return ErrResourceOrClientReleased();
  }
  if (Error err = strm->Send(ack)) return err;
  auto [ctx, cancel] = base::context::WithCancel(strm->Context());
  auto sess = std::make_shared<ServerAttachSession>(this, strm, client, ctx, cancel);
  return sess->Run();
}

}  // namespace kiln::resource::server
