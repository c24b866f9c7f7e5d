// The two ends of a call: the state they share, every transition of it, and what each end sends.
//
// Each end is driven by the stream's reading task (HandlePacketData per frame, then
// HandleStreamClose once), by the application through a MsgStream (ReadOne, WriteCallData,
// WriteCallCancel), and on the server by an invocation task that runs the handler and sends the
// final packet. No lock is held while a packet is written or a writer closed.
//
// A write may wait for the remote (flow control). Such a wait ends when the stream is closed or
// reset, and when the call is given up: by Close or a cancel from another task, or by the end of
// the context the end was made with. Giving up lets a write under way finish if it can go on
// without waiting, and fails it where it would wait; a cancel or a close asked for meanwhile
// follows it.
//
// Received messages wait in the call's queue until read. Over a stream with a receive window the
// queue holds the bytes of its messages against that window until the application takes them
// (read_budget.h), so the remote is held back and the reading task never waits. Over a stream
// without one (an in-process pipe) the queue is bounded instead: once it holds kCallQueueLimit
// bytes the reading task waits for the application before it reads further.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "rpc/vrpc/invoker.h"
#include "rpc/vrpc/packet_rw.h"
#include "rpc/vrpc/stream.h"
#include "util/broadcast/broadcast.h"

namespace rpc::vrpc {

// Over a stream without a receive window: bytes of received messages one call holds before its
// reading task waits (one message larger than this is still taken when the queue is empty).
inline constexpr size_t kCallQueueLimit = 4 * 1024 * 1024;

class CommonRPC : public MsgStreamRw {
 public:
  ~CommonRPC() override;

  const base::context::Context& Context() const { return ctx_; }
  Result<std::string> ReadOne() override;
  // On a client end, a write that fails because the server already finished the call (its
  // direction completed cleanly) reports "EOF", as a receive would.
  Error WriteCallData(std::string data, bool data_is_zero, bool complete,
                      const Error& err) override;
  Error WriteCallCancel() override;
  // ReadOne would return at once: a message is queued or the remote direction has ended.
  bool Readable();
  // Waits until the call has ended for this end: null, the remote error or "context canceled".
  Error Wait(const base::context::Context& ctx);
  void HandleStreamClose(Error err);
  // Decodes, validates and dispatches one received frame.
  Error HandlePacketData(std::span<const uint8_t> data);
  Error HandlePacket(Packet& p);
  // The client end refuses a start; the server end runs the call.
  virtual Error HandleCallStart(CallStart& s) = 0;
  Error HandleCallData(CallData& d);
  Error HandleCallCancel();

  std::string service() const;
  std::string method() const;

 protected:
  CommonRPC(const base::context::Context& ctx, std::string service, std::string method);
  void CancelContext();
  // Sends one packet through the writer, counting it as under way; on_parent_end_ runs when the
  // context the end was made with ends during the write.
  Error Send(const Packet& p, bool last = false);
  // After a write: sends a cancel or closes the writer, when either waits for the write.
  void FinishWrite(const std::shared_ptr<PacketWriter>& w, const Error& err);
  // Makes a write under way stop waiting for the remote.
  void StopWaitingWrites();
  static void StopWaiting(const std::shared_ptr<PacketWriter>& w) {
    if (auto* rw = dynamic_cast<PacketReadWriter*>(w.get())) rw->StopWaiting();
  }
  // With the mutex held: takes the writer for closing unless it is already closed.
  std::shared_ptr<PacketWriter> TakeWriterLocked();
  // closeLocked: ends the call from this side; returns the writer to close.
  std::shared_ptr<PacketWriter> CloseLocked(util::broadcast::Locked& l);
  // Closes a writer taken for closing; while a write is under way, once it has ended.
  void CloseWriter(const std::shared_ptr<PacketWriter>& w);
  // The remote direction ended with a completion that carried no error.
  bool RemoteCompletedCleanly();

  base::context::Context parent_;
  base::context::Context ctx_;
  base::context::CancelFunc ctx_cancel_;
  std::function<void()> on_parent_end_;  // set once at construction
  bool client_end_ = false;              // set once at construction
  std::atomic<bool> ctx_canceled_{false};
  std::atomic<bool> local_completed_{false};
  util::broadcast::Broadcast bcast_;
  // Guarded by bcast_:
  std::string service_;
  std::string method_;
  std::shared_ptr<PacketWriter> writer_;
  bool writer_closed_ = false;
  int writes_under_way_ = 0;
  bool cancel_pending_ = false;  // a cancel waits for the writes under way
  bool close_pending_ = false;   // the writer is closed once no write is under way
  bool local_completing_ = false;
  bool local_active_ = false;
  bool local_done_ = false;
  struct Queued {
    std::string data;
    HeldBytes held;  // returned once the message is taken
  };
  std::deque<Queued> data_queue_;
  size_t queued_bytes_ = 0;
  bool data_closed_ = false;
  Error remote_err_;
  bool remote_completed_ = false;
};

class ClientRPC final : public CommonRPC, public std::enable_shared_from_this<ClientRPC> {
 public:
  static std::shared_ptr<ClientRPC> New(const base::context::Context& ctx, std::string service,
                                        std::string method);
  // Attaches the writer and sends the start packet, with the first message when has_msg.
  Error Start(std::shared_ptr<PacketWriter> writer, bool has_msg, std::string first);
  Error HandleCallStart(CallStart& s) override;
  // Ends the call from this side without sending anything.
  void Close();

 private:
  using CommonRPC::CommonRPC;
};

class ServerRPC final : public CommonRPC, public std::enable_shared_from_this<ServerRPC> {
 public:
  static std::shared_ptr<ServerRPC> New(const base::context::Context& ctx,
                                        std::shared_ptr<Invoker> invoker,
                                        std::shared_ptr<PacketWriter> writer);
  Error HandleCallStart(CallStart& s) override;

 private:
  ServerRPC(const base::context::Context& ctx, std::shared_ptr<Invoker> invoker);
  void InvokeRPC(std::string service, std::string method);

  std::shared_ptr<Invoker> invoker_;
};

}  // namespace rpc::vrpc
