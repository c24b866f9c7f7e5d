// The client end of attach streams: invokers of this process offered to the server side, which
// calls them over a multiplexed connection inside the stream.
#include <map>
#include <set>

#include "base/task/task.h"
#include "kiln/resource/attach_rwc.h"
#include "kiln/resource/client/internal.h"
#include "rpc/vrpc/server.h"

namespace kiln::resource::client {

namespace ctxpkg = base::context;
namespace errors = base::errors;
namespace rr = ::resource;

namespace {

struct AttachResult {
  uint32_t resource_id = 0;
  Error err;
};

struct PendingAttach {
  base::chan::Chan<AttachResult> ch = base::chan::Chan<AttachResult>::Make(1);
  bool canceled = false;
  bool resolved = false;
  AttachResult result;
};

struct AttachSendRequest {
  rr::ResourceAttachRequest req;
  base::chan::Chan<Error> err_ch;
};

rr::ResourceAttachRequest DetachRequest(uint32_t id) {
  rr::ResourceAttachRequest r;
  r.body.emplace<rr::ResourceAttachRequest_Detach>().detach.emplace().resource_id = id;
  return r;
}

}  // namespace

class AttachSession final : public std::enable_shared_from_this<AttachSession> {
 public:
  AttachSession(std::shared_ptr<AttachLifetime> owner, Context ctx, ctxpkg::CancelFunc cancel,
                std::shared_ptr<rr::VRPCResourceService_ResourceAttachClient> strm)
      : owner_(std::move(owner)), ctx_(std::move(ctx)), cancel_(std::move(cancel)),
        strm_(std::move(strm)), router_(NewRoutedInvoker()) {}

  Error Start();
  Error Send(rr::ResourceAttachRequest req);
  Result<uint32_t> Attach(const Context& ctx, const std::string& label,
                          std::shared_ptr<rpc::vrpc::Invoker> inv);
  void ReleaseAttachedLocally(uint32_t id);
  void SetRelease(uint32_t id, ReleaseFunc fn);
  void Close();
  const std::shared_ptr<AttachLifetime>& Owner() const { return owner_; }

 private:
  Result<std::string> RecvMuxData();
  void Resolve(const rr::ResourceAttachAddAck& ack);
  void CancelPending(uint32_t attach_id);
  void FailAll(const Error& err);
  void SendDetachLater(uint32_t id) {
    auto self = shared_from_this();
    base::task::Start([self, id] { self->Send(DetachRequest(id)); });
  }

  const std::shared_ptr<AttachLifetime> owner_;
  const Context ctx_;
  const ctxpkg::CancelFunc cancel_;
  const std::shared_ptr<rr::VRPCResourceService_ResourceAttachClient> strm_;
  const std::shared_ptr<RoutedInvoker> router_;
  std::shared_ptr<rpc::vrpc::MuxedConn> mc_;
  base::chan::Chan<AttachSendRequest> send_ch_ = base::chan::Chan<AttachSendRequest>::Make(1);
  std::once_flag close_once_;

  std::mutex mu_;  // the three below
  std::set<uint32_t> muxes_;
  std::map<uint32_t, ReleaseFunc> release_fns_;
  bool released_ = false;

  std::mutex acks_mtx_;  // the two below
  uint32_t next_id_ = 0;
  std::map<uint32_t, std::shared_ptr<PendingAttach>> pending_;
};

namespace {

// One incoming call on an attached resource, as its service code sees the calling client.
class AttachedInvocation final : public ResourceClientContext {
 public:
  AttachedInvocation(std::shared_ptr<AttachLifetime> lt, base::context::Context call_ctx)
      : lifetime_(std::move(lt)), ctx_(std::move(call_ctx)) {}

  const base::context::Context& Context() const override { return lifetime_->AttachContext(); }
  Result<uint32_t> AddResourceValue(std::shared_ptr<rpc::vrpc::Invoker> inv, ResourceValue,
                                    ReleaseFunc release) override {
    std::lock_guard lock(mtx_);
    if (ended_) return errors::Fail(ctxpkg::Canceled());
    Result<std::shared_ptr<AttachSession>> sess = lifetime_->EnsureSession();
    if (!sess) return errors::Fail(sess.error());
    Result<uint32_t> id = (*sess)->Attach(ctx_, "attached-child", std::move(inv));
    if (!id) return id;
    (*sess)->SetRelease(*id, std::move(release));
    pending_[*id] = *sess;
    return id;
  }
  bool ReleaseResource(uint32_t id) override {
    if (lifetime_->Detach(id)) return false;
    std::lock_guard lock(mtx_);
    pending_.erase(id);
    return true;
  }
  Result<ResourceValue> GetResourceValue(uint32_t) override {
    return errors::Fail(ErrResourceNotFound());
  }
  Result<std::shared_ptr<rpc::vrpc::Client>> GetAttachedResource(uint32_t) override {
    return errors::Fail(ErrResourceNotFound());
  }

