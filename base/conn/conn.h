// Byte streams and connections.
//
// A ReadWriteCloser is a byte stream that two tasks may use at once: one reading, one writing,
// and any task closing, which ends reads and writes that are waiting. A Conn is a byte stream
// with addresses and deadlines, what a stream multiplexer or a link runs over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/errors/errors.h"

namespace base::conn {

using errors::Error;

// The outcome of one read or write: the bytes moved, and an error. Both may be set: a read may
// return bytes together with the error that ended the stream.
struct IoResult {
  size_t n = 0;
  Error err;
};

// The end of a stream: "EOF".
const Error& Eof();
// A deadline passed: "i/o timeout".
const Error& ErrTimeout();
// The stream was closed by this side: "use of closed network connection".
const Error& ErrClosed();

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most buf.size() bytes, waiting until at least one is there or the stream ends.
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data unless an error stops it; n says how much was written.
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
};

class ReadWriteCloser : public Reader, public Writer {
 public:
  // Closes the stream; waiting reads and writes end. Later calls do nothing more.
  virtual Error Close() = 0;
};

struct Addr {
  std::string network;  // "unix", "tcp", "pipe", ...
  std::string address;
};

using Clock = std::chrono::system_clock;
// No deadline.
inline constexpr std::optional<Clock::time_point> kNoDeadline;

class Conn : public ReadWriteCloser {
 public:
  virtual std::optional<Addr> LocalAddr() const = 0;
  virtual std::optional<Addr> RemoteAddr() const = 0;
  // Deadlines for reads and writes that begin waiting afterwards; nullopt clears them.
  virtual Error SetDeadline(std::optional<Clock::time_point> t) = 0;
  virtual Error SetReadDeadline(std::optional<Clock::time_point> t) = 0;
  virtual Error SetWriteDeadline(std::optional<Clock::time_point> t) = 0;
};

// Reads until buf is full: Eof when the stream ended before the first byte, "unexpected EOF"
// when it ended part way.
Error ReadFull(Reader& r, std::span<uint8_t> buf);
const Error& ErrUnexpectedEof();

}  // namespace base::conn
