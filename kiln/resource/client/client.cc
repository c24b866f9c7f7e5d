#include "kiln/resource/client/client.h"

#include <algorithm>

#include "base/task/task.h"
#include "kiln/resource/client/internal.h"
#include "rpc/vrpc/stream.h"

namespace kiln::resource::client {

namespace ctxpkg = base::context;
namespace errors = base::errors;
namespace rr = ::resource;
using util::broadcast::BroadcastFn;
using util::broadcast::WaitChFn;

// ---- control queue ----

void ControlQueue::Start() {
  auto self = shared_from_this();
  base::task::Start([self] { self->SendLoop(); });
}

void ControlQueue::SetOnFailure(std::function<void(Error)> fn) {
  bcast_.HoldLock([&](BroadcastFn, WaitChFn) { on_failure_ = std::move(fn); });
}

bool ControlQueue::Enqueue(rr::ResourceClientRequest req) {
  bool ok = false;
  bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
    if (closing_ || retired_) return;
    items_.push_back(std::move(req));
    wake();
    ok = true;
  });
  return ok;
}

void ControlQueue::Retire(Error err) {
  bool first = false;
  std::function<void(Error)> fn;
  bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
    if (retired_) return;
    closing_ = retired_ = true;
    items_.clear();
    wake();
    first = true;
    fn = on_failure_;
  });
  if (first && fn) fn(err);
}

void ControlQueue::Finish() {
  bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
    if (closing_ || retired_) return;
    closing_ = true;
    wake();
  });
}

void ControlQueue::SendLoop() {
  bool first = true;
  for (;;) {
    std::optional<rr::ResourceClientRequest> item;
    base::wait::WaitCh ch;
    bool stop = false;
    bcast_.HoldLock([&](BroadcastFn, WaitChFn wait_ch) {
      if (!items_.empty()) {
        item = std::move(items_.front());
        items_.pop_front();
      } else if (closing_ || retired_) {
        stop = true;
      } else {
        ch = wait_ch();
      }
    });
    if (stop) break;
    if (item) {
      Error err = strm_->Send(*item);
      if (first) {
        first_sent_.TrySend(err);
        first = false;
      }
      if (err) {
        Retire(err);
        break;
      }
      continue;
    }
    if (base::wait::Select({ch.OnClosed(), strm_->Context().OnDone()}) == 1) {
      Error cause = strm_->Context().Cause();
      Retire(cause ? cause : ctxpkg::Canceled());
      break;
    }
  }
  strm_->CloseSend();
}

// ---- references ----

class RefImpl final : public ResourceRef {
 public:
  RefImpl(std::shared_ptr<Lifetime> lt, uint32_t id) : lifetime_(std::move(lt)), id_(id) {}
  ~RefImpl() override { Release(); }
  base::wait::WaitCh Done() override { return done_; }
  Result<std::shared_ptr<rpc::vrpc::Client>> GetClient() override {
    return lifetime_->GetClient(*this);
  }
  uint32_t GetResourceID() const override { return id_; }
  void Release() override { lifetime_->ReleaseRef(*this); }
  bool ReleasedByServer() override {
    std::lock_guard lock(lifetime_->mtx_);
    return server_released_;
  }

 private:
  friend class Lifetime;
  const std::shared_ptr<Lifetime> lifetime_;
  const uint32_t id_;
  bool released_ = false;  // guarded by the lifetime's lock, as the one below
  bool server_released_ = false;
  base::wait::WaitCh done_ = base::wait::WaitCh::Make();
};

void Lifetime::EnqueueControlLocked(rr::ResourceClientRequest req) {
  req.control_id = ++control_id_ctr_;
  if (!queue_->Enqueue(std::move(req))) --control_id_ctr_;
}

ResourceRefPtr Lifetime::CreateReference(uint32_t id) {
  auto ref = std::make_shared<RefImpl>(shared_from_this(), id);
  std::lock_guard lock(mtx_);
  if (released_) {
    ref->released_ = true;
    ref->done_.Close();
    return ref;
  }
  auto [it, created] = resources_.try_emplace(id);
  it->second.insert(ref.get());
  if (created) {
    rr::ResourceClientRequest req;
    req.body.emplace<rr::ResourceClientRequest_Adopt>().adopt.emplace().resource_id = id;
    EnqueueControlLocked(std::move(req));
  }
  return ref;
}

