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

#include "base/chan/chan.h"
#include "base/conn/conn.h"
#include "base/context/context.h"

namespace rpc::vrpc {

using base::errors::Error;

inline constexpr size_t kRwcChunkSize = 2048;
inline constexpr int kRwcDefaultBufferCount = 10;

// Up to n reusable byte buffers of one size.
class BufPool {
 public:
  BufPool(size_t size, int n) : size_(size), ch_(base::chan::Chan<std::vector<uint8_t>>::Make(n)) {}
  // A buffer of size() bytes.
  std::vector<uint8_t> Get();
  // Takes a buffer back; dropped when the pool is full.
  void Put(std::vector<uint8_t> buf);
  size_t size() const { return size_; }

 private:
  size_t size_;
  base::chan::Chan<std::vector<uint8_t>> ch_;
};

class RwcConn final : public base::conn::Conn {
 public:
  // Starts the receive pump over rwc. A buffer count of 0 or less means 10.
  static std::shared_ptr<RwcConn> New(const base::context::Context& ctx,
                                      std::shared_ptr<base::conn::ReadWriteCloser> rwc,
                                      std::optional<base::conn::Addr> laddr,
                                      std::optional<base::conn::Addr> raddr, int n);
  ~RwcConn() override;

  base::conn::IoResult Read(std::span<uint8_t> buf) override;
  base::conn::IoResult Write(std::span<const uint8_t> data) override;
  // Cancels the connection's context and closes the stream.
  Error Close() override;
  std::optional<base::conn::Addr> LocalAddr() const override { return laddr_; }
  std::optional<base::conn::Addr> RemoteAddr() const override { return raddr_; }
  Error SetDeadline(std::optional<base::conn::Clock::time_point> t) override;
  Error SetReadDeadline(std::optional<base::conn::Clock::time_point> t) override;
  // Kept, but writes do not wait on the stream and so never time out.
  Error SetWriteDeadline(std::optional<base::conn::Clock::time_point> t) override;

  int buffer_count() const { return n_; }

 private:
  struct Shared;
  RwcConn(std::shared_ptr<Shared> s, std::optional<base::conn::Addr> laddr,
          std::optional<base::conn::Addr> raddr, int n);

  std::shared_ptr<Shared> s_;  // shared with the receive pump
  std::optional<base::conn::Addr> laddr_, raddr_;
  int n_;
  std::mutex mu_;  // rd_, wd_
  std::optional<base::conn::Clock::time_point> rd_, wd_;
  std::mutex pending_mu_;
  std::vector<uint8_t> pending_;
  size_t pending_pos_ = 0;
};

}  // namespace rpc::vrpc
