#include "rpc/vrpc/pipe.h"

#include <cstring>
#include <mutex>

#include "base/wait/wait.h"
#include "util/broadcast/broadcast.h"

namespace rpc::vrpc {

namespace {

using base::conn::IoResult;

// One direction: a writer offers its bytes and waits until the reader has taken all of them.
struct Half {
  util::broadcast::Broadcast b;
  std::span<const uint8_t> offered;  // guarded by b
  bool closed = false;               // guarded by b: either end closed
  std::mutex write_mu;               // one writer at a time
};

struct Shared {
  Half dir[2];  // dir[i]: written by end i, read by end 1 - i
  base::wait::WaitCh closed = base::wait::WaitCh::Make();
};

class End final : public base::conn::ReadWriteCloser {
 public:
  End(std::shared_ptr<Shared> s, int i) : s_(std::move(s)), i_(i) {}
  ~End() override { Close(); }

  IoResult Read(std::span<uint8_t> buf) override {
    Half& h = s_->dir[1 - i_];
    util::broadcast::Locked l = h.b.Lock();
    for (;;) {
      if (self_closed_.load()) {
        l.Unlock();
        return {0, base::conn::ErrClosed()};
      }
      if (!h.offered.empty()) {
        const size_t n = std::min(buf.size(), h.offered.size());
        std::memcpy(buf.data(), h.offered.data(), n);
        h.offered = h.offered.subspan(n);
        l.Broadcast();
        l.Unlock();
        return {n, nullptr};
      }
      if (h.closed) {
        l.Unlock();
        return {0, base::conn::Eof()};
      }
      base::wait::WaitCh ch = l.WaitCh();
      l.Unlock();
      base::wait::Select({ch.OnClosed(), s_->closed.OnClosed()});
      l = h.b.Lock();
    }
  }

  IoResult Write(std::span<const uint8_t> data) override {
    Half& h = s_->dir[i_];
    std::lock_guard wl(h.write_mu);
    util::broadcast::Locked l = h.b.Lock();
    if (h.closed) {
      l.Unlock();
      return {0, base::conn::ErrClosed()};
    }
    if (data.empty()) {
      l.Unlock();
      return {};
    }
    h.offered = data;
    l.Broadcast();
    for (;;) {
      if (h.offered.empty()) {
        l.Unlock();
        return {data.size(), nullptr};
      }
      if (h.closed) {
        const size_t n = data.size() - h.offered.size();
        h.offered = {};
        l.Unlock();
        return {n, base::conn::ErrClosed()};
      }
      base::wait::WaitCh ch = l.WaitCh();
      l.Unlock();
      base::wait::Select({ch.OnClosed(), s_->closed.OnClosed()});
      l = h.b.Lock();
    }
  }

  base::errors::Error Close() override {
    if (self_closed_.exchange(true)) return nullptr;
    for (Half& h : s_->dir) {
      h.b.HoldLock([&](auto broadcast, auto) {
        h.closed = true;
        broadcast();
      });
    }
    s_->closed.Close();
    return nullptr;
  }

 private:
  std::shared_ptr<Shared> s_;
  const int i_;
  std::atomic<bool> self_closed_{false};
};

}  // namespace

std::pair<std::shared_ptr<base::conn::ReadWriteCloser>,
          std::shared_ptr<base::conn::ReadWriteCloser>>
NewPipe() {
  auto s = std::make_shared<Shared>();
  return {std::make_shared<End>(s, 0), std::make_shared<End>(s, 1)};
}

}  // namespace rpc::vrpc
