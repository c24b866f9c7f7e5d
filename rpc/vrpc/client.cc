#include "rpc/vrpc/client.h"

#include "rpc/vrpc/call.h"
#include "rpc/vrpc/invoker.h"

namespace rpc::vrpc {

namespace errors = base::errors;
namespace context = base::context;

namespace {

class BasicClient final : public Client {
 public:
  explicit BasicClient(OpenStreamFunc open) : open_(std::move(open)) {}

  Error ExecCall(const context::Context& ctx, std::string_view service, std::string_view method,
                 const Message& in, Message& out) override {
    std::string req = in.MarshalVT();
    auto call = ClientRPC::New(ctx, std::string(service), std::string(method));
    struct Closer {
      ClientRPC& c;
      ~Closer() { c.Close(); }
    } closer{*call};
    // A stream read by a pump of this library is read here instead: the answer then comes
    // straight from the stream to this task.
    PumpHere here;
    auto writer = Open(ctx, call);
    std::optional<PendingPump> pump = here.Take();
    if (!writer) return writer.error();
    if (Error err = call->Start(*writer, true, std::move(req))) return err;
    if (pump) ReadUntilAnswered(ctx, call, *pump);
    auto resp = call->ReadOne();
    if (!resp) return resp.error();
    if (Error err = out.UnmarshalVT(std::string_view(*resp))) {
      return errors::Wrap(ErrInvalidMessage(), err.Message());
    }
    return nullptr;
  }

  Result<std::shared_ptr<Stream>> NewStream(const context::Context& ctx, std::string_view service,
                                            std::string_view method,
                                            const Message* first) override {
    std::string first_data;
    if (first) first_data = first->MarshalVT();
    auto call = ClientRPC::New(ctx, std::string(service), std::string(method));
    auto writer = Open(ctx, call);
    if (!writer) {
      call->Close();
      return errors::Fail(writer.error());
    }
    if (Error err = call->Start(*writer, first != nullptr, std::move(first_data))) {
      call->Close();
      return errors::Fail(err);
    }
    std::shared_ptr<PacketWriter> w = *writer;
    std::weak_ptr<ClientRPC> weak = call;
    return NewMsgStream(ctx, call, [weak, w] {
      // The call closes its writer, after a write under way.
      if (auto c = weak.lock()) {
        c->Close();
      } else {
        w->Close();
      }
    });
  }

 private:
  Result<std::shared_ptr<PacketWriter>> Open(const context::Context& ctx,
                                             const std::shared_ptr<ClientRPC>& call) {
    // The read task holds the call end for as long as it reads.
    return open_(
        ctx, [call](std::span<const uint8_t> data) { return call->HandlePacketData(data); },
        [call](Error err) { call->HandleStreamClose(std::move(err)); });
  }

  // Reads the call's stream until the call has its answer or the stream ends. The end of ctx
  // closes the call, and with it the stream, which ends the read. Reading stops early only once
  // the answer is queued: the caller then closes the call, so nothing further is read.
  static void ReadUntilAnswered(const context::Context& ctx, const std::shared_ptr<ClientRPC>& call,
                                PendingPump& pump) {
    context::StopFunc stop;
    if (ctx.OnDone().source != nullptr) {
      stop = context::AfterFunc(ctx, [weak = std::weak_ptr<ClientRPC>(call)] {
        if (auto c = weak.lock()) c->Close();
      });
    }
    bool stopped = false;
    Error err = pump.rw->ReadToHandlerUntil(
        pump.data, [&] { return call->Readable(); }, stopped);
    if (stop) stop();
    if (!stopped && pump.close) pump.close(err);
  }

  OpenStreamFunc open_;
};

class ClientSet final : public Client {
 public:
  explicit ClientSet(std::vector<std::shared_ptr<Client>> clients) : clients_(std::move(clients)) {}

  Error ExecCall(const context::Context& ctx, std::string_view service, std::string_view method,
                 const Message& in, Message& out) override {
    return Each(ctx, [&](Client& c) { return c.ExecCall(ctx, service, method, in, out); });
  }

  Result<std::shared_ptr<Stream>> NewStream(const context::Context& ctx, std::string_view service,
                                            std::string_view method,
                                            const Message* first) override {
    std::shared_ptr<Stream> last;
    Error err = Each(ctx, [&](Client& c) -> Error {
      auto s = c.NewStream(ctx, service, method, first);
      if (!s) {
        last = nullptr;
        return s.error();
      }
      last = *s;
      return nullptr;
    });
    if (err) return errors::Fail(err);
    return last;
  }

 private:
  template <class F>
  Error Each(const context::Context& ctx, F&& attempt) {
    bool tried = false;
    for (const auto& c : clients_) {
      if (!c) continue;
      tried = true;
      Error err = attempt(*c);
      if (!err) return nullptr;
      if (err == context::Canceled()) {
        if (ctx.IsDone()) return context::Canceled();
        continue;
      }
      if (err.Message() == "unimplemented") continue;
      return err;
    }
    return tried ? ErrUnimplemented() : ErrNoAvailableRpcClients();
  }

  std::vector<std::shared_ptr<Client>> clients_;
};

class PrefixClient final : public Client {
 public:
  PrefixClient(std::shared_ptr<Client> client, std::vector<std::string> prefixes)
      : client_(std::move(client)), prefixes_(std::move(prefixes)) {}

  Error ExecCall(const context::Context& ctx, std::string_view service, std::string_view method,
                 const Message& in, Message& out) override {
    auto id = Strip(service);
    if (!id) return ErrUnimplemented();
    return client_->ExecCall(ctx, *id, method, in, out);
  }

  Result<std::shared_ptr<Stream>> NewStream(const context::Context& ctx, std::string_view service,
                                            std::string_view method,
                                            const Message* first) override {
    auto id = Strip(service);
    if (!id) return errors::Fail(ErrUnimplemented());
    return client_->NewStream(ctx, *id, method, first);
  }

 private:
  std::optional<std::string> Strip(std::string_view service) const {
    if (prefixes_.empty()) return std::string(service);
    auto [id, matched] = CheckStripPrefix(service, prefixes_);
    if (matched.empty()) return std::nullopt;
    return id;
  }

  std::shared_ptr<Client> client_;
  std::vector<std::string> prefixes_;
};

}  // namespace

std::shared_ptr<Client> NewClient(OpenStreamFunc open_stream) {
  return std::make_shared<BasicClient>(std::move(open_stream));
}

std::shared_ptr<Client> NewClientSet(std::vector<std::shared_ptr<Client>> clients) {
  return std::make_shared<ClientSet>(std::move(clients));
}

std::shared_ptr<Client> NewPrefixClient(std::shared_ptr<Client> client,
                                        std::vector<std::string> prefixes) {
  return std::make_shared<PrefixClient>(std::move(client), std::move(prefixes));
}

}  // namespace rpc::vrpc
