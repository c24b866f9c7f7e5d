#include "base/conn/conn.h"

namespace base::conn {

const Error& Eof() {
  static const Error* err = new Error(errors::New("EOF"));
  return *err;
}

const Error& ErrTimeout() {
  static const Error* err = new Error(errors::New("i/o timeout"));
  return *err;
}

const Error& ErrClosed() {
  static const Error* err = new Error(errors::New("use of closed network connection"));
  return *err;
}

const Error& ErrUnexpectedEof() {
  static const Error* err = new Error(errors::New("unexpected EOF"));
  return *err;
}

Error ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (got == buf.size()) return nullptr;
    if (res.err) {
      if (res.err == Eof() && got > 0) return ErrUnexpectedEof();
      return res.err;
    }
  }
  return nullptr;
}

}  // namespace base::conn
