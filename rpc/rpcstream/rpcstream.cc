#include "rpc/rpcstream/rpcstream.h"

#include <cstring>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "proto/runtime/wire.h"
#include "rpc/vrpc/call.h"

namespace rpc::rpcstream {
namespace {

namespace errors = base::errors;
namespace context = base::context;
using base::conn::IoResult;

// A data packet over bytes the caller keeps alive while it is sent: the encoding is the same as
// RpcStreamPacket's with only data set, without copying the bytes into a record first.
class DataPacketView final : public proto::runtime::Message {
 public:
  explicit DataPacketView(std::string_view data) : data_(data) {}

  std::string_view TypeName() const override { return "RpcStreamPacket"; }
  size_t SizeVT() const override { return 1 + proto::runtime::LenSize(data_.size()); }
  uint8_t* WriteVT(uint8_t* end) const override {
    uint8_t* p = proto::runtime::PutLenBytes(end, data_);
    *--p = 0x1A;  // field 3, length-delimited
    return p;
  }
  Error ReadVT(const uint8_t*, const uint8_t*, int) override {
    return errors::New("rpcstream: a data view cannot be read into");
  }
  void MarshalProtoJSON(proto::runtime::JsonWriter& w) const override {
    Packet().MarshalProtoJSON(w);
  }
  void UnmarshalProtoJSON(proto::runtime::JsonReader&) override {}
  void WriteText(proto::runtime::TextWriter& t) const override { Packet().WriteText(t); }
  void Reset() override { data_ = {}; }
  std::unique_ptr<proto::runtime::Message> CloneMessageVT() const override {
    return std::make_unique<RpcStreamPacket>(Packet());
  }
  bool EqualMessageVT(const proto::runtime::Message& other) const override {
    return Packet().EqualMessageVT(other);
  }

 private:
  RpcStreamPacket Packet() const {
    RpcStreamPacket p;
    p.body = RpcStreamPacket_Data{std::string(data_)};
    return p;
  }
  std::string_view data_;
};

class StreamAdapter final : public RpcStream {
 public:
  explicit StreamAdapter(std::shared_ptr<vrpc::Stream> s) : s_(std::move(s)) {}
  Error Close() override { return s_->Close(); }
  Error CloseSend() override { return s_->CloseSend(); }
  const base::context::Context& Context() const override { return s_->Context(); }
  Error MsgRecv(vrpc::Message& msg) override { return s_->MsgRecv(msg); }
  Error MsgSend(const vrpc::Message& msg) override { return s_->MsgSend(msg); }
  Result<RpcStreamPacket> Recv() override {
    RpcStreamPacket p;
    if (Error err = s_->MsgRecv(p)) return errors::Fail(err);
    return p;
  }
  Error Send(const RpcStreamPacket& p) override { return s_->MsgSend(p); }