  Error Publish(rpc::vrpc::Stream& inner, const rpc::vrpc::Message& msg) {
    std::lock_guard lock(mtx_);
    if (Error err = inner.Context().Err()) return err;
    if (Error err = inner.MsgSend(msg)) return err;
    pending_.clear();
    return nullptr;
  }

  // Children never sent are detached when the call ends.
  void ReleasePending() {
    std::map<uint32_t, std::shared_ptr<AttachSession>> taken;
    {
      std::lock_guard lock(mtx_);
      ended_ = true;
      taken.swap(pending_);
    }
    for (auto& [id, sess] : taken) {
      sess->ReleaseAttachedLocally(id);
      sess->Send(DetachRequest(id));
    }
  }

 private:
  const std::shared_ptr<AttachLifetime> lifetime_;
  const base::context::Context ctx_;
  std::mutex mtx_;
  std::map<uint32_t, std::shared_ptr<AttachSession>> pending_;
  bool ended_ = false;
};

// Serves calls on one attached resource with the user's invoker.
class AttachedResourceInvoker final : public rpc::vrpc::Invoker {
 public:
  AttachedResourceInvoker(std::shared_ptr<AttachLifetime> lt,
                          std::shared_ptr<rpc::vrpc::Invoker> mux)
      : lifetime_(std::move(lt)), mux_(std::move(mux)) {}
  rpc::vrpc::InvokeResult InvokeMethod(std::string_view service_id, std::string_view method_id,
                                       const StreamPtr& strm) override {
    auto [call_ctx, cancel] = ctxpkg::WithCancel(strm->Context());
    auto inv = std::make_shared<AttachedInvocation>(lifetime_, call_ctx);
    base::context::Context with = WithResourceClientContext(call_ctx, inv);
    auto wrapped = std::make_shared<ResourceCallStream>(
        strm, with, [inv](rpc::vrpc::Stream& inner, const rpc::vrpc::Message& msg) {
          return inv->Publish(inner, msg);
        });
    rpc::vrpc::InvokeResult res = mux_->InvokeMethod(service_id, method_id, wrapped);
    inv->ReleasePending();
    cancel();
    return res;
  }