void Lifetime::ClearResourceLocked(uint32_t id, std::vector<ctxpkg::CancelFunc>& cancels) {
  if (auto it = resource_contexts_.find(id); it != resource_contexts_.end()) {
    cancels.push_back(it->second);
    resource_contexts_.erase(it);
  }
  resources_.erase(id);
  vrpc_clients_.erase(id);
}

void Lifetime::ReleaseRef(RefImpl& ref) {
  std::vector<ctxpkg::CancelFunc> cancels;
  {
    std::lock_guard lock(mtx_);
    if (ref.released_) return;
    ref.released_ = true;
    ref.done_.Close();
    auto it = resources_.find(ref.id_);
    if (it == resources_.end()) return;
    it->second.erase(&ref);
    if (it->second.empty()) {
      ClearResourceLocked(ref.id_, cancels);
      rr::ResourceClientRequest req;
      req.body.emplace<rr::ResourceClientRequest_Release>().release.emplace().resource_id =
          ref.id_;
      EnqueueControlLocked(std::move(req));
    }
  }
  for (auto& c : cancels) c();
}

void Lifetime::RetireResource(uint32_t id, bool server_released) {
  std::vector<ctxpkg::CancelFunc> cancels;
  {
    std::lock_guard lock(mtx_);
    auto it = resources_.find(id);
    if (it == resources_.end()) return;
    for (RefImpl* r : it->second) {
      if (r->released_) continue;
      r->server_released_ = server_released;
      r->released_ = true;
      r->done_.Close();
    }
    ClearResourceLocked(id, cancels);
  }
  for (auto& c : cancels) c();
}

void Lifetime::ReleaseAll() {
  std::lock_guard lock(mtx_);
  if (released_) return;
  released_ = true;
  std::vector<uint32_t> ids;
  for (auto& [id, refs] : resources_) {
    ids.push_back(id);
    for (RefImpl* r : refs) {
      r->released_ = true;
      r->done_.Close();
    }
  }
  for (auto& [id, c] : resource_contexts_) c();
  resources_.clear();
  vrpc_clients_.clear();
  resource_contexts_.clear();
  for (uint32_t id : ids) {
    rr::ResourceClientRequest req;
    req.body.emplace<rr::ResourceClientRequest_Release>().release.emplace().resource_id = id;
    EnqueueControlLocked(std::move(req));
  }
}

Error Lifetime::AcknowledgeControl(uint32_t id) {
  std::vector<base::wait::WaitCh> wake;
  {
    std::lock_guard lock(mtx_);
    if (id == 0 || id != control_acked_ + 1 || id > control_id_ctr_) {
      return errors::Errorf("unexpected ResourceClient control acknowledgment {} after {}", id,
                            control_acked_);
    }
    control_acked_ = id;
    for (auto it = control_waiters_.begin(); it != control_waiters_.end() && it->first <= id;) {
      wake.push_back(it->second);
      it = control_waiters_.erase(it);
    }
  }
  for (auto& w : wake) w.Close();
  return nullptr;
}

Error Lifetime::WaitForControls(const Context& ctx) {
  base::wait::WaitCh ch;
  {
    std::lock_guard lock(mtx_);
    if (control_acked_ >= control_id_ctr_) return nullptr;
    auto [it, created] = control_waiters_.try_emplace(control_id_ctr_);
    if (created) it->second = base::wait::WaitCh::Make();
    ch = it->second;
  }
  const int which = base::wait::Select({ctx_.OnDone(), ctx.OnDone(), ch.OnClosed()});
  if (which == 0) return ctx_.Cause() ? ctx_.Cause() : ctx_.Err();
  if (which == 1) return ctx.Cause() ? ctx.Cause() : ctx.Err();
  return nullptr;
}

