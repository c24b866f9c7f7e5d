// The parts of a resource client shared by its control session and its attach sessions.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "kiln/resource/client/client.h"
#include "base/chan/chan.h"
#include "util/broadcast/broadcast.h"

namespace kiln::resource::client {

// The ordered sender of control requests: the only writer of the control stream after init.
class ControlQueue final : public std::enable_shared_from_this<ControlQueue> {
 public:
  ControlQueue(std::shared_ptr<::resource::VRPCResourceService_ResourceClientClient> strm,
               std::function<void(Error)> on_failure)
      : strm_(std::move(strm)), on_failure_(std::move(on_failure)) {}
  void Start();
  // Refused once closing or retired.
  bool Enqueue(::resource::ResourceClientRequest req);
  // Retires once; on_failure runs only for the first retirement.
  void Retire(Error err);
  // Sends what is queued, then half-closes.
  void Finish();
  // The result of the first send.
  base::chan::Chan<Error> FirstSent() const { return first_sent_; }
  void SetOnFailure(std::function<void(Error)> fn);

 private:
  void SendLoop();
  const std::shared_ptr<::resource::VRPCResourceService_ResourceClientClient> strm_;
  std::function<void(Error)> on_failure_;
  base::chan::Chan<Error> first_sent_ = base::chan::Chan<Error>::Make(1);
  ::util::broadcast::Broadcast bcast_;
  std::deque<::resource::ResourceClientRequest> items_;
  bool closing_ = false;
  bool retired_ = false;
};

class RefImpl;

// References, call clients and control numbering.
class Lifetime final : public std::enable_shared_from_this<Lifetime> {
 public:
  Lifetime(Context ctx, std::shared_ptr<::resource::VRPCResourceServiceClient> service,
           std::shared_ptr<ControlQueue> queue)
      : ctx_(std::move(ctx)), service_(std::move(service)), queue_(std::move(queue)) {}
  ResourceRefPtr CreateReference(uint32_t id);
  void ReleaseRef(RefImpl& ref);
  void RetireResource(uint32_t id, bool server_released);
  void ReleaseAll();
  Error AcknowledgeControl(uint32_t id);
  Error WaitForControls(const Context& ctx);
  Result<std::shared_ptr<rpc::vrpc::Client>> GetClient(RefImpl& ref);

 private:
  friend class RefImpl;
  void EnqueueControlLocked(::resource::ResourceClientRequest req);
  void ClearResourceLocked(uint32_t id, std::vector<base::context::CancelFunc>& cancels);
  OpenResourceRpcFunc Opener(Context base);

  const Context ctx_;
  const std::shared_ptr<::resource::VRPCResourceServiceClient> service_;
  const std::shared_ptr<ControlQueue> queue_;
  std::mutex mtx_;
  bool released_ = false;
  std::map<uint32_t, std::set<RefImpl*>> resources_;
  std::map<uint32_t, std::shared_ptr<rpc::vrpc::Client>> vrpc_clients_;
  std::map<uint32_t, base::context::CancelFunc> resource_contexts_;
  uint32_t control_id_ctr_ = 0;
  uint32_t control_acked_ = 0;
  std::map<uint32_t, base::wait::WaitCh> control_waiters_;
};

class AttachSession;

// The client's attach sessions: at most one current, opened on demand.
class AttachLifetime final : public std::enable_shared_from_this<AttachLifetime> {
 public:
  AttachLifetime(Context attach_ctx, std::shared_ptr<::resource::VRPCResourceServiceClient> service,
                 uint32_t client_handle_id)
      : attach_ctx_(std::move(attach_ctx)),
        service_(std::move(service)),
        client_handle_id_(client_handle_id) {}
  Result<std::shared_ptr<AttachSession>> EnsureSession();
  Result<uint32_t> Attach(const Context& ctx, const std::string& label,
                          std::shared_ptr<rpc::vrpc::Invoker> inv);
  // Detaches from the current session; "no attach session" when there is none.
  Error Detach(uint32_t id);
  std::shared_ptr<AttachSession> Current();
  const Context& AttachContext() const { return attach_ctx_; }
  void Drop(const AttachSession* sess);

 private:
  Result<std::shared_ptr<AttachSession>> Open();
  friend class AttachSession;
  const Context attach_ctx_;
  const std::shared_ptr<::resource::VRPCResourceServiceClient> service_;
  const uint32_t client_handle_id_;
  std::mutex mtx_;
  std::shared_ptr<AttachSession> sess_;
  base::wait::WaitCh init_ch_;
};

}  // namespace kiln::resource::client