 private:
  std::shared_ptr<AttachLifetime> lifetime_;
  std::shared_ptr<rpc::vrpc::Invoker> mux_;
};

}  // namespace

// ---- session ----

Error AttachSession::Start() {
  auto self = shared_from_this();
  base::task::Start([self] {
    for (;;) {
      Result<std::optional<AttachSendRequest>> got = self->send_ch_.Recv(self->ctx_);
      if (!got || !*got) return;
      Error err = self->strm_->Send((*got)->req);
      (*got)->err_ch.TrySend(err);
    }
  });
  std::weak_ptr<AttachSession> weak = self;
  auto rwc = std::make_shared<AttachMuxDataRwc>(
      [weak](std::string b) -> Error {
        auto s = weak.lock();
        if (!s) return ctxpkg::Canceled();
        rr::ResourceAttachRequest r;
        r.body = rr::ResourceAttachRequest_MuxData{std::move(b)};
        return s->Send(std::move(r));
      },
      [weak]() -> Result<std::string> {
        auto s = weak.lock();
        if (!s) return errors::Fail(ctxpkg::Canceled());
        return s->RecvMuxData();
      });
  Result<std::shared_ptr<rpc::vrpc::MuxedConn>> mc =
      rpc::vrpc::NewMuxedConnWithRwc(ctx_, rwc, false);
  if (!mc) {
    Close();
    return mc.error();
  }
  mc_ = *mc;
  base::task::Start([self] {
    rpc::vrpc::Server server(self->router_);
    server.AcceptMuxedConn(self->ctx_, self->mc_);
    self->Close();
  });
  return nullptr;
}

Result<std::string> AttachSession::RecvMuxData() {
  Result<rr::ResourceAttachResponse> resp = strm_->Recv();
  if (!resp) return errors::Fail(resp.error());
  if (auto* d = std::get_if<rr::ResourceAttachResponse_MuxData>(&resp->body)) {
    return std::move(d->mux_data);
  }
  if (auto* a = std::get_if<rr::ResourceAttachResponse_AddAck>(&resp->body)) {
    Resolve(a->add_ack.value_or_default());
  } else if (auto* d = std::get_if<rr::ResourceAttachResponse_DetachAck>(&resp->body)) {
    ReleaseAttachedLocally(d->detach_ack.value_or_default().resource_id);
  }
  return std::string();
}

Error AttachSession::Send(rr::ResourceAttachRequest req) {
  AttachSendRequest sr{std::move(req), base::chan::Chan<Error>::Make(1)};
  auto err_ch = sr.err_ch;
  if (Error err = send_ch_.Send(ctx_, std::move(sr))) return err;
  Result<std::optional<Error>> got = err_ch.Recv(ctx_);
  if (!got) return got.error();
  return *got ? **got : ctxpkg::Canceled();
}

void AttachSession::Resolve(const rr::ResourceAttachAddAck& ack) {
  std::shared_ptr<PendingAttach> deliver;
  bool detach = false;
  {
    std::lock_guard lock(acks_mtx_);
    auto it = pending_.find(ack.attach_id);
    if (it == pending_.end() || it->second->resolved) return;
    if (it->second->canceled) {
      pending_.erase(it);
      detach = !ack.failure;
    } else {
      it->second->resolved = true;
      it->second->result = ack.failure ? AttachResult{0, ErrorFromFailure(ack.failure.get())}
                                       : AttachResult{ack.resource_id, nullptr};
      deliver = it->second;
    }
  }
  if (detach) SendDetachLater(ack.resource_id);
  if (deliver) deliver->ch.TrySend(deliver->result);
}

void AttachSession::CancelPending(uint32_t attach_id) {
  uint32_t detach_id = 0;
  {
    std::lock_guard lock(acks_mtx_);
    auto it = pending_.find(attach_id);
    if (it == pending_.end()) return;
    if (it->second->resolved) {
      if (!it->second->result.err) detach_id = it->second->result.resource_id;
      pending_.erase(it);
    } else {
      it->second->canceled = true;
    }
  }
  if (detach_id) SendDetachLater(detach_id);
}

void AttachSession::FailAll(const Error& err) {
  std::map<uint32_t, std::shared_ptr<PendingAttach>> taken;
  {
    std::lock_guard lock(acks_mtx_);
    taken.swap(pending_);
  }
  for (auto& [id, p] : taken) {
    if (!p->resolved) p->ch.TrySend(AttachResult{0, err});
  }
}

Result<uint32_t> AttachSession::Attach(const Context& ctx, const std::string& label,
                                       std::shared_ptr<rpc::vrpc::Invoker> inv) {
  auto p = std::make_shared<PendingAttach>();
  uint32_t attach_id = 0;
  {
    std::lock_guard lock(acks_mtx_);
    attach_id = ++next_id_;
    pending_[attach_id] = p;
  }
  rr::ResourceAttachRequest req;
  auto& add = req.body.emplace<rr::ResourceAttachRequest_Add>().add.emplace();
  add.attach_id = attach_id;
  add.label = label;
  if (Error err = Send(std::move(req))) {
    std::lock_guard lock(acks_mtx_);
    pending_.erase(attach_id);
    return errors::Fail(err);
  }
  std::optional<AttachResult> got;
  const int which = base::wait::Select({p->ch.OnRecv(got), ctx_.OnDone(), ctx.OnDone()});
  if (which != 0 || !got) {
    CancelPending(attach_id);
    return errors::Fail(which == 2 ? ctx.Err() : ctxpkg::Canceled());
  }
  {
    std::lock_guard lock(acks_mtx_);
    pending_.erase(attach_id);
  }
  if (got->err) return errors::Fail(got->err);
  {
    std::lock_guard lock(mu_);
    if (released_) return errors::Fail(ctxpkg::Canceled());
    router_->SetMux(got->resource_id, std::make_shared<AttachedResourceInvoker>(owner_, inv));
    muxes_.insert(got->resource_id);
  }
  return got->resource_id;
}

void AttachSession::ReleaseAttachedLocally(uint32_t id) {
  ReleaseFunc fn;
  bool routed = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = release_fns_.find(id); it != release_fns_.end()) {
      fn = std::move(it->second);
      release_fns_.erase(it);
    }
    routed = muxes_.erase(id) > 0;
  }
  if (routed) router_->RemoveMux(id);
  if (fn) fn();
}

