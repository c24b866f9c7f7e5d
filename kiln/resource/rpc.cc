#include "kiln/resource/rpc.h"

#include <charconv>
#include <utility>
#include <vector>

#include "base/task/task.h"
#include "rpc/rpcstream/rpcstream.h"
#include "rpc/vrpc/call.h"
#include "rpc/vrpc/errors.h"
#include "rpc/vrpc/packet_rw.h"
#include "util/broadcast/broadcast.h"

namespace kiln::resource {

namespace ctxpkg = base::context;
namespace errors = base::errors;
using ::resource::ResourceRpcPacket;
using rpc::rpcstream::RpcStreamPacket;

namespace {

// Runs a function when the scope ends.
class RpcScopeExit {
 public:
  explicit RpcScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~RpcScopeExit() {
    if (fn_) fn_();
  }
  RpcScopeExit(const RpcScopeExit&) = delete;
  RpcScopeExit& operator=(const RpcScopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

// One unary call of a resource client: the stream it opened and the cancel of that stream's
// context. Written and read by the calling task only.
struct ResourceRpcCallRecord {
  StreamPtr stream;
  ctxpkg::CancelFunc cancel;
  bool has_cancel = false;
};
const ctxpkg::Key<std::shared_ptr<ResourceRpcCallRecord>> kResourceRpcCallKey{
    "resource-rpc-call"};

// Server-side state of one ResourceRpc stream.
struct ResourceRpcRoute {
  util::broadcast::Broadcast bcast;
  bool abandoned = false;
  std::vector<std::function<void()>> callbacks;

  void Abandon() {
    std::vector<std::function<void()>> taken;
    bcast.HoldLock([&](util::broadcast::BroadcastFn, util::broadcast::WaitChFn) {
      abandoned = true;
      taken.swap(callbacks);
    });
    for (auto& cb : taken) cb();
  }
};
const ctxpkg::Key<std::shared_ptr<ResourceRpcRoute>> kResourceRpcRouteKey{"resource-rpc-route"};

Result<ResourceRpcPacket> RecvRpcPacket(rpc::vrpc::Stream& s) {
  ResourceRpcPacket p;
  if (Error err = s.MsgRecv(p)) return errors::Fail(err);
  return p;
}

// A ResourceRpc stream seen as a stream of data packets only.
class ResourceRpcDataStream final : public rpc::rpcstream::RpcStream {
 public:
  ResourceRpcDataStream(StreamPtr s, bool retain, std::function<void()> on_send_error)
      : s_(std::move(s)), retain_(retain), on_send_error_(std::move(on_send_error)) {}
  Error Close() override { return s_->Close(); }
  Error CloseSend() override { return retain_ ? Error() : s_->CloseSend(); }
  const base::context::Context& Context() const override { return s_->Context(); }
  Error MsgRecv(rpc::vrpc::Message& msg) override { return s_->MsgRecv(msg); }
  Error MsgSend(const rpc::vrpc::Message& msg) override { return s_->MsgSend(msg); }

  Result<RpcStreamPacket> Recv() override {
    Result<ResourceRpcPacket> p = RecvRpcPacket(*s_);
    if (!p) return errors::Fail(p.error());
    auto* d = std::get_if<::resource::ResourceRpcPacket_Data>(&p->body);
    if (!d) return errors::Fail(rpc::rpcstream::ErrUnexpectedStreamPacket());
    RpcStreamPacket out;
    out.body = rpc::rpcstream::RpcStreamPacket_Data{std::move(d->data)};
    return out;
  }

  Error Send(const RpcStreamPacket& p) override {
    auto* d = std::get_if<rpc::rpcstream::RpcStreamPacket_Data>(&p.body);
    if (!d) return rpc::rpcstream::ErrUnexpectedStreamPacket();
    ResourceRpcPacket out;
    out.body = ::resource::ResourceRpcPacket_Data{d->data};
    Error err = s_->MsgSend(out);
    if (err && !errors::Is(err, rpc::vrpc::ErrMessageTooLarge()) && on_send_error_) {
      on_send_error_();
    }
    return err;
  }

 private:
  StreamPtr s_;
  const bool retain_;
  std::function<void()> on_send_error_;
};

template <class M>
Error SendRpcPacket(rpc::vrpc::Stream& s, M body) {
  ResourceRpcPacket p;
  p.body = std::move(body);
  return s.MsgSend(p);
}

class ResourceRpcClientImpl final : public rpc::vrpc::Client {
 public:
  explicit ResourceRpcClientImpl(std::shared_ptr<rpc::vrpc::Client> inner)
      : inner_(std::move(inner)) {}

  Error ExecCall(const Context& ctx, std::string_view service, std::string_view method,
                 const rpc::vrpc::Message& in, rpc::vrpc::Message& out) override {
    auto rec = std::make_shared<ResourceRpcCallRecord>();
    Context call_ctx = ctxpkg::WithValue(ctx, kResourceRpcCallKey, rec);
    Error err = inner_->ExecCall(call_ctx, service, method, in, out);
    if (rec->stream) {
      if (err) {
        SendRpcPacket(*rec->stream, ::resource::ResourceRpcPacket_Abandon{
                                        proto::runtime::Owned<::resource::ResourceRpcAbandon>()});
        rec->stream->Close();
      } else {
        rec->stream->CloseSend();
        rec->stream->Close();
      }
    }
    if (rec->has_cancel) rec->cancel();
    // The stream's context carries the record: dropping what the record holds ends the cycle.
    rec->stream.reset();
    rec->cancel = ctxpkg::CancelFunc();
    return err;
  }

  Result<StreamPtr> NewStream(const Context& ctx, std::string_view service,
                              std::string_view method, const rpc::vrpc::Message* first) override {
    return inner_->NewStream(ctx, service, method, first);
  }

 private:
  std::shared_ptr<rpc::vrpc::Client> inner_;
};

}  // namespace

std::shared_ptr<rpc::vrpc::Client> NewResourceRpcClient(OpenResourceRpcFunc open,
                                                        uint32_t resource_id) {
  rpc::vrpc::OpenStreamFunc transport =
      [open = std::move(open), resource_id](
          const Context& ctx, rpc::vrpc::DataHandler data,
          rpc::vrpc::CloseHandler close) -> Result<std::shared_ptr<rpc::vrpc::PacketWriter>> {
    const std::shared_ptr<ResourceRpcCallRecord>* recp = ctx.Value(kResourceRpcCallKey);
    std::shared_ptr<ResourceRpcCallRecord> rec = recp ? *recp : nullptr;
    Context strm_ctx = ctx;
    ctxpkg::StopFunc stop;
    if (rec) {
      auto [c, cancel] = ctxpkg::WithCancel(ctxpkg::WithoutCancel(ctx));
      strm_ctx = c;
      rec->cancel = cancel;
      rec->has_cancel = true;
      stop = ctxpkg::AfterFunc(ctx, [cancel] { cancel(); });
    }
    RpcScopeExit unlink([&stop] {
      if (stop) stop();
    });
    // The caller's unary call may be waiting to read a stream on this task itself; the stream
    // opened here is read by its own task, since this task waits for its acknowledgement first.
    Result<StreamPtr> opened = [&] {
      rpc::vrpc::PumpHere here;
      Result<StreamPtr> s = open(strm_ctx);
      if (std::optional<rpc::vrpc::PendingPump> pump = here.Take()) {
        base::task::Start([p = std::move(*pump)] { p.rw->ReadPump(p.data, p.close); });
      }
      return s;
    }();
    if (!opened) return errors::Fail(opened.error());
    StreamPtr strm = *opened;
    if (rec) rec->stream = strm;
    Error err = SendRpcPacket(*strm, ::resource::ResourceRpcPacket_Init{[&] {
                                proto::runtime::Owned<::resource::ResourceRpcInit> i;
                                i.emplace().resource_id = resource_id;
                                return i;
                              }()});
    if (!err) {
      Result<ResourceRpcPacket> ack = RecvRpcPacket(*strm);
      if (!ack) {
        err = ack.error();
      } else if (auto* a = std::get_if<::resource::ResourceRpcPacket_Ack>(&ack->body)) {
        if (a->ack && a->ack->failure) err = ErrorFromFailure(a->ack->failure.get());
      } else {
        err = errors::New("expected ResourceRpc acknowledgement");
      }
    }
    if (err) {
      strm->Close();
      return errors::Fail(err);
    }
    auto ds = std::make_shared<ResourceRpcDataStream>(strm, rec != nullptr, nullptr);
    base::task::Start([ds, data = std::move(data), close = std::move(close)] {
      rpc::rpcstream::ReadPump(ds, data, close);
    });
    return std::shared_ptr<rpc::vrpc::PacketWriter>(rpc::rpcstream::NewRpcStreamWriter(ds));
  };
  return std::make_shared<ResourceRpcClientImpl>(rpc::vrpc::NewClient(std::move(transport)));
}

Error HandleResourceRpc(const StreamPtr& strm, const ResourceLookupFunc& lookup) {
  Result<ResourceRpcPacket> first = RecvRpcPacket(*strm);
  if (!first) return first.error();
  auto* init = std::get_if<::resource::ResourceRpcPacket_Init>(&first->body);
  if (!init) return errors::New("expected ResourceRpc init");
  const uint32_t id = init->init ? init->init->resource_id : 0;

  auto route = std::make_shared<ResourceRpcRoute>();
  auto [serve_ctx, cancel] =
      ctxpkg::WithCancel(ctxpkg::WithValue(strm->Context(), kResourceRpcRouteKey, route));
  RpcScopeExit cancel_last([cancel] { cancel(); });

  Result<std::shared_ptr<rpc::vrpc::Invoker>> found = lookup(serve_ctx, id);
  Error err;
  std::shared_ptr<rpc::vrpc::Invoker> inv;
  if (!found) {
    err = found.error();
  } else if (!*found) {
    err = ErrResourceNotFound();
  } else {
    inv = *found;
  }
  proto::runtime::Owned<::resource::ResourceRpcAck> ack;
  ack.emplace().failure = FailureFromError(err);
  if (Error send_err = SendRpcPacket(*strm, ::resource::ResourceRpcPacket_Ack{std::move(ack)})) {
    return send_err;
  }
  if (err) return nullptr;

  auto ds = std::make_shared<ResourceRpcDataStream>(strm, true, [strm] { strm->CloseSend(); });
  auto call = rpc::vrpc::ServerRPC::New(serve_ctx, inv, rpc::rpcstream::NewRpcStreamWriter(ds));
  Error end;
  for (;;) {
    Result<ResourceRpcPacket> p = RecvRpcPacket(*strm);
    if (!p) {
      end = p.error();
      break;
    }
    if (std::holds_alternative<::resource::ResourceRpcPacket_Abandon>(p->body)) {
      route->Abandon();
      cancel();
      continue;
    }
    if (auto* d = std::get_if<::resource::ResourceRpcPacket_Data>(&p->body)) {
      end = call->HandlePacketData(
          {reinterpret_cast<const uint8_t*>(d->data.data()), d->data.size()});
      if (end) break;
      continue;
    }
    end = rpc::rpcstream::ErrUnexpectedStreamPacket();
    break;
  }
  call->HandleStreamClose(end);
  Error waited = call->Wait(ctxpkg::WithoutCancel(strm->Context()));
  if (errors::Is(waited, ctxpkg::Canceled()) && !serve_ctx.IsDone()) return nullptr;
  return waited;
}

void OnResourceRpcAbandon(const Context& ctx, std::function<void()> cb) {
  const std::shared_ptr<ResourceRpcRoute>* routep = ctx.Value(kResourceRpcRouteKey);
  if (!routep || !*routep || !cb) return;
  ResourceRpcRoute& route = **routep;
  bool run_now = false;
  route.bcast.HoldLock([&](util::broadcast::BroadcastFn, util::broadcast::WaitChFn) {
    if (route.abandoned) {
      run_now = true;
    } else {
      route.callbacks.push_back(cb);
    }
  });
  if (run_now) cb();
}

bool ParseResourceID(std::string_view text, uint32_t& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

void RoutedInvoker::SetMux(uint32_t id, std::shared_ptr<rpc::vrpc::Invoker> inv) {
  std::lock_guard lock(mu_);
  muxes_[id] = std::move(inv);
}

void RoutedInvoker::RemoveMux(uint32_t id) {
  std::lock_guard lock(mu_);
  muxes_.erase(id);
}

void RoutedInvoker::SetContextFunc(ContextFunc fn) {
  std::lock_guard lock(mu_);
  context_fn_ = std::move(fn);
}

rpc::vrpc::InvokeResult RoutedInvoker::InvokeMethod(std::string_view service_id,
                                                    std::string_view method_id,
                                                    const StreamPtr& strm) {
  const size_t slash = service_id.find('/');
  if (slash == std::string_view::npos) return {false, nullptr};
  uint32_t id = 0;
  if (!ParseResourceID(service_id.substr(0, slash), id)) return {false, nullptr};
  std::shared_ptr<rpc::vrpc::Invoker> inv;
  ContextFunc fn;
  {
    std::lock_guard lock(mu_);
    auto it = muxes_.find(id);
    if (it != muxes_.end()) inv = it->second;
    fn = context_fn_;
  }
  if (!inv) return {false, ErrResourceNotFound()};
  StreamPtr s = strm;
  if (fn) s = rpc::vrpc::NewStreamWithContext(fn(strm->Context(), id), strm);
  return inv->InvokeMethod(service_id.substr(slash + 1), method_id, s);
}

std::shared_ptr<RoutedInvoker> NewRoutedInvoker() { return std::make_shared<RoutedInvoker>(); }

Error RoutedClient::ExecCall(const Context& ctx, std::string_view service, std::string_view method,
                             const rpc::vrpc::Message& in, rpc::vrpc::Message& out) {
  return inner_->ExecCall(ctx, prefix_ + std::string(service), method, in, out);
}

Result<StreamPtr> RoutedClient::NewStream(const Context& ctx, std::string_view service,
                                          std::string_view method,
                                          const rpc::vrpc::Message* first) {
  return inner_->NewStream(ctx, prefix_ + std::string(service), method, first);
}

std::shared_ptr<RoutedClient> NewRoutedClientWithDone(std::shared_ptr<rpc::vrpc::Client> inner,
                                                      uint32_t id, base::wait::WaitCh done) {
  return std::make_shared<RoutedClient>(std::move(inner), id, std::move(done));
}

}  // namespace kiln::resource
