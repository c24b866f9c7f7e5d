#include "rpc/access/access.h"

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "base/wait/wait.h"
#include "bus/directive/resolvers.h"
#include "rpc/rpcstream/rpcstream.h"
#include "rpc/vrpc/packet.h"
#include "util/base58/base58.h"

namespace rpc::access {

namespace errors = base::errors;
namespace context = base::context;
namespace directive = bus::directive;

Error Validate(const Request* req) {
  if (!req || req->service_id.empty()) return vrpc::ErrServiceIDEmpty();
  return nullptr;
}

std::shared_ptr<LookupRpcService> ToDirective(const Request* req) {
  if (!req) return NewLookupRpcService("", "");
  return NewLookupRpcService(req->service_id, req->server_id);
}

Request RequestFromDirective(const LookupRpcService& dir) {
  Request req;
  req.service_id = dir.LookupRpcServiceID();
  req.server_id = dir.LookupRpcServerID();
  return req;
}

Result<std::string> MarshalComponentID(const Request& req) {
  return util::base58::Encode(std::string_view(req.MarshalVT()));
}

Error UnmarshalComponentID(Request& req, std::string_view text) {
  auto bytes = util::base58::Decode(text);
  if (!bytes) return bytes.error();
  return req.UnmarshalVT(*bytes);
}

const Error& ErrCanceledByRemote() {
  static const Error* err = new Error(errors::New("rpc canceled by the remote"));
  return *err;
}

const Error& ErrNoAccessClient() {
  static const Error* err = new Error(errors::New("no access client"));
  return *err;
}

// ---- proxied calls ----

namespace {

using rpcstream::RpcStream;

// Delivers the remote's packets of the nested call to the local stream; returns how the remote
// ended its side (null for a clean completion).
Error RemoteToLocal(RpcStream& nested, vrpc::Stream& local) {
  vrpc::RawMessage raw(false);
  Error err = rpcstream::ReadToHandler(nested, [&](std::span<const uint8_t> data) -> Error {
    vrpc::Packet p;
    if (Error err = p.UnmarshalVT(data)) return err;
    if (std::holds_alternative<vrpc::Packet_CallCancel>(p.body)) return ErrCanceledByRemote();
    const auto* d = std::get_if<vrpc::Packet_CallData>(&p.body);
    if (!d || !d->call_data) return nullptr;
    const vrpc::CallData& cd = *d->call_data;
    if (!cd.data.empty() || cd.data_is_zero) {
      raw.SetData(cd.data);
      if (Error err = local.MsgSend(raw)) return err;
    }
    if (!cd.error.empty()) return errors::New(cd.error);
    if (cd.complete) return base::conn::Eof();
    return nullptr;
  });
  return err == base::conn::Eof() ? Error() : err;
}

// Sends the local side's messages to the remote, then its completion; a failure is sent as a
// completion with the error's text.
Error LocalToRemote(vrpc::Stream& local, rpcstream::RpcStreamWriter& w) {
  vrpc::RawMessage raw(true);
  for (;;) {
    Error err = local.MsgRecv(raw);
    if (err == base::conn::Eof()) {
      Error sent = w.WritePacket(vrpc::NewCallDataPacket({}, false, true, nullptr));
      return sent == base::conn::Eof() ? Error() : sent;
    }
    if (!err) {
      std::string_view data = raw.GetData();
      err = w.WritePacket(vrpc::NewCallDataPacket(std::string(data), data.empty(), false, nullptr));
      raw.Clear();
      // The remote finished the call before this message went out (it needed no more): nothing
      // to tell it, and its outcome comes the other way.
      if (err == base::conn::Eof()) return nullptr;
    }
    if (err) {
      w.WritePacket(vrpc::NewCallDataPacket({}, false, true, err));
      return err;
    }
  }
}

}  // namespace

vrpc::InvokeResult ProxyInvoker::InvokeMethod(std::string_view service_id,
                                              std::string_view method_id,
                                              const std::shared_ptr<vrpc::Stream>& strm) {
  Request req = req_;
  if (!service_id.empty() && service_id != req.service_id) req.service_id = std::string(service_id);
  auto component_id = MarshalComponentID(req);
  if (!component_id) return {false, component_id.error()};

  std::shared_ptr<AccessClient> client = client_;
  rpcstream::RpcStreamCaller caller =
      [client](const Context& ctx) -> Result<std::shared_ptr<RpcStream>> {
    auto s = client->CallRpcService(ctx);
    if (!s) return errors::Fail(s.error());
    return rpcstream::NewRpcStream(*s);
  };
  auto opened = rpcstream::OpenRpcStream(strm->Context(), caller, *component_id, wait_ack_);
  if (!opened) return {false, opened.error()};
  std::shared_ptr<RpcStream> nested = *opened;
  struct Closer {
    RpcStream& s;
    ~Closer() { s.Close(); }
  } closer{*nested};

  auto writer = rpcstream::NewRpcStreamWriter(nested);
  if (Error err = writer->WritePacket(
          vrpc::NewCallStartPacket(std::string(service_id), std::string(method_id), {}, false))) {
    return {false, err};
  }

  // Each task reports once on a queue of its own with room for that report, so a task whose
  // report nobody waits for any more still ends.
  auto remote_done = base::chan::Chan<Error>::Make(1);
  auto local_done = base::chan::Chan<Error>::Make(1);
  base::task::Start(
      [nested, strm, remote_done] { remote_done.TrySend(RemoteToLocal(*nested, *strm)); });
  base::task::Start(
      [writer, strm, local_done] { local_done.TrySend(LocalToRemote(*strm, *writer)); });

  std::optional<Error> remote, local;
  if (base::wait::Select({remote_done.OnRecv(remote), local_done.OnRecv(local)}) == 0) {
    return {true, remote ? *remote : Error()};
  }
  Error local_err = local ? *local : Error();
  if (local_err) nested->Close();
  auto r = remote_done.Recv(context::Background());
  Error remote_err = r && *r ? **r : Error();
  if (local_err && remote_err) return {true, local_err};
  return {true, local_err ? Error() : remote_err};
}

std::shared_ptr<ProxyInvoker> NewProxyInvoker(std::shared_ptr<AccessClient> client, Request req,
                                              bool wait_ack) {
  return std::make_shared<ProxyInvoker>(std::move(client), std::move(req), wait_ack);
}

// ---- remote lookups ----

Error LookupRpcServiceResolver::Resolve(const Context& ctx,
                                        const directive::ResolverHandlerPtr& h) {
  const Request req = RequestFromDirective(*dir_);
  for (;;) {
    h->ClearValues();
    auto [attempt_ctx, cancel] = context::WithCancel(ctx);
    Error err = Attempt(
        attempt_ctx, [cancel] { cancel(); }, req, h);
    cancel();
    if (ctx.IsDone()) {
      h->ClearValues();
      return context::Canceled();
    }
    if (err) {
      h->ClearValues();
      return err;
    }
  }
}

Error LookupRpcServiceResolver::Attempt(const Context& ctx, const ReleaseFn& cancel,
                                        const Request& req,
                                        const directive::ResolverHandlerPtr& h) {
  auto [client, release, err] = svc_(ctx, cancel);
  auto give_back = [&release] {
    if (release) release();
  };
  if (err) {
    give_back();
    return err;
  }
  if (!client) {
    give_back();
    return ErrNoAccessClient();
  }
  auto strm = client->LookupRpcService(ctx, req);
  if (!strm) {
    give_back();
    return ctx.IsDone() ? Error() : strm.error();
  }
  uint32_t id = 0;
  Response resp;
  while (!(*strm)->RecvTo(resp)) {
    if (resp.removed && id != 0) {
      h->RemoveValue(id);
      id = 0;
    }
    if (resp.exists && id == 0) {
      auto [added, ok] = h->AddValue(NewInvokerValue(NewProxyInvoker(client, req, wait_ack_)));
      if (ok) id = added;
    }
    if (resp.idle) h->MarkIdle(true);
    resp.Reset();
  }
  (*strm)->Close();
  give_back();
  return nullptr;
}

// ---- the controller ----

namespace {

util::backoff::Backoff DefaultBackoff() {
  util::backoff::Backoff b;
  b.backoff_kind = util::backoff::BackoffKind_EXPONENTIAL;
  auto& e = b.exponential.emplace();
  e.initial_interval = 500;
  e.randomization_factor = 0.5f;
  e.multiplier = 1.5f;
  e.max_interval = 5000;
  e.max_elapsed_time = 0;
  return b;
}

}  // namespace

ClientController::ClientController(std::optional<base::log::Logger> le, bus::controller::Info info,
                                   AccessClientFunc svc,
                                   std::shared_ptr<const re2::RE2> service_id_re,
                                   std::shared_ptr<const re2::RE2> server_id_re, bool wait_ack,
                                   std::optional<util::backoff::Backoff> backoff)
    : le_(std::move(le)),
      info_(std::move(info)),
      wait_ack_(wait_ack),
      backoff_(backoff ? std::move(*backoff) : DefaultBackoff()),
      client_rc_(util::refcount::NewRefCount<std::shared_ptr<AccessClient>>(
          std::nullopt, false, nullptr, nullptr,
          [svc = std::move(svc)](const Context& ctx, util::refcount::ReleaseFn released)
              -> std::tuple<std::shared_ptr<AccessClient>, util::refcount::ReleaseFn, Error> {
            auto [client, rel, err] = svc(ctx, std::move(released));
            if (err || !client) {
              if (rel) rel();
              return {nullptr, nullptr, err ? err : ErrNoAccessClient()};
            }
            return {std::move(client), std::move(rel), nullptr};
          })),
      service_id_re_(std::move(service_id_re)),
      server_id_re_(std::move(server_id_re)) {}

Error ClientController::Execute(const Context& ctx) {
  client_rc_->SetContext(ctx);
  return nullptr;
}

std::tuple<std::shared_ptr<AccessClient>, ReleaseFn, Error> ClientController::GetAccessClient(
    const Context& ctx, ReleaseFn released) {
  return client_rc_->ResolveWithReleased(ctx, std::move(released));
}

bool ClientController::Answers(const std::string& service_id, const std::string& server_id) const {
  auto passes = [](const std::shared_ptr<const re2::RE2>& re, const std::string& id) {
    return !re || id.empty() || re2::RE2::PartialMatch(id, *re);
  };
  return passes(service_id_re_, service_id) && passes(server_id_re_, server_id);
}

Result<std::vector<directive::ResolverPtr>> ClientController::HandleDirective(
    const Context&, const directive::InstancePtr& inst) {
  auto dir = std::dynamic_pointer_cast<const LookupRpcService>(inst->GetDirective());
  if (!dir || !Answers(dir->LookupRpcServiceID(), dir->LookupRpcServerID())) {
    return std::vector<directive::ResolverPtr>{};
  }
  std::weak_ptr<ClientController> weak = weak_from_this();
  auto resolver = std::make_shared<LookupRpcServiceResolver>(
      dir,
      [weak](const Context& ctx,
             ReleaseFn released) -> std::tuple<std::shared_ptr<AccessClient>, ReleaseFn, Error> {
        auto self = weak.lock();
        if (!self) return {nullptr, nullptr, context::Canceled()};
        return self->GetAccessClient(ctx, std::move(released));
      },
      wait_ack_);
  return std::vector<directive::ResolverPtr>{directive::NewRetryResolver(
      le_, resolver, std::shared_ptr<util::backoff::BackOff>(util::backoff::Construct(&backoff_)))};
}

Result<std::shared_ptr<ClientController>> NewClientController(
    std::optional<base::log::Logger> le, bus::controller::Info info, AccessClientFunc svc,
    const std::string& service_id_re, const std::string& server_id_re, bool wait_ack,
    std::optional<util::backoff::Backoff> backoff) {
  auto service_re = CompilePattern(service_id_re);
  if (!service_re) return errors::Fail(service_re.error());
  auto server_re = CompilePattern(server_id_re);
  if (!server_re) return errors::Fail(server_re.error());
  return std::make_shared<ClientController>(std::move(le), std::move(info), std::move(svc),
                                            std::move(*service_re), std::move(*server_re), wait_ack,
                                            std::move(backoff));
}

}  // namespace rpc::access