namespace {

// Waits for the controls sent before each call, and retires the resource on a refusal.
class OrderedResourceClient final : public rpc::vrpc::Client {
 public:
  OrderedResourceClient(std::weak_ptr<Lifetime> lt, uint32_t id,
                        std::shared_ptr<rpc::vrpc::Client> calls,
                        std::shared_ptr<rpc::vrpc::Client> streams)
      : lifetime_(std::move(lt)), id_(id), calls_(std::move(calls)), streams_(std::move(streams)) {}

  Error ExecCall(const Context& ctx, std::string_view service, std::string_view method,
                 const rpc::vrpc::Message& in, rpc::vrpc::Message& out) override {
    auto lt = lifetime_.lock();
    if (!lt) return ErrResourceOrClientReleased();
    if (Error err = lt->WaitForControls(ctx)) return err;
    return Check(*lt, calls_->ExecCall(ctx, service, method, in, out));
  }
  Result<StreamPtr> NewStream(const Context& ctx, std::string_view service,
                              std::string_view method, const rpc::vrpc::Message* first) override {
    auto lt = lifetime_.lock();
    if (!lt) return errors::Fail(ErrResourceOrClientReleased());
    if (Error err = lt->WaitForControls(ctx)) return errors::Fail(err);
    Result<StreamPtr> s = streams_->NewStream(ctx, service, method, first);
    if (!s) Check(*lt, s.error());
    return s;
  }

 private:
  Error Check(Lifetime& lt, Error err) {
    const auto code = FailureCodeOf(err);
    if (code == rr::RESOURCE_FAILURE_CODE_RESOURCE_NOT_FOUND ||
        code == rr::RESOURCE_FAILURE_CODE_INVALID_RESOURCE_ID ||
        code == rr::RESOURCE_FAILURE_CODE_RESOURCE_OR_CLIENT_RELEASED) {
      lt.RetireResource(id_, false);
    }
    return err;
  }
  std::weak_ptr<Lifetime> lifetime_;
  const uint32_t id_;
  std::shared_ptr<rpc::vrpc::Client> calls_, streams_;
};

}  // namespace

OpenResourceRpcFunc Lifetime::Opener(Context base) {
  auto service = service_;
  return [service, base](const Context& caller) -> Result<StreamPtr> {
    auto [call_ctx, cancel] = ctxpkg::WithCancel(caller);
    ctxpkg::StopFunc stop = ctxpkg::AfterFunc(base, [cancel = cancel] { cancel(); });
    auto release = [stop, cancel = cancel] {
      stop();
      cancel();
    };
    auto s = service->ResourceRpc(call_ctx);
    if (!s) {
      release();
      return errors::Fail(s.error());
    }
    return rpc::vrpc::NewStreamWithClose((*s)->stream, [release] {
      release();
      return Error();
    });
  };
}

Result<std::shared_ptr<rpc::vrpc::Client>> Lifetime::GetClient(RefImpl& ref) {
  std::lock_guard lock(mtx_);
  if (ref.released_) return errors::Fail(ErrResourceOrClientReleased());
  if (auto it = vrpc_clients_.find(ref.id_); it != vrpc_clients_.end()) return it->second;
  if (!resources_.contains(ref.id_)) return errors::Fail(ErrResourceNotFound());
  auto [sctx, scancel] = ctxpkg::WithCancel(ctx_);
  resource_contexts_[ref.id_] = scancel;
  auto c = std::make_shared<OrderedResourceClient>(
      weak_from_this(), ref.id_, NewResourceRpcClient(Opener(ctx_), ref.id_),
      NewResourceRpcClient(Opener(sctx), ref.id_));
  vrpc_clients_[ref.id_] = c;
  return std::shared_ptr<rpc::vrpc::Client>(c);
}

// ---- the client ----

