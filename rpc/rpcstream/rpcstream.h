// Nested RPC streams: one bidirectional streaming call (the carrying call) carries one complete
// RPC call of its own (the nested call) to a component that the serving side names by an id.
//
// Both directions carry RpcStreamPacket messages: the opener sends an init naming the component,
// the serving side answers with an ack, and from then on every packet of the nested call travels
// as the bytes of one data packet. The boundaries of the carrying call's messages are those of
// the nested call's packets; there is no framing of its own. A call carried inside a nested
// stream may carry a further nested stream; each level adds its own init and ack.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/conn/conn.h"
#include "rpc/rpcstream/rpcstream.pb.h"
#include "rpc/vrpc/client.h"
#include "rpc/vrpc/invoker.h"
#include "rpc/vrpc/packet.h"
#include "rpc/vrpc/stream.h"

namespace rpc::rpcstream {

using base::errors::Error;
using base::errors::Result;
using Context = base::context::Context;

// "unexpected rpcstream packet": the first packet of a stream is not an init.
const Error& ErrUnexpectedStreamPacket();
// "no server for that component": the component id leads nowhere.
const Error& ErrNoComponentServer();

// A stream of RpcStreamPacket messages: the operations of a message stream plus typed Recv and
// Send. One task may receive while others send; Close ends a pending receive.
class RpcStream : public vrpc::Stream {
 public:
  virtual Result<RpcStreamPacket> Recv() = 0;
  virtual Error Send(const RpcStreamPacket& p) = 0;
};

// An RpcStream over a message stream (a generated streaming call of RpcStreamPacket both ways).
std::shared_ptr<RpcStream> NewRpcStream(std::shared_ptr<vrpc::Stream> stream);

using ReleaseFunc = std::function<void()>;

// Opens a new carrying call under ctx.
using RpcStreamCaller = std::function<Result<std::shared_ptr<RpcStream>>(const Context& ctx)>;

// What serves the calls of one component. Nothing found: no invoker and no error. A release
// function, when given, is called exactly once when the stream is done with the invoker, also
// when it comes with an error.
struct InvokerLookup {
  std::shared_ptr<vrpc::Invoker> invoker;
  ReleaseFunc release;
  Error err;
};
using RpcInvokerGetter =
    std::function<InvokerLookup(const Context& ctx, const std::string& component_id)>;

// Where to relay a component's stream: a caller opening the far stream and the component id to
// name there. Nothing found: no error and no release function.
struct ProxyLookup {
  RpcStreamCaller caller;
  std::string component_id;
  ReleaseFunc release;
  Error err;
};
using RpcProxyGetter =
    std::function<ProxyLookup(const Context& ctx, const std::string& component_id)>;

// Opens a carrying call with caller and names the component; with wait_ack, waits for the ack.
// On failure a stream that was opened has been closed.
Result<std::shared_ptr<RpcStream>> OpenRpcStream(const Context& ctx, const RpcStreamCaller& caller,
                                                 const std::string& component_id, bool wait_ack);

// The open-stream function of an RPC client whose every call opens its own nested stream.
vrpc::OpenStreamFunc NewRpcStreamOpenStream(RpcStreamCaller caller, std::string component_id,
                                            bool wait_ack);

// Serves one nested stream: the serving method of a nested-stream service calls it with its
// stream and returns its result. Returns only when the nested call has ended.
Error HandleRpcStream(const std::shared_ptr<RpcStream>& stream, const RpcInvokerGetter& getter);

// Relays one nested stream to a far stream that the getter names, without decoding its packets.
Error HandleProxyRpcStream(const std::shared_ptr<RpcStream>& stream, const RpcProxyGetter& getter);

// Writes data packets: each Write or WritePacket sends one. Close half-closes the carrying call
// (CloseSend); it never closes the stream fully. The other operations pass to the stream.
class RpcStreamWriter final : public vrpc::PacketWriter {
 public:
  explicit RpcStreamWriter(std::shared_ptr<RpcStream> stream) : stream_(std::move(stream)) {}

  base::conn::IoResult Write(std::span<const uint8_t> data);
  Error WritePacket(const vrpc::Packet& p) override;
  Error Close() override { return stream_->CloseSend(); }

  Error CloseSend() { return stream_->CloseSend(); }
  const base::context::Context& Context() const { return stream_->Context(); }
  Error MsgRecv(vrpc::Message& msg) { return stream_->MsgRecv(msg); }
  Error MsgSend(const vrpc::Message& msg) { return stream_->MsgSend(msg); }
  Result<RpcStreamPacket> Recv() { return stream_->Recv(); }
  Error Send(const RpcStreamPacket& p) { return stream_->Send(p); }

 private:
  std::shared_ptr<RpcStream> stream_;
};

std::shared_ptr<RpcStreamWriter> NewRpcStreamWriter(std::shared_ptr<RpcStream> stream);

// The data packets of a stream as a plain byte stream. One task reads at a time; a read returns
// buffered bytes or the bytes of one packet and never waits once it holds something. An ack with
// an error fails the read with exactly its text. Close closes the stream fully.
class RpcStreamReadWriter final : public base::conn::ReadWriteCloser {
 public:
  explicit RpcStreamReadWriter(std::shared_ptr<RpcStream> stream)
      : stream_(std::move(stream)), writer_(stream_) {}

  base::conn::IoResult Read(std::span<uint8_t> buf) override;
  base::conn::IoResult Write(std::span<const uint8_t> data) override { return writer_.Write(data); }
  Error Close() override { return stream_->Close(); }

 private:
  std::shared_ptr<RpcStream> stream_;
  RpcStreamWriter writer_;
  std::string buf_;  // received, not read yet
  size_t buf_pos_ = 0;
};

std::shared_ptr<RpcStreamReadWriter> NewRpcStreamReadWriter(std::shared_ptr<RpcStream> stream);

// Hands the bytes of every non-empty data packet to data and skips all other packets. Returns
// only with an error: the receive's or the handler's.
Error ReadToHandler(RpcStream& stream, const vrpc::DataHandler& data);
// ReadToHandler, then the close handler (if any) with its error. Run as a task of its own.
void ReadPump(const std::shared_ptr<RpcStream>& stream, const vrpc::DataHandler& data,
              const vrpc::CloseHandler& close);

}  // namespace rpc::rpcstream
