// Message streams: how the two ends of a call exchange messages.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "proto/runtime/record.h"
#include "rpc/vrpc/errors.h"

namespace rpc::vrpc {

using Message = proto::runtime::Message;

// The message stream of one call, on either end. One task may send while another receives;
// Close may be called from any task.
class Stream {
 public:
  virtual ~Stream() = default;
  // Abandons the call and releases it.
  virtual Error Close() = 0;
  // Completes the local sending direction.
  virtual Error CloseSend() = 0;
  // The context whose end cancels the call.
  virtual const base::context::Context& Context() const = 0;
  // Receives the next message; "EOF" once the other end completed its direction, or the error
  // the other end ended the call with.
  virtual Error MsgRecv(Message& msg) = 0;
  // Sends one message. On the calling side, "EOF" once the serving side has finished the call:
  // receiving then gives what is left and the outcome.
  virtual Error MsgSend(const Message& msg) = 0;
};

// How a message stream drives a call end.
class MsgStreamRw {
 public:
  virtual ~MsgStreamRw() = default;
  // The next received message, or the error that ended the remote direction.
  virtual Result<std::string> ReadOne() = 0;
  virtual Error WriteCallCancel() = 0;
  virtual Error WriteCallData(std::string data, bool data_is_zero, bool complete,
                              const Error& err) = 0;
};

// A Stream over one call end.
class MsgStream final : public Stream {
 public:
  MsgStream(base::context::Context ctx, std::shared_ptr<MsgStreamRw> rw,
            std::function<void()> close_cb)
      : ctx_(std::move(ctx)), rw_(std::move(rw)), close_cb_(std::move(close_cb)) {}

  Error Close() override;
  Error CloseSend() override;
  const base::context::Context& Context() const override { return ctx_; }
  Error MsgRecv(Message& msg) override;
  Error MsgSend(const Message& msg) override;

 private:
  base::context::Context ctx_;
  std::shared_ptr<MsgStreamRw> rw_;
  std::function<void()> close_cb_;
};

std::shared_ptr<Stream> NewMsgStream(base::context::Context ctx, std::shared_ptr<MsgStreamRw> rw,
                                     std::function<void()> close_cb);
// A stream whose Close also runs close_fn (after the wrapped Close, always).
std::shared_ptr<Stream> NewStreamWithClose(std::shared_ptr<Stream> s,
                                           std::function<Error()> close_fn);
// A stream that reports ctx as its context.
std::shared_ptr<Stream> NewStreamWithContext(base::context::Context ctx, std::shared_ptr<Stream> s);

}  // namespace rpc::vrpc
