#include "rpc/vrpc/local_link.h"

#include <atomic>
#include <mutex>

#include "rpc/vrpc/buffer_pool.h"

namespace rpc::vrpc {

namespace {

// What one side receives. Packets for it come from the other side's writers one at a time (they
// hold that side's write lock); its close may come from any task.
struct Inbox {
  std::mutex mu;
  // Guarded by mu:
  DataHandler data;
  CloseHandler close;
  bool busy = false;       // a packet is being handed on
  bool ended = false;      // reading ended: nothing more is handed on
  bool close_due = false;  // ended while busy: the task handing on runs the close handler
  Error close_err;

  // Ends reading with err; runs the close handler now, or lets the task that is handing a packet
  // on run it after that packet.
  void End(Error err) {
    CloseHandler h;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      if (busy) {
        close_due = true;
        close_err = std::move(err);
        return;
      }
      h = TakeHandlersLocked();
    }
    if (h) h(std::move(err));
  }

  // The handlers are dropped once reading ends: they hold the call end, which holds the link.
  CloseHandler TakeHandlersLocked() {
    data = nullptr;
    return std::exchange(close, nullptr);
  }
};

}  // namespace

struct LocalLinkEnd::Shared {
  Inbox in[2];             // in[i]: received by side i
  std::mutex write_mu[2];  // write_mu[i]: one writer of side i at a time
  std::atomic<bool> closed{false};
};

void LocalLinkEnd::SetHandlers(DataHandler data, CloseHandler close) {
  Inbox& in = s_->in[side_];
  std::lock_guard lock(in.mu);
  in.data = std::move(data);
  in.close = std::move(close);
}

Error LocalLinkEnd::WritePacket(const Packet& p) {
  std::lock_guard wl(s_->write_mu[side_]);
  auto frame = EncodeFrame(p);
  if (!frame) return frame.error();
  struct Recycle {
    std::vector<uint8_t>& buf;
    ~Recycle() { WriteBufferPool().Put(std::move(buf)); }
  } recycle{*frame};
  Inbox& in = s_->in[1 - side_];
  DataHandler* data = nullptr;
  {
    std::lock_guard lock(in.mu);
    if (s_->closed.load(std::memory_order_acquire) || in.ended || !in.data) {
      return base::conn::ErrClosed();
    }
    in.busy = true;
    data = &in.data;  // stays set while busy
  }
  Error err;
  {
    // A frame of this link holds no receive window.
    FrameCreditScope scope(nullptr);
    err = (*data)(std::span<const uint8_t>(*frame).subspan(4));
  }
  CloseHandler close;
  Error close_err;
  {
    std::lock_guard lock(in.mu);
    in.busy = false;
    if (err && !in.ended) {
      in.ended = true;
      close_err = err;
      close = in.TakeHandlersLocked();
    } else if (in.close_due) {
      in.close_due = false;
      close_err = std::move(in.close_err);
      close = in.TakeHandlersLocked();
    }
  }
  // The packet was taken; what the handler made of it is the receiving side's business.
  if (close) close(std::move(close_err));
  return nullptr;
}

Error LocalLinkEnd::Close() {
  if (s_->closed.exchange(true, std::memory_order_acq_rel)) return nullptr;
  s_->in[1 - side_].End(nullptr);
  s_->in[side_].End(base::conn::ErrClosed());
  return nullptr;
}

std::pair<std::shared_ptr<LocalLinkEnd>, std::shared_ptr<LocalLinkEnd>> NewLocalLink() {
  auto s = std::make_shared<LocalLinkEnd::Shared>();
  return {std::make_shared<LocalLinkEnd>(s, 0), std::make_shared<LocalLinkEnd>(s, 1)};
}

}  // namespace rpc::vrpc
