#include "rpc/vrpc/rwc_conn.h"

#include <cstring>

#include "base/task/task.h"
#include "base/timer/deadline_ch.h"
#include "base/wait/wait.h"

namespace rpc::vrpc {

using base::conn::IoResult;
namespace context = base::context;

std::vector<uint8_t> BufPool::Get() {
  if (auto buf = ch_.TryRecv()) {
    buf->resize(size_);
    return std::move(*buf);
  }
  return std::vector<uint8_t>(size_);
}

void BufPool::Put(std::vector<uint8_t> buf) { ch_.TrySend(std::move(buf)); }

struct RwcConn::Shared {
  Shared(context::Context c, context::CancelFunc cancel,
         std::shared_ptr<base::conn::ReadWriteCloser> rwc, int n)
      : ctx(std::move(c)),
        cancel(std::move(cancel)),
        rwc(std::move(rwc)),
        pool(kRwcChunkSize, n),
        packets(base::chan::Chan<std::vector<uint8_t>>::Make(n)) {}

  void Pump() {
    Error err;
    for (;;) {
      std::vector<uint8_t> buf = pool.Get();
      IoResult r = rwc->Read(buf);
      if (r.n == 0) {
        pool.Put(std::move(buf));
      } else {
        buf.resize(r.n);
        bool sent = false;
        if (base::wait::Select({packets.OnSend(buf, sent), ctx.OnDone()}) == 1 || !sent) {
          pool.Put(std::move(buf));
          err = context::Canceled();
          break;
        }
      }
      if (r.err) {
        err = r.err;
        break;
      }
    }
    {
      std::lock_guard lock(mu);
      close_err = err;
    }
    packets.Close();
  }

  context::Context ctx;
  context::CancelFunc cancel;
  std::shared_ptr<base::conn::ReadWriteCloser> rwc;
  BufPool pool;
  base::chan::Chan<std::vector<uint8_t>> packets;
  std::mutex mu;
  Error close_err;
};

std::shared_ptr<RwcConn> RwcConn::New(const context::Context& ctx,
                                      std::shared_ptr<base::conn::ReadWriteCloser> rwc,
                                      std::optional<base::conn::Addr> laddr,
                                      std::optional<base::conn::Addr> raddr, int n) {
  if (n <= 0) n = kRwcDefaultBufferCount;
  auto [c, cancel] = context::WithCancel(ctx);
  auto s = std::make_shared<Shared>(c, cancel, std::move(rwc), n);
  base::task::Start([s] { s->Pump(); });
  return std::shared_ptr<RwcConn>(new RwcConn(s, std::move(laddr), std::move(raddr), n));
}

RwcConn::RwcConn(std::shared_ptr<Shared> s, std::optional<base::conn::Addr> laddr,
                 std::optional<base::conn::Addr> raddr, int n)
    : s_(std::move(s)), laddr_(std::move(laddr)), raddr_(std::move(raddr)), n_(n) {}

RwcConn::~RwcConn() { s_->cancel(); }

IoResult RwcConn::Read(std::span<uint8_t> buf) {
  {
    std::lock_guard lock(pending_mu_);
    if (pending_pos_ < pending_.size()) {
      const size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
      std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
      pending_pos_ += n;
      if (pending_pos_ == pending_.size()) {
        pending_.clear();
        pending_pos_ = 0;
      }
      return {n, nullptr};
    }
  }
  std::optional<base::conn::Clock::time_point> rd;
  {
    std::lock_guard lock(mu_);
    rd = rd_;
  }
  base::timer::DeadlineCh deadline(rd);
  std::optional<std::vector<uint8_t>> chunk;
  const int got =
      base::wait::Select({s_->packets.OnRecv(chunk), s_->ctx.OnDone(), deadline.ch().OnClosed()});
  if (got != 0) {
    return {0, rd ? base::conn::ErrTimeout() : context::Canceled()};
  }
  if (!chunk) {
    std::lock_guard lock(s_->mu);
    return {0, s_->close_err ? s_->close_err : base::conn::Eof()};
  }
  const size_t n = std::min(buf.size(), chunk->size());
  std::memcpy(buf.data(), chunk->data(), n);
  if (n < chunk->size()) {
    std::lock_guard lock(pending_mu_);
    pending_.assign(chunk->begin() + static_cast<ptrdiff_t>(n), chunk->end());
    pending_pos_ = 0;
  }
  s_->pool.Put(std::move(*chunk));
  return {n, nullptr};
}

IoResult RwcConn::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    IoResult r = s_->rwc->Write(data.subspan(done));
    done += r.n;
    if (r.err) return {done, r.err};
    if (r.n == 0) return {done, base::errors::New("short write")};
  }
  return {done, nullptr};
}

Error RwcConn::Close() {
  s_->cancel();
  return s_->rwc->Close();
}

Error RwcConn::SetDeadline(std::optional<base::conn::Clock::time_point> t) {
  std::lock_guard lock(mu_);
  rd_ = wd_ = t;
  return nullptr;
}

Error RwcConn::SetReadDeadline(std::optional<base::conn::Clock::time_point> t) {
  std::lock_guard lock(mu_);
  rd_ = t;
  return nullptr;
}

Error RwcConn::SetWriteDeadline(std::optional<base::conn::Clock::time_point> t) {
  std::lock_guard lock(mu_);
  wd_ = t;
  return nullptr;
}

}  // namespace rpc::vrpc
