#include "rpc/vrpc/packet_rw.h"

#include <cstring>

#include "base/context/context.h"
#include "rpc/vrpc/buffer_pool.h"

namespace rpc::vrpc {

namespace errors = base::errors;

BufferPool& WriteBufferPool() {
  static BufferPool* pool = new BufferPool(256, kMaxPooledWriteBuffer);
  return *pool;
}

BufferPool& ReadChunkPool() {
  static BufferPool* pool = new BufferPool(256, kReadChunkSize);
  return *pool;
}

Error TooLargeError(size_t size) {
  return errors::Wrapf(ErrMessageTooLarge(), "size {} greater than maximum {}", size,
                       kMaxPacketSize);
}

PacketReadWriter::PacketReadWriter(std::shared_ptr<base::conn::ReadWriteCloser> rw,
                                   std::shared_ptr<ReadBudget> budget)
    : rw_(std::move(rw)) {
  if ((cs_ = dynamic_cast<CreditedStream*>(rw_.get()))) {
    cs_->HoldCredit();
    credit_ = std::make_shared<FrameCredit>(rw_, cs_, std::move(budget));
  }
}

Result<std::vector<uint8_t>> EncodeFrame(const Packet& p) {
  const size_t size = p.SizeVT();
  if (size == 0) return errors::Fail(errors::New("unexpected zero message size"));
  if (size > kMaxPacketSize) return errors::Fail(TooLargeError(size));
  std::vector<uint8_t> buf = WriteBufferPool().Get(size + 4);
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<uint8_t>(size >> (8 * i));
  p.WriteVT(buf.data() + buf.size());
  return buf;
}

Error PacketReadWriter::WritePacket(const Packet& p) {
  std::lock_guard lock(write_mu_);
  auto frame = EncodeFrame(p);
  if (!frame) return frame.error();
  std::vector<uint8_t> buf = std::move(*frame);
  Error err;
  size_t done = 0;
  while (done < buf.size()) {
    base::conn::IoResult r = rw_->Write(std::span(buf).subspan(done));
    done += r.n;
    if (r.err) {
      err = r.err;
      break;
    }
    if (r.n == 0) {
      err = errors::New("short write");
      break;
    }
  }
  WriteBufferPool().Put(std::move(buf));
  return err;
}

base::conn::IoResult PacketReadWriter::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(write_mu_);
  return rw_->Write(data);
}

Error PacketReadWriter::ReadToHandler(const DataHandler& h) {
  bool stopped = false;
  return ReadToHandlerUntil(h, nullptr, stopped);
}

void PacketReadWriter::DropHandedOn() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
    // Do not keep the room of one large frame for the whole life of the stream.
    if (buf_.capacity() > 4 * kMaxPooledWriteBuffer) std::vector<uint8_t>().swap(buf_);
  } else if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
}

Error PacketReadWriter::HandOn(const DataHandler& h, const std::function<bool()>& until,
                              bool& stopped) {
  while (buf_.size() - pos_ >= 4) {
    if (pending_len_ == 0) {
      const uint8_t* p = buf_.data() + pos_;
      const size_t len =
          size_t{p[0]} | (size_t{p[1]} << 8) | (size_t{p[2]} << 16) | (size_t{p[3]} << 24);
      if (len == 0) return errors::New("unexpected zero len prefix");
      if (len > kMaxPacketSize) return TooLargeError(len);
      pending_len_ = len;
    }
    if (buf_.size() - pos_ < pending_len_ + 4) break;
    const std::span<const uint8_t> frame(buf_.data() + pos_ + 4, pending_len_);
    HeldBytes held = credit_ ? credit_->Complete(pending_len_ + 4) : HeldBytes();
    pos_ += pending_len_ + 4;
    pending_len_ = 0;
    Error err;
    {
      FrameCreditScope scope(&held);
      err = h(frame);
    }
    held.Release();
    if (err) return err;
    if (until && until()) {
      stopped = true;
      DropHandedOn();
      return nullptr;
    }
  }
  if (credit_ && pending_len_ + 4 > kLargePacket) {
    credit_->Progress(pending_len_ + 4, buf_.size() - pos_);
  }
  DropHandedOn();
  return nullptr;
}

Error PacketReadWriter::Feed(std::span<const uint8_t> data, const DataHandler& h) {
  if (fed_done_) return nullptr;
  buf_.insert(buf_.end(), data.begin(), data.end());
  bool stopped = false;
  Error err = HandOn(h, nullptr, stopped);
  if (err) {
    fed_done_ = true;
    if (credit_) credit_->Stop();
  }
  return err;
}

Error PacketReadWriter::FeedEnd(Error err) {
  if (fed_done_) return nullptr;
  fed_done_ = true;
  if (credit_) credit_->Stop();
  if (err && err != base::conn::Eof() && err != base::context::Canceled()) return err;
  if (pending_len_ != 0 || !buf_.empty()) return base::conn::ErrUnexpectedEof();
  return nullptr;
}

Error PacketReadWriter::ReadToHandlerUntil(const DataHandler& h, const std::function<bool()>& until,
                                           bool& stopped) {
  stopped = false;
  std::vector<uint8_t> chunk;  // from the pool at the first read
  auto put_chunk = [&] {
    if (!chunk.empty()) ReadChunkPool().Put(std::move(chunk));
  };
  auto done = [&](Error err) {
    put_chunk();
    if (credit_) credit_->Stop();
    return err;
  };
  bool final = false;
  for (;;) {
    // Hand on every whole frame read so far (also those left by a read that stopped early).
    if (Error err = HandOn(h, until, stopped)) return done(err);
    if (stopped) {
      put_chunk();
      return nullptr;
    }
    if (final) {
      if (pending_len_ != 0 || !buf_.empty()) return done(base::conn::ErrUnexpectedEof());
      return done(nullptr);
    }
    if (chunk.empty()) chunk = ReadChunkPool().Get(kReadChunkSize);
    base::conn::IoResult r = rw_->Read(chunk);
    if (r.err) {
      if (r.err != base::conn::Eof() && r.err != base::context::Canceled()) return done(r.err);
      final = true;
    }
    buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(r.n));
  }
}

void PacketReadWriter::ReadPump(const DataHandler& h, const CloseHandler& close) {
  Error err = ReadToHandler(h);
  if (close) close(err);
}

namespace {
thread_local PumpHere* pump_here = nullptr;
}  // namespace

PumpHere::PumpHere() : prev_(pump_here) { pump_here = this; }

PumpHere::~PumpHere() { pump_here = prev_; }

std::optional<PendingPump> PumpHere::Take() {
  open_ = false;
  return std::exchange(pump_, std::nullopt);
}

bool PumpHere::Offer(PendingPump& p) {
  PumpHere* here = pump_here;
  if (here == nullptr || !here->open_) return false;
  here->open_ = false;
  here->pump_ = std::move(p);
  return true;
}

}  // namespace rpc::vrpc