void AttachSession::SetRelease(uint32_t id, ReleaseFunc fn) {
  if (!fn) return;
  bool now = false;
  {
    std::lock_guard lock(mu_);
    if (released_ || !muxes_.contains(id)) {
      now = true;
    } else {
      release_fns_[id] = fn;
    }
  }
  if (now) fn();
}

void AttachSession::Close() {
  std::call_once(close_once_, [this] {
    std::set<uint32_t> ids;
    std::map<uint32_t, ReleaseFunc> fns;
    {
      std::lock_guard lock(mu_);
      if (!released_) {
        released_ = true;
        ids.swap(muxes_);
        fns.swap(release_fns_);
      }
    }
    cancel_();
    if (mc_) mc_->Close();
    strm_->Close();
    owner_->Drop(this);
    FailAll(ctxpkg::Canceled());
    for (uint32_t id : ids) router_->RemoveMux(id);
    for (auto& [id, fn] : fns) {
      if (fn) fn();
    }
  });
}

// ---- lifetime ----

std::shared_ptr<AttachSession> AttachLifetime::Current() {
  std::lock_guard lock(mtx_);
  return sess_;
}

void AttachLifetime::Drop(const AttachSession* sess) {
  std::lock_guard lock(mtx_);
  if (sess_.get() == sess) sess_.reset();
}

Result<std::shared_ptr<AttachSession>> AttachLifetime::EnsureSession() {
  for (;;) {
    base::wait::WaitCh wait;
    {
      std::lock_guard lock(mtx_);
      if (sess_) return sess_;
      if (init_ch_.IsNull()) {
        init_ch_ = base::wait::WaitCh::Make();
      } else {
        wait = init_ch_;
      }
    }
    if (!wait.IsNull()) {
      if (base::wait::Select({wait.OnClosed(), attach_ctx_.OnDone()}) == 1) {
        return errors::Fail(attach_ctx_.Err());
      }
      continue;
    }
    Result<std::shared_ptr<AttachSession>> opened = Open();
    base::wait::WaitCh done;
    {
      std::lock_guard lock(mtx_);
      if (opened) sess_ = *opened;
      done = std::exchange(init_ch_, base::wait::WaitCh());
    }
    done.Close();
    return opened;
  }
}

Result<std::shared_ptr<AttachSession>> AttachLifetime::Open() {
  auto opened = service_->ResourceAttach(attach_ctx_);
  if (!opened) return errors::Fail(opened.error());
  auto strm = *opened;
  rr::ResourceAttachRequest init;
  init.body.emplace<rr::ResourceAttachRequest_Init>().init.emplace().client_handle_id =
      client_handle_id_;
  Error err = strm->Send(init);
  Result<rr::ResourceAttachResponse> resp;
  if (!err) {
    resp = strm->Recv();
    if (!resp) err = resp.error();
  }
  if (!err) {
    auto* ack = std::get_if<rr::ResourceAttachResponse_Ack>(&resp->body);
    if (!ack || !ack->ack) {
      err = errors::New("expected ack packet");
    } else if (ack->ack->failure) {
      err = ErrorFromFailure(ack->ack->failure.get());
    }
  }
  if (err) {
    strm->Close();
    return errors::Fail(err);
  }
  auto [ctx, cancel] = ctxpkg::WithCancel(attach_ctx_);
  auto sess = std::make_shared<AttachSession>(shared_from_this(), ctx, cancel, strm);
  if (Error start_err = sess->Start()) return errors::Fail(start_err);
  return sess;
}

Result<uint32_t> AttachLifetime::Attach(const Context& ctx, const std::string& label,
                                        std::shared_ptr<rpc::vrpc::Invoker> inv) {
  Result<std::shared_ptr<AttachSession>> sess = EnsureSession();
  if (!sess) return errors::Fail(sess.error());
  return (*sess)->Attach(ctx, label, std::move(inv));
}

Error AttachLifetime::Detach(uint32_t id) {
  std::shared_ptr<AttachSession> sess = Current();
  if (!sess) return errors::New("no attach session");
  if (Error err = sess->Send(DetachRequest(id))) return err;
  sess->ReleaseAttachedLocally(id);
  return nullptr;
}

}  // namespace kiln::resource::client
