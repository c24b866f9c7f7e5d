// An in-process link between two call ends without a byte stream and without reading tasks.
//
// Each side is the PacketWriter of one end. A packet written on one side is encoded and handed,
// as a read pump would hand a frame, to the data handler of the other side, on the writing task
// itself; the write returns once the handler has taken it. So a call over a link moves its
// packets without waking any task: only the tasks that wait for a message are woken.
//
// It behaves as an unbuffered pipe whose two ends are read by pumps: packets reach each side in
// the order they were written, each side's close handler runs once, after every packet handed to
// that side, and closing either side ends both. The side that closed then sees its reading end
// with base::conn::ErrClosed(), the other side with a clean end (null); writes after the end fail
// with base::conn::ErrClosed(). A data handler that fails ends reading on its side with that
// error, as it ends a read pump. Packets are checked as the framer checks them.
//
// Handlers must not write to the side they receive on from within a handler (no call end does):
// that write would wait for itself.
#pragma once

#include <memory>
#include <utility>

#include "rpc/vrpc/packet_rw.h"

namespace rpc::vrpc {

class LocalLinkEnd final : public PacketWriter {
 public:
  struct Shared;
  LocalLinkEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side) {}
  ~LocalLinkEnd() override { Close(); }

  // Sets what receives the packets written on the other side, and the close handler of this
  // side. Called once, before the other side writes.
  void SetHandlers(DataHandler data, CloseHandler close);
  Error WritePacket(const Packet& p) override;
  Error Close() override;

 private:
  std::shared_ptr<Shared> s_;
  const int side_;
};

std::pair<std::shared_ptr<LocalLinkEnd>, std::shared_ptr<LocalLinkEnd>> NewLocalLink();

}  // namespace rpc::vrpc
