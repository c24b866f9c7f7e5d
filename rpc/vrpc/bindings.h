// What generated service bindings are built on: typed wrappers of the untyped Stream for each
// side of the streaming methods. Generated code names them per method (using declarations); the
// logic is written once here.
#pragma once

#include <memory>
#include <string>

#include "rpc/vrpc/client.h"
#include "rpc/vrpc/invoker.h"
#include "rpc/vrpc/stream.h"

namespace rpc::vrpc {

// Every operation of the wrapped Stream, unchanged.
class StreamWrapper : public Stream {
 public:
  explicit StreamWrapper(std::shared_ptr<vrpc::Stream> s) : stream(std::move(s)) {}
  Error Close() override { return stream->Close(); }
  Error CloseSend() override { return stream->CloseSend(); }
  const base::context::Context& Context() const override { return stream->Context(); }
  Error MsgRecv(Message& msg) override { return stream->MsgRecv(msg); }
  Error MsgSend(const Message& msg) override { return stream->MsgSend(msg); }

  // The untyped stream of the call (the record's only field).
  std::shared_ptr<vrpc::Stream> stream;
};

// Calling side of a server-streaming method.
template <class Resp>
class ClientRecvStream : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
  Result<Resp> Recv() {
    Resp m;
    if (Error err = MsgRecv(m)) return base::errors::Fail(err);
    return m;
  }
  Error RecvTo(Resp& m) { return MsgRecv(m); }
};

// Calling side of a bidirectional method.
template <class Req, class Resp>
class ClientBidiStream : public ClientRecvStream<Resp> {
 public:
  using ClientRecvStream<Resp>::ClientRecvStream;
  // An absent message sends nothing.
  Error Send(const Req* m) { return m ? this->MsgSend(*m) : Error(); }
  Error Send(const Req& m) { return this->MsgSend(m); }
};

// Serving side of a server-streaming method.
template <class Resp>
class ServerSendStream : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
  Error Send(const Resp& m) { return MsgSend(m); }
  // Sends a present message, then completes the sending direction.
  Error SendAndClose(const Resp* m) {
    if (m) {
      if (Error err = MsgSend(*m)) return err;
    }
    return CloseSend();
  }
};

// Serving side of a bidirectional method.
template <class Req, class Resp>
class ServerBidiStream : public ServerSendStream<Resp> {
 public:
  using ServerSendStream<Resp>::ServerSendStream;
  Result<Req> Recv() {
    Req m;
    if (Error err = this->MsgRecv(m)) return base::errors::Fail(err);
    return m;
  }
  Error RecvTo(Req& m) { return this->MsgRecv(m); }
};

// The request of a unary or server-streaming call, read from its stream.
template <class Req>
Result<Req> RecvRequest(vrpc::Stream& strm) {
  Req m;
  if (Error err = strm.MsgRecv(m)) return base::errors::Fail(err);
  return m;
}

}  // namespace rpc::vrpc
