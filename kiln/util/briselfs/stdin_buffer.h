// StdinBuffer: the standard input of a script guest and the host-to-guest half of its link. The
// host's side of the link writes byte chunks into it; the guest reads them through descriptor 0
// without ever blocking; the WebAssembly runtime asks it whether input is ready when the guest
// polls descriptor 0, and the host's event loop asks it the same to decide when to run the
// engine's I/O handlers.
//
// One lock, the broadcast's, guards every field. Write runs on the link's writing task, Read and
// Poll on the guest's engine task, CheckReady on the host's loop, Close on whichever task tears
// the link down. A waiter takes the wait channel under the lock and waits after releasing it, so
// a Write or Close between its check and its wait is never missed.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "base/conn/conn.h"
#include "base/context/context.h"
#include "base/wait/wait.h"
#include "quickjs/wasm/runtime.h"
#include "util/broadcast/broadcast.h"

namespace kiln::util::briselfs {

// "io: read/write on closed pipe": a write to a closed buffer.
const base::errors::Error& ErrClosedPipe();

class StdinBuffer : public quickjs::wasm::InputStream {
 public:
  StdinBuffer() = default;
  StdinBuffer(const StdinBuffer&) = delete;
  StdinBuffer& operator=(const StdinBuffer&) = delete;

  // Queues a copy of data as one chunk and wakes waiters. An empty input returns (0, none) at
  // once, closed or not; a closed buffer refuses with ErrClosedPipe. Never blocks.
  base::conn::IoResult Write(std::span<const uint8_t> data);
  // Copies from the head chunk only (one chunk per call); (0, none) when nothing is queued. The
  // error is "EOF" when this read leaves nothing queued in a closed buffer. Never blocks.
  base::conn::IoResult ReadSome(std::span<uint8_t> buf);
  // Sets closed and wakes waiters; queued bytes stay readable. May be called again.
  base::errors::Error Close();
  // Ready when bytes are queued or the buffer is closed; else the wait channel that the next
  // Write or Close closes.
  std::pair<bool, base::wait::WaitCh> CheckReady();
  // Ready now, or a time-out of 0: the flag. Otherwise waits for the first of a change, the
  // time-out (a negative one passes at once) or the end of ctx (may be null), then checks once
  // more without a second wait.
  bool Poll(const base::context::Context* ctx, int32_t timeout_ms);

  // The runtime's view of descriptor 0.
  base::errors::Error Read(std::span<uint8_t> buf, size_t* n, bool* eof) override;
  bool Ready() override { return CheckReady().first; }
  bool WaitReady(const base::context::Context* ctx, int32_t timeout_ms) override {
    return Poll(ctx, timeout_ms);
  }

  // Unread bytes, for tests and metrics.
  size_t Size();

 private:
  bool ReadyLocked() const { return size_ > 0 || closed_; }

  ::util::broadcast::Broadcast bcast_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t size_ = 0;    // unread bytes in the whole queue
  size_t offset_ = 0;  // bytes already read from the head chunk
  bool closed_ = false;
};

}  // namespace kiln::util::briselfs