Result<std::shared_ptr<Client>> NewClient(
    const Context& ctx, std::shared_ptr<rr::VRPCResourceServiceClient> service) {
  auto [sctx, cancel] = ctxpkg::WithCancel(ctx);
  auto opened = service->ResourceClient(sctx);
  if (!opened) {
    cancel();
    return errors::Fail(errors::Wrap(opened.error(), "start resource client stream"));
  }
  auto strm = *opened;
  std::shared_ptr<Client> c(new Client());
  std::weak_ptr<Client> weak = c;
  auto queue = std::make_shared<ControlQueue>(strm, [weak](Error) {
    if (auto self = weak.lock()) self->Retire();
  });
  queue->Start();
  rr::ResourceClientRequest init;
  init.body.emplace<rr::ResourceClientRequest_Init>().init.emplace();
  if (!queue->Enqueue(std::move(init))) {
    cancel();
    return errors::Fail(errors::New("resource client control queue closed before init"));
  }
  std::optional<Error> first;
  if (base::wait::Select({sctx.OnDone(), queue->FirstSent().OnRecv(first)}) == 0) {
    cancel();
    return errors::Fail(ctx.Err() ? ctx.Err() : ctxpkg::Canceled());
  }
  if (first && *first) {
    cancel();
    return errors::Fail(errors::Wrap(*first, "send resource client init"));
  }
  Result<rr::ResourceClientResponse> resp = strm->Recv();
  if (!resp) {
    cancel();
    queue->Retire(resp.error());
    return errors::Fail(errors::Wrap(resp.error(), "receive resource client init"));
  }
  auto* ri = std::get_if<rr::ResourceClientResponse_Init>(&resp->body);
  if (!ri || !ri->init) {
    cancel();
    queue->Retire(nullptr);
    return errors::Fail(errors::New("unexpected non-init msg as first response to ResourceClient"));
  }
  if (ri->init->client_handle_id == 0 || ri->init->root_resource_id == 0) {
    cancel();
    queue->Retire(nullptr);
    return errors::Fail(errors::New("resource client init returned an empty handle or root ID"));
  }
  c->ctx_ = sctx;
  c->cancel_ = cancel;
  std::tie(c->attach_ctx_, c->cancel_attach_) = ctxpkg::WithCancel(sctx);
  c->service_ = service;
  c->client_handle_id_ = ri->init->client_handle_id;
  c->root_resource_id_ = ri->init->root_resource_id;
  c->controls_ = queue;
  c->lifetime_ = std::make_shared<Lifetime>(sctx, service, queue);
  c->attach_ = std::make_shared<AttachLifetime>(c->attach_ctx_, service, c->client_handle_id_);
  base::task::Start([c, strm] { c->ReadLoop(strm); });
  return c;
}

Client::~Client() = default;

Result<uint32_t> Client::AttachResource(const Context& ctx, const std::string& label,
                                        std::shared_ptr<rpc::vrpc::Invoker> inv) {
  return attach_->Attach(ctx, label, std::move(inv));
}

Error Client::DetachResource(const Context&, uint32_t id) { return attach_->Detach(id); }

void Client::ReadLoop(std::shared_ptr<rr::VRPCResourceService_ResourceClientClient> strm) {
  for (;;) {
    Result<rr::ResourceClientResponse> resp = strm->Recv();
    if (!resp) break;
    if (auto* rel = std::get_if<rr::ResourceClientResponse_ResourceReleased>(&resp->body)) {
      lifetime_->RetireResource(rel->resource_released.value_or_default().resource_id, true);
    } else if (auto* ack = std::get_if<rr::ResourceClientResponse_ControlAck>(&resp->body)) {
      if (!ack->control_ack) break;
      if (lifetime_->AcknowledgeControl(ack->control_ack->control_id)) break;
    }
  }
  controls_->Retire(errors::New("resource client stream closed"));
  Retire();
  strm->Close();
  done_.Close();
}

void Client::Retire() {
  lifetime_->ReleaseAll();
  cancel_attach_();
  cancel_();
}

ResourceRefPtr Client::AccessRootResource() { return CreateResourceReference(root_resource_id_); }

ResourceRefPtr Client::CreateResourceReference(uint32_t id) {
  return lifetime_->CreateReference(id);
}

void Client::Release() {
  lifetime_->ReleaseAll();
  cancel_attach_();
  controls_->Finish();
}

}  // namespace kiln::resource::client