 private:
  std::shared_ptr<vrpc::Stream> s_;
};

RpcStreamPacket InitPacket(const std::string& component_id) {
  RpcStreamPacket p;
  RpcStreamInit init;
  init.component_id = component_id;
  p.body = RpcStreamPacket_Init{std::move(init)};
  return p;
}

RpcStreamPacket AckPacket(const Error& err) {
  RpcStreamPacket p;
  RpcAck ack;
  if (err) ack.error = err.Message();
  p.body = RpcStreamPacket_Ack{std::move(ack)};
  return p;
}

// The first packet of a served or relayed stream: its init's component id.
Result<std::string> RecvInit(RpcStream& stream) {
  Result<RpcStreamPacket> first = stream.Recv();
  if (!first) return errors::Fail(first.error());
  const auto* init = std::get_if<RpcStreamPacket_Init>(&first->body);
  if (!init || !init->init) return errors::Fail(ErrUnexpectedStreamPacket());
  return init->init->component_id;
}

// Runs fn once, on every way out of a scope.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

// One direction of a relay: every message of src to dst, undecoded. A clean end of src ("EOF")
// half-closes dst, so that what the other direction still carries arrives whole; any other end
// closes both streams, so that the other direction stops too.
void CopyRpcStreamTo(RpcStream& src, RpcStream& dst, const base::chan::Chan<Error>* results) {
  vrpc::RawMessage msg(true);
  Error err;
  for (;;) {
    if ((err = src.MsgRecv(msg))) break;
    if (msg.GetData().empty()) continue;
    err = dst.MsgSend(msg);
    msg.Clear();
    if (err) break;
  }
  const bool clean = err == base::conn::Eof();
  if (!clean) src.Close();
  if (results) results->TrySend(err);
  if (clean) {
    dst.CloseSend();
  } else {
    dst.Close();
  }
}

}  // namespace

const Error& ErrUnexpectedStreamPacket() {
  static const Error* err = new Error(errors::New("unexpected rpcstream packet"));
  return *err;
}

const Error& ErrNoComponentServer() {
  static const Error* err = new Error(errors::New("no server for that component"));
  return *err;
}

std::shared_ptr<RpcStream> NewRpcStream(std::shared_ptr<vrpc::Stream> stream) {
  return std::make_shared<StreamAdapter>(std::move(stream));
}

Result<std::shared_ptr<RpcStream>> OpenRpcStream(const Context& ctx, const RpcStreamCaller& caller,
                                                 const std::string& component_id, bool wait_ack) {
  Result<std::shared_ptr<RpcStream>> opened = caller(ctx);
  if (!opened) return opened;
  std::shared_ptr<RpcStream> stream = std::move(*opened);
  if (Error err = stream->Send(InitPacket(component_id))) {
    stream->Close();
    return errors::Fail(err);
  }
  if (!wait_ack) return stream;
  Result<RpcStreamPacket> pkt = stream->Recv();
  Error err;
  if (!pkt) {
    err = pkt.error();
  } else if (const auto* ack = std::get_if<RpcStreamPacket_Ack>(&pkt->body)) {
    if (ack->ack && !ack->ack->error.empty()) err = errors::Errorf("remote: {}", ack->ack->error);
  } else {
    err = errors::New("expected ack packet");
  }
  if (err) {
    stream->Close();
    return errors::Fail(err);
  }
  return stream;
}

vrpc::OpenStreamFunc NewRpcStreamOpenStream(RpcStreamCaller caller, std::string component_id,
                                            bool wait_ack) {
  return [caller = std::move(caller), component_id = std::move(component_id), wait_ack](
             const Context& ctx, vrpc::DataHandler data,
             vrpc::CloseHandler close) -> Result<std::shared_ptr<vrpc::PacketWriter>> {
    Result<std::shared_ptr<RpcStream>> opened = OpenRpcStream(ctx, caller, component_id, wait_ack);
    if (!opened) return errors::Fail(opened.error());
    std::shared_ptr<RpcStream> stream = *opened;
    base::task::Start([stream, data = std::move(data), close = std::move(close)] {
      ReadPump(stream, data, close);
    });
    return std::shared_ptr<vrpc::PacketWriter>(NewRpcStreamWriter(std::move(stream)));
  };
}

Error HandleRpcStream(const std::shared_ptr<RpcStream>& stream, const RpcInvokerGetter& getter) {
  Result<std::string> component_id = RecvInit(*stream);
  if (!component_id) return component_id.error();

  auto [lookup_ctx, cancel] = context::WithCancel(stream->Context());
  Defer cancel_last([cancel] { cancel(); });
  InvokerLookup found = getter(lookup_ctx, *component_id);
  Defer release(found.release);

  Error outcome = found.err;
  if (!outcome && lookup_ctx.IsDone()) outcome = context::Canceled();
  if (!outcome && !found.invoker) outcome = ErrNoComponentServer();
  Error send_err = stream->Send(AckPacket(outcome));
  if (outcome) return outcome;
  if (send_err) return send_err;

  auto writer = NewRpcStreamWriter(stream);
  auto call = vrpc::ServerRPC::New(lookup_ctx, found.invoker, writer);
  base::task::Start([stream, call] {
    ReadPump(
        stream, [call](std::span<const uint8_t> d) { return call->HandlePacketData(d); },
        [call](Error err) { call->HandleStreamClose(std::move(err)); });
  });
  Error err = call->Wait(context::WithoutCancel(stream->Context()));
  // Cancelled from inside the nested stream (the opener's cancel packet) while the carrying call
  // lives: the nested call ended as its opener asked.
  if (err == context::Canceled() && !lookup_ctx.IsDone()) return nullptr;
  return err;
}

Error HandleProxyRpcStream(const std::shared_ptr<RpcStream>& stream, const RpcProxyGetter& getter) {
  Result<std::string> component_id = RecvInit(*stream);
  if (!component_id) return component_id.error();

  const Context& ctx = stream->Context();
  ProxyLookup found = getter(ctx, *component_id);
  Defer release(found.release);
  Error err = found.err;
  if (!err && !found.release) err = ErrNoComponentServer();

  std::shared_ptr<RpcStream> far;
  Defer close_far([&far] {
    if (far) far->Close();
  });
  if (!err) {
    if (!found.caller) {
      err = ErrNoComponentServer();
    } else if (Result<std::shared_ptr<RpcStream>> opened = found.caller(ctx); !opened) {
      err = opened.error();
    } else if (!(far = *opened)) {
      err = ErrNoComponentServer();
    }
  }
  if (!err) err = far->Send(InitPacket(found.component_id));
  if (err) {
    stream->Send(AckPacket(err));
    return err;
  }

  // The far side's ack and everything after it pass through unchanged.
  auto results = base::chan::Chan<Error>::Make(2);
  base::task::Start([far, stream, results] { CopyRpcStreamTo(*far, *stream, &results); });
  base::task::Start([far, stream, results] { CopyRpcStreamTo(*stream, *far, &results); });
  Error first;
  for (int i = 0; i < 2; i++) {
    Result<std::optional<Error>> r = results.Recv(context::Background());
    Error e = r && *r ? **r : nullptr;
    if (!first && e && e != base::conn::Eof()) first = e;
  }
  return first;
}

// ---- writer and byte view ----

IoResult RpcStreamWriter::Write(std::span<const uint8_t> data) {
  if (data.empty()) return {0, nullptr};
  DataPacketView pkt(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (Error err = stream_->MsgSend(pkt)) return {0, err};
  return {data.size(), nullptr};
}

Error RpcStreamWriter::WritePacket(const vrpc::Packet& p) {
  std::string encoded = p.MarshalVT();
  if (encoded.empty()) return nullptr;
  return Write({reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size()}).err;
}

std::shared_ptr<RpcStreamWriter> NewRpcStreamWriter(std::shared_ptr<RpcStream> stream) {
  return std::make_shared<RpcStreamWriter>(std::move(stream));
}

IoResult RpcStreamReadWriter::Read(std::span<uint8_t> buf) {
  size_t n = 0;
  while (n < buf.size()) {
    if (buf_pos_ < buf_.size()) {
      size_t take = std::min(buf.size() - n, buf_.size() - buf_pos_);
      std::memcpy(buf.data() + n, buf_.data() + buf_pos_, take);
      n += take;
      buf_pos_ += take;
      if (buf_pos_ == buf_.size()) {
        buf_.clear();
        buf_pos_ = 0;
      }
      continue;
    }
    if (n > 0) break;
    Result<RpcStreamPacket> pkt = stream_->Recv();
    if (!pkt) return {0, pkt.error()};
    if (const auto* ack = std::get_if<RpcStreamPacket_Ack>(&pkt->body)) {
      if (ack->ack && !ack->ack->error.empty()) return {0, errors::New(ack->ack->error)};
      continue;
    }
    const auto* data = std::get_if<RpcStreamPacket_Data>(&pkt->body);
    if (!data || data->data.empty()) continue;
    size_t take = std::min(buf.size(), data->data.size());
    std::memcpy(buf.data(), data->data.data(), take);
    n = take;
    if (take < data->data.size()) buf_.assign(data->data, take);
  }
  return {n, nullptr};
}

std::shared_ptr<RpcStreamReadWriter> NewRpcStreamReadWriter(std::shared_ptr<RpcStream> stream) {
  return std::make_shared<RpcStreamReadWriter>(std::move(stream));
}

// ---- read loop ----

Error ReadToHandler(RpcStream& stream, const vrpc::DataHandler& data) {
  for (;;) {
    Result<RpcStreamPacket> pkt = stream.Recv();
    if (!pkt) return pkt.error();
    const auto* d = std::get_if<RpcStreamPacket_Data>(&pkt->body);
    if (!d || d->data.empty()) continue;
    if (Error err = data({reinterpret_cast<const uint8_t*>(d->data.data()), d->data.size()})) {
      return err;
    }
  }
}

void ReadPump(const std::shared_ptr<RpcStream>& stream, const vrpc::DataHandler& data,
              const vrpc::CloseHandler& close) {
  Error err = ReadToHandler(*stream, data);
  if (close) close(std::move(err));
}

}  // namespace rpc::rpcstream
