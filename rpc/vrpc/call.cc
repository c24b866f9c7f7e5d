#include "rpc/vrpc/call.h"

#include "base/task/task.h"
#include "base/wait/wait.h"

namespace rpc::vrpc {

namespace errors = base::errors;
namespace context = base::context;
using util::broadcast::Locked;

namespace {

// Releases a held lock on every way out of a scope.
struct Unlocker {
  Locked& l;
  ~Unlocker() {
    if (l.Held()) l.Unlock();
  }
};

}  // namespace

CommonRPC::CommonRPC(const context::Context& ctx, std::string service, std::string method)
    : parent_(ctx), service_(std::move(service)), method_(std::move(method)) {
  std::tie(ctx_, ctx_cancel_) = context::WithCancel(ctx);
}

CommonRPC::~CommonRPC() { CancelContext(); }

Error CommonRPC::Send(const Packet& p, bool last) {
  std::shared_ptr<PacketWriter> w;
  bcast_.HoldLock([&](auto, auto) {
    w = writer_;
    if (w) ++writes_under_way_;
  });
  if (!w) return ErrWriterNil();
  // A write may wait for the remote; the end of the context the call was made with ends it (at
  // once when it has ended already). The server's final packet goes out also after that end, so
  // only an end during its write counts.
  context::StopFunc stop;
  if (on_parent_end_ && !(last && parent_.IsDone())) {
    stop = context::AfterFunc(parent_, on_parent_end_);
  }
  Error err = w->WritePacket(p);
  if (stop) stop();
  FinishWrite(w, err);
  return err;
}

void CommonRPC::FinishWrite(const std::shared_ptr<PacketWriter>& w, const Error& err) {
  for (Error last = err;;) {
    bool cancel = false;
    bool close = false;
    bcast_.HoldLock([&](auto, auto) {
      if (writes_under_way_ == 1 && cancel_pending_) {
        cancel_pending_ = false;
        cancel = !last;  // still counted as under way
        if (cancel) return;
      }
      if (--writes_under_way_ == 0 && close_pending_) {
        close_pending_ = false;
        close = true;
      }
    });
    if (cancel) {
      last = w->WritePacket(NewCallCancelPacket());
      continue;
    }
    if (close) w->Close();
    return;
  }
}

void CommonRPC::StopWaitingWrites() {
  std::shared_ptr<PacketWriter> w;
  bcast_.HoldLock([&](auto, auto) {
    if (writes_under_way_ > 0) w = writer_;
  });
  StopWaiting(w);
}

void CommonRPC::CloseWriter(const std::shared_ptr<PacketWriter>& w) {
  if (!w) return;
  bool later = false;
  bcast_.HoldLock([&](auto, auto) {
    later = writes_under_way_ > 0;
    if (later) close_pending_ = true;
  });
  if (later) {
    StopWaiting(w);
    return;
  }
  w->Close();
}

std::string CommonRPC::service() const {
  auto& b = const_cast<util::broadcast::Broadcast&>(bcast_);
  std::string out;
  b.HoldLock([&](auto, auto) { out = service_; });
  return out;
}

std::string CommonRPC::method() const {
  auto& b = const_cast<util::broadcast::Broadcast&>(bcast_);
  std::string out;
  b.HoldLock([&](auto, auto) { out = method_; });
  return out;
}

void CommonRPC::CancelContext() {
  bool expected = false;
  if (ctx_canceled_.compare_exchange_strong(expected, true)) ctx_cancel_();
}

std::shared_ptr<PacketWriter> CommonRPC::TakeWriterLocked() {
  if (writer_closed_ || !writer_) return nullptr;
  writer_closed_ = true;
  return writer_;
}

std::shared_ptr<PacketWriter> CommonRPC::CloseLocked(Locked& l) {
  if (!data_closed_ && !remote_err_) remote_err_ = context::Canceled();
  data_closed_ = true;
  local_completed_.store(true);
  std::shared_ptr<PacketWriter> w = TakeWriterLocked();
  l.Broadcast();
  CancelContext();
  return w;
}

Result<std::string> CommonRPC::ReadOne() {
  bool ctx_done = false;
  for (;;) {
    Locked l = bcast_.Lock();
    Unlocker unlocker{l};
    if (ctx_done && !data_closed_) {
      auto w = CloseLocked(l);
      l.Unlock();
      CloseWriter(w);
      return errors::Fail(context::Canceled());
    }
    if (!data_queue_.empty()) {
      std::string msg = std::move(data_queue_.front().data);
      HeldBytes held = std::move(data_queue_.front().held);
      data_queue_.pop_front();
      queued_bytes_ -= msg.size();
      l.Broadcast();  // room for a reading task that waits
      l.Unlock();
      held.Release();
      return msg;
    }
    if (data_closed_ || remote_err_) {
      Error err = remote_err_ ? remote_err_ : base::conn::Eof();
      l.Unlock();
      return errors::Fail(err);
    }
    base::wait::WaitCh ch = l.WaitCh();
    l.Unlock();
    if (base::wait::Select({ch.OnClosed(), ctx_.OnDone()}) == 1) ctx_done = true;
  }
}

bool CommonRPC::Readable() {
  bool out = false;
  bcast_.HoldLock([&](auto, auto) { out = !data_queue_.empty() || data_closed_ || remote_err_; });
  return out;
}

Error CommonRPC::WriteCallData(std::string data, bool data_is_zero, bool complete,
                               const Error& err) {
  if (complete || err) {
    if (local_completed_.exchange(true)) {
      if (complete && data.empty() && !data_is_zero && !err) return nullptr;
      return ErrAfterCompletion();
    }
  } else if (local_completed_.load()) {
    return ErrAfterCompletion();
  }
  const bool zero = data.empty() && data_is_zero;
  Error werr = Send(NewCallDataPacket(std::move(data), zero, complete, err));
  if (werr && client_end_ && !errors::Is(werr, ErrMessageTooLarge()) && RemoteCompletedCleanly()) {
    // The server finished the call (completed its direction, returned and closed the stream)
    // before this packet went out: nothing is lost, and receiving still gives every message and
    // the outcome. Report the end of the call as a receive does, so that a caller that is still
    // sending (a relay above all) tells a finished call from a broken one.
    return base::conn::Eof();
  }
  return werr;
}

bool CommonRPC::RemoteCompletedCleanly() {
  bool out = false;
  bcast_.HoldLock([&](auto, auto) { out = remote_completed_ && !remote_err_; });
  return out;
}

Error CommonRPC::WriteCallCancel() {
  if (local_completed_.exchange(true)) return ErrAfterCompletion();
  std::shared_ptr<PacketWriter> w;
  bool busy = false;
  bcast_.HoldLock([&](auto, auto) {
    w = writer_;
    busy = w && writes_under_way_ > 0;
    if (busy) cancel_pending_ = true;
  });
  if (!w) return ErrWriterNil();
  // Another write may be waiting for the remote: the cancel follows it, and it stops waiting, so
  // that the call is given up at once.
  if (busy) {
    StopWaiting(w);
    return nullptr;
  }
  return Send(NewCallCancelPacket());
}

Error CommonRPC::Wait(const context::Context& wait_ctx) {
  for (;;) {
    Locked l = bcast_.Lock();
    Unlocker unlocker{l};
    const bool ctx_done = ctx_.IsDone();
    if (!local_active_) {
      Error result;
      bool ended = true;
      if (remote_err_) {
        result = remote_err_;
      } else if (local_done_) {
        result = nullptr;
      } else if (ctx_done) {
        result = context::Canceled();
      } else {
        ended = false;
      }
      if (ended) {
        l.Unlock();
        return result;
      }
    }
    base::wait::WaitCh ch = l.WaitCh();
    l.Unlock();
    if (base::wait::Select({ch.OnClosed(), wait_ctx.OnDone()}) == 1) return context::Canceled();
  }
}

void CommonRPC::HandleStreamClose(Error err) {
  Locked l = bcast_.Lock();
  Unlocker unlocker{l};
  if (data_closed_ && writer_closed_) return;
  if (err && errors::Is(err, base::conn::Eof())) err = nullptr;
  bool local_completion = false;
  if (err) {
    if (!remote_err_) remote_err_ = err;
  } else if (local_completing_ || local_done_) {
    local_completion = true;
  } else if (!remote_completed_ && !remote_err_) {
    remote_err_ = ErrClosedBeforeCompletion();
  }
  data_closed_ = true;
  if (local_completion) {
    l.Broadcast();
    return;
  }
  CancelContext();
  auto w = TakeWriterLocked();
  l.Broadcast();
  l.Unlock();
  CloseWriter(w);
}

Error CommonRPC::HandleCallData(CallData& d) {
  // Taken before the lock: returning the bytes may write to the stream.
  HeldBytes held = TakeFrameCredit();
  Locked l = bcast_.Lock();
  Unlocker unlocker{l};
  if (data_closed_) {
    if (d.complete) return nullptr;
    return ErrAfterCompletion();
  }
  if (!d.data.empty() || d.data_is_zero) {
    // Without a receive window to hold the remote back, the reading task waits while the
    // application has a full queue to read.
    while (!held && queued_bytes_ >= kCallQueueLimit && !data_closed_ && !local_done_) {
      base::wait::WaitCh ch = l.WaitCh();
      l.Unlock();
      if (base::wait::Select({ch.OnClosed(), ctx_.OnDone()}) == 1) return context::Canceled();
      l = bcast_.Lock();
    }
    if (data_closed_) return d.complete ? nullptr : ErrAfterCompletion();
    queued_bytes_ += d.data.size();
    data_queue_.push_back({std::move(d.data), std::move(held)});
  }
  bool complete = d.complete;
  if (!d.error.empty() || d.error_code != 0) {
    if (!remote_err_) {
      if (d.error_code == ERROR_CODE_RESET || d.error_code == ERROR_CODE_CLOSED_BEFORE_COMPLETION) {
        remote_err_ = NewTransportError(d.error_code, d.error);
      } else {
        remote_err_ = errors::New(d.error);
      }
    }
    complete = true;
  }
  if (complete) {
    data_closed_ = true;
    if (d.error.empty() && d.error_code == 0) remote_completed_ = true;
  }
  l.Broadcast();
  return nullptr;
}

Error CommonRPC::HandlePacketData(std::span<const uint8_t> data) {
  Packet p;
  if (Error err = p.UnmarshalVT(data)) return err;
  return HandlePacket(p);
}

Error CommonRPC::HandlePacket(Packet& p) {
  if (Error err = Validate(p)) return err;
  if (auto* s = std::get_if<Packet_CallStart>(&p.body)) {
    return HandleCallStart(s->call_start.get_or_create());
  }
  if (auto* d = std::get_if<Packet_CallData>(&p.body)) {
    return HandleCallData(d->call_data.get_or_create());
  }
  if (std::get<Packet_CallCancel>(p.body).call_cancel) return HandleCallCancel();
  return nullptr;
}

Error CommonRPC::HandleCallCancel() {
  HandleStreamClose(context::Canceled());
  return nullptr;
}

// ---- client end ----

std::shared_ptr<ClientRPC> ClientRPC::New(const context::Context& ctx, std::string service,
                                          std::string method) {
  auto c = std::shared_ptr<ClientRPC>(new ClientRPC(ctx, std::move(service), std::move(method)));
  c->client_end_ = true;
  std::weak_ptr<ClientRPC> weak = c;
  c->on_parent_end_ = [weak] {
    if (auto self = weak.lock()) self->Close();
  };
  return c;
}

Error ClientRPC::Start(std::shared_ptr<PacketWriter> writer, bool has_msg, std::string first) {
  if (!writer) return ErrWriterNil();
  const bool zero = has_msg && first.empty();
  Packet start =
      NewCallStartPacket(service_, method_, has_msg ? std::move(first) : std::string(), zero);
  if (Error err = Validate(start)) return err;
  bool started = false;
  bcast_.HoldLock([&](auto broadcast, auto) {
    if (writer_) {
      started = true;
      return;
    }
    writer_ = writer;
    broadcast();
  });
  if (started) return ErrAfterCompletion();
  if (ctx_.IsDone()) {
    // Ended by the caller's context, or by the stream itself (a reset that came first): that
    // reason is the caller's to know.
    Error remote;
    bcast_.HoldLock([&](auto, auto) { remote = remote_err_; });
    Close();
    return remote && !parent_.IsDone() ? remote : ctx_.Err();
  }
  Error err = Send(start);
  if (err) {
    Close();
    return err;
  }
  return nullptr;
}

Error ClientRPC::HandleCallStart(CallStart&) {
  return errors::Wrap(ErrUnrecognizedPacketType(), "call start packet unexpected");
}

void ClientRPC::Close() {
  Locked l = bcast_.Lock();
  Unlocker unlocker{l};
  auto w = CloseLocked(l);
  l.Unlock();
  CloseWriter(w);
}

// ---- server end ----

ServerRPC::ServerRPC(const context::Context& ctx, std::shared_ptr<Invoker> invoker)
    : CommonRPC(ctx, {}, {}), invoker_(std::move(invoker)) {}

std::shared_ptr<ServerRPC> ServerRPC::New(const context::Context& ctx,
                                          std::shared_ptr<Invoker> invoker,
                                          std::shared_ptr<PacketWriter> writer) {
  auto s = std::shared_ptr<ServerRPC>(new ServerRPC(ctx, std::move(invoker)));
  s->writer_ = std::move(writer);
  std::weak_ptr<ServerRPC> weak = s;
  s->on_parent_end_ = [weak] {
    if (auto self = weak.lock()) self->StopWaitingWrites();
  };
  return s;
}

Error ServerRPC::HandleCallStart(CallStart& s) {
  HeldBytes held = TakeFrameCredit();
  Locked l = bcast_.Lock();
  Unlocker unlocker{l};
  if (!service_.empty() || !method_.empty()) {
    return errors::New("call start must be sent only once");
  }
  if (data_closed_) return ErrAfterCompletion();
  service_ = s.rpc_service;
  method_ = s.rpc_method;
  if (!s.data.empty() || s.data_is_zero) {
    queued_bytes_ += s.data.size();
    data_queue_.push_back({std::move(s.data), std::move(held)});
  }
  local_active_ = true;
  l.Broadcast();
  base::task::Start([self = shared_from_this(), service = service_, method = method_]() mutable {
    self->InvokeRPC(std::move(service), std::move(method));
  });
  return nullptr;
}

void ServerRPC::InvokeRPC(std::string service, std::string method) {
  std::weak_ptr<ServerRPC> weak = weak_from_this();
  auto strm = NewMsgStream(ctx_, shared_from_this(), [weak] {
    if (auto self = weak.lock()) {
      self->StopWaitingWrites();
      self->CancelContext();
    }
  });
  auto [found, err] = invoker_->InvokeMethod(service, method, strm);
  if (!err && !found) err = ErrUnimplemented();
  Packet final;
  if (errors::Is(err, context::Canceled()) && !errors::Is(err, ErrClosedBeforeCompletion())) {
    final = NewCallCancelPacket();
  } else {
    final = NewCallDataPacket({}, false, true, err);
  }
  bcast_.HoldLock([&](auto, auto) {
    local_completed_.store(true);
    local_completing_ = true;
  });
  if (Error werr = Send(final, true)) HandleStreamClose(werr);
  std::shared_ptr<PacketWriter> w;
  {
    Locked l = bcast_.Lock();
    Unlocker unlocker{l};
    local_completed_.store(true);
    w = TakeWriterLocked();
    l.Unlock();
    CloseWriter(w);
  }
  bcast_.HoldLock([&](auto broadcast, auto) {
    local_completing_ = false;
    local_active_ = false;
    local_done_ = true;
    broadcast();
  });
}

}  // namespace rpc::vrpc
