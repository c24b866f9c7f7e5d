// A connection over a plain read/write/close byte stream.
//
// A receive pump on a task of its own reads the stream ahead into a small bounded queue of
// chunks, so that reads can honour a read deadline and the end of a context although the stream
// has neither; writes go straight through. At most n chunks of 2048 bytes are read ahead: when
// the queue is full the pump waits, which pushes back on the stream.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/chan/chan.h"
#include "util/conn/conn.h"
#include "util/context/context.h"

namespace rpc::vrpc {

using util::errors::Error;

inline constexpr size_t kRwcChunkSize = 2048;
inline constexpr int kRwcDefaultBufferCount = 10;

// Up to n reusable byte buffers of one size.
class BufPool {
 public:
  BufPool(size_t size, int n) : size_(size), ch_(util::chan::Chan<std::vector<uint8_t>>::Make(n)) {}
  // A buffer of size() bytes.
  std::vector<uint8_t> Get();
  // Takes a buffer back; dropped when the pool is full.
  void Put(std::vector<uint8_t> buf);
  size_t size() const { return size_; }

 private:
  size_t size_;
  util::chan::Chan<std::vector<uint8_t>> ch_;
};

class RwcConn final : public util::conn::Conn {
 public:
  // Starts the receive pump over rwc. A buffer count of 0 or less means 10.
  static std::shared_ptr<RwcConn> New(const util::context::Context& ctx,
                                      std::shared_ptr<util::conn::ReadWriteCloser> rwc,
                                      std::optional<util::conn::Addr> laddr,
                                      std::optional<util::conn::Addr> raddr, int n);
  ~RwcConn() override;

  util::conn::IoResult Read(std::span<uint8_t> buf) override;
  util::conn::IoResult Write(std::span<const uint8_t> data) override;
  // Cancels the connection's context and closes the stream.
  Error Close() override;
  std::optional<util::conn::Addr> LocalAddr() const override { return laddr_; }
  std::optional<util::conn::Addr> RemoteAddr() const override { return raddr_; }
  Error SetDeadline(std::optional<util::conn::Clock::time_point> t) override;
  Error SetReadDeadline(std::optional<util::conn::Clock::time_point> t) override;
  // Kept, but writes do not wait on the stream and so never time out.
  Error SetWriteDeadline(std::optional<util::conn::Clock::time_point> t) override;

  int buffer_count() const { return n_; }

 private:
  struct Shared;
  RwcConn(std::shared_ptr<Shared> s, std::optional<util::conn::Addr> laddr,
          std::optional<util::conn::Addr> raddr, int n);

  std::shared_ptr<Shared> s_;  // shared with the receive pump
  std::optional<util::conn::Addr> laddr_, raddr_;
  int n_;
  std::mutex mu_;  // rd_, wd_
  std::optional<util::conn::Clock::time_point> rd_, wd_;
  std::mutex pending_mu_;
  std::vector<uint8_t> pending_;
  size_t pending_pos_ = 0;
};

}  // namespace rpc::vrpc
