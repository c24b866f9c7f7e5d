#include "kiln/util/briselfs/stdin_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/timer/deadline_ch.h"

namespace kiln::util::briselfs {

const base::errors::Error& ErrClosedPipe() {
  static const base::errors::Error err = base::errors::New("io: read/write on closed pipe");
  return err;
}

base::conn::IoResult StdinBuffer::Write(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  auto l = bcast_.Lock();
  if (closed_) return {0, ErrClosedPipe()};
  queue_.emplace_back(data.begin(), data.end());
  size_ += data.size();
  l.Broadcast();
  return {data.size(), nullptr};
}

base::conn::IoResult StdinBuffer::ReadSome(std::span<uint8_t> buf) {
  auto l = bcast_.Lock();
  size_t n = 0;
  // Nothing queued: no bytes and no error, closed or not; the end of input is reported with
  // the read that takes the last bytes (or with an empty read).
  if (!buf.empty() && queue_.empty()) return {};
  if (!buf.empty()) {
    const std::vector<uint8_t>& head = queue_.front();
    n = std::min(buf.size(), head.size() - offset_);
    std::memcpy(buf.data(), head.data() + offset_, n);
    offset_ += n;
    size_ -= n;
    if (offset_ == head.size()) {
      queue_.pop_front();
      offset_ = 0;
    }
  }
  if (size_ == 0 && closed_) return {n, base::conn::Eof()};
  return {n, nullptr};
}

base::errors::Error StdinBuffer::Close() {
  auto l = bcast_.Lock();
  closed_ = true;
  l.Broadcast();
  return nullptr;
}

std::pair<bool, base::wait::WaitCh> StdinBuffer::CheckReady() {
  auto l = bcast_.Lock();
  if (ReadyLocked()) return {true, {}};
  return {false, l.WaitCh()};
}

bool StdinBuffer::Poll(const base::context::Context* ctx, int32_t timeout_ms) {
  auto [ready, ch] = CheckReady();
  if (ready || timeout_ms == 0) return ready;
  if (timeout_ms > 0) {
    auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    base::timer::DeadlineCh deadline{std::optional(at)};
    if (ctx) {
      base::wait::Select({ch.OnClosed(), deadline.ch().OnClosed(), ctx->OnDone()});
    } else {
      base::wait::Select({ch.OnClosed(), deadline.ch().OnClosed()});
    }
  }
  return CheckReady().first;
}

base::errors::Error StdinBuffer::Read(std::span<uint8_t> buf, size_t* n, bool* eof) {
  base::conn::IoResult r = ReadSome(buf);
  *n = r.n;
  *eof = r.err && base::errors::Is(r.err, base::conn::Eof());
  return nullptr;
}

size_t StdinBuffer::Size() {
  auto l = bcast_.Lock();
  return size_;
}

}  // namespace kiln::util::briselfs
