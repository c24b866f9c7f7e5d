#include "rpc/vrpc/stream.h"

#include "rpc/vrpc/packet.h"

namespace rpc::vrpc {

Error MsgStream::MsgSend(const Message& msg) {
  if (ctx_.IsDone()) return base::context::Canceled();
  std::string data = msg.MarshalVT();
  const bool zero = data.empty();
  return rw_->WriteCallData(std::move(data), zero, false, nullptr);
}

Error MsgStream::MsgRecv(Message& msg) {
  auto data = rw_->ReadOne();
  if (!data) return data.error();
  // A relayed message takes the bytes over as they are.
  if (auto* raw = dynamic_cast<RawMessage*>(&msg)) {
    raw->SetOwned(std::move(*data));
    return nullptr;
  }
  return msg.UnmarshalVT(std::string_view(*data));
}

Error MsgStream::CloseSend() { return rw_->WriteCallData({}, false, true, nullptr); }

Error MsgStream::Close() {
  Error err = rw_->WriteCallCancel();
  if (close_cb_) close_cb_();
  return err;
}

std::shared_ptr<Stream> NewMsgStream(base::context::Context ctx, std::shared_ptr<MsgStreamRw> rw,
                                     std::function<void()> close_cb) {
  return std::make_shared<MsgStream>(std::move(ctx), std::move(rw), std::move(close_cb));
}

namespace {

class StreamWithClose final : public Stream {
 public:
  StreamWithClose(std::shared_ptr<Stream> s, std::function<Error()> close_fn)
      : s_(std::move(s)), close_fn_(std::move(close_fn)) {}
  Error Close() override {
    Error err = s_->Close();
    Error close_err = close_fn_();
    return err ? err : close_err;
  }
  Error CloseSend() override { return s_->CloseSend(); }
  const base::context::Context& Context() const override { return s_->Context(); }
  Error MsgRecv(Message& msg) override { return s_->MsgRecv(msg); }
  Error MsgSend(const Message& msg) override { return s_->MsgSend(msg); }

 private:
  std::shared_ptr<Stream> s_;
  std::function<Error()> close_fn_;
};

class StreamWithContext final : public Stream {
 public:
  StreamWithContext(base::context::Context ctx, std::shared_ptr<Stream> s)
      : ctx_(std::move(ctx)), s_(std::move(s)) {}
  Error Close() override { return s_->Close(); }
  Error CloseSend() override { return s_->CloseSend(); }
  const base::context::Context& Context() const override { return ctx_; }
  Error MsgRecv(Message& msg) override { return s_->MsgRecv(msg); }
  Error MsgSend(const Message& msg) override { return s_->MsgSend(msg); }

 private:
  base::context::Context ctx_;
  std::shared_ptr<Stream> s_;
};

}  // namespace

std::shared_ptr<Stream> NewStreamWithClose(std::shared_ptr<Stream> s,
                                           std::function<Error()> close_fn) {
  return std::make_shared<StreamWithClose>(std::move(s), std::move(close_fn));
}

std::shared_ptr<Stream> NewStreamWithContext(base::context::Context ctx,
                                             std::shared_ptr<Stream> s) {
  return std::make_shared<StreamWithContext>(std::move(ctx), std::move(s));
}

}  // namespace rpc::vrpc
