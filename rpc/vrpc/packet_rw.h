// Framing of packets on one byte stream: each frame is a 4-byte little-endian length L
// (1 <= L <= 10,000,000) followed by the packet's binary encoding.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/conn/conn.h"
#include "rpc/vrpc/packet.h"
#include "rpc/vrpc/read_budget.h"

namespace rpc::vrpc {

inline constexpr size_t kMaxPacketSize = 10'000'000;
inline constexpr size_t kReadChunkSize = 2048;
inline constexpr size_t kMaxPooledWriteBuffer = 65536;

// How a call end sends packets.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual Error Close() = 0;
  virtual Error WritePacket(const Packet& p) = 0;
};

class PacketReadWriter final : public PacketWriter {
 public:
  // Over a CreditedStream the framer returns the receive window itself (read_budget.h), with
  // large packets drawing on budget, the connection's.
  explicit PacketReadWriter(std::shared_ptr<base::conn::ReadWriteCloser> rw,
                            std::shared_ptr<ReadBudget> budget = nullptr);

  // Frames and writes one packet; concurrent writers never interleave.
  Error WritePacket(const Packet& p) override;
  // Writes raw bytes between frames.
  base::conn::IoResult Write(std::span<const uint8_t> data);
  // Reads and splits frames until the stream ends (null) or an error occurs. The bytes handed to
  // h are valid only during the call. Only one task reads.
  Error ReadToHandler(const DataHandler& h);
  // ReadToHandler that returns early, with stopped set and no error, as soon as until() holds
  // after a frame was handed on. A later read goes on from there.
  Error ReadToHandlerUntil(const DataHandler& h, const std::function<bool()>& until, bool& stopped);
  // ReadToHandler, then the close handler (when given) with its result.
  void ReadPump(const DataHandler& h, const CloseHandler& close);
  // For a stream whose bytes are handed in rather than read: splits what has arrived so far into
  // frames for h, as reading would. After an error (returned) further bytes are dropped.
  Error Feed(std::span<const uint8_t> data, const DataHandler& h);
  // The handed-in bytes have ended (err as a read would have failed): what reading would have
  // returned. Only once; nothing is fed after it.
  Error FeedEnd(Error err);
  Error Close() override { return rw_->Close(); }
  // Over a CreditedStream: writes from now on fail where they would wait for the remote.
  void StopWaiting() {
    if (cs_) cs_->StopWaiting();
  }

 private:
  std::shared_ptr<base::conn::ReadWriteCloser> rw_;
  CreditedStream* cs_ = nullptr;         // rw_, when it has a receive window
  std::shared_ptr<FrameCredit> credit_;  // null without flow control
  std::mutex write_mu_;
  void DropHandedOn();
  // Hands on every whole frame in buf_, stopping early once until() holds.
  Error HandOn(const DataHandler& h, const std::function<bool()>& until, bool& stopped);

  std::vector<uint8_t> buf_;  // read, not yet handed on; touched only by the reading task
  size_t pos_ = 0;
  size_t pending_len_ = 0;
  bool fed_done_ = false;  // Feed: an error or the end came
};

// A read pump handed to a task instead of being started: the framer and its handlers.
struct PendingPump {
  std::shared_ptr<PacketReadWriter> rw;
  DataHandler data;
  CloseHandler close;
};

// While one lives on a task, the first read pump that this library would start on that task (for
// a new call's stream) is handed to it instead, and the task reads the stream itself: a caller
// that only waits for one answer then takes it from the stream without a hand-off.
class PumpHere {
 public:
  PumpHere();
  ~PumpHere();
  PumpHere(const PumpHere&) = delete;
  PumpHere& operator=(const PumpHere&) = delete;

  // The pump handed over, if any; ends the offer.
  std::optional<PendingPump> Take();
  // Hands p over when a PumpHere on this task still waits for one; false when none does.
  static bool Offer(PendingPump& p);

 private:
  PumpHere* prev_;
  bool open_ = true;
  std::optional<PendingPump> pump_;
};

// The process-wide buffer pools of the framer (exposed for tests).
class BufferPool;
BufferPool& WriteBufferPool();
BufferPool& ReadChunkPool();

// One packet framed (length prefix and encoding) in a buffer of WriteBufferPool(), or why it
// cannot be sent.
Result<std::vector<uint8_t>> EncodeFrame(const Packet& p);

// "size %v greater than maximum %v: message too large".
Error TooLargeError(size_t size);

}  // namespace rpc::vrpc
