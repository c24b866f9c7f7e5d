#include "util/ioproxy/ioproxy.h"

#include <vector>

#include "util/task/task.h"

namespace util::ioproxy {
namespace {

constexpr size_t kBufferSize = 8192;

void ProxyTo(conn::ReadWriteCloser& src, conn::ReadWriteCloser& dst) {
  std::vector<uint8_t> buf(kBufferSize);
  for (;;) {
    conn::IoResult r = src.Read(buf);
    if (r.n > 0) {
      // Bytes that came with the end of the stream or an error are passed on first.
      conn::IoResult w = dst.Write(std::span<const uint8_t>(buf.data(), r.n));
      if (w.err || w.n < r.n) return;
    }
    if (r.err) return;
  }
}

}  // namespace

void ProxyStreams(std::shared_ptr<conn::ReadWriteCloser> a,
                  std::shared_ptr<conn::ReadWriteCloser> b, std::function<void()> done) {
  auto direction = [done](std::shared_ptr<conn::ReadWriteCloser> src,
                          std::shared_ptr<conn::ReadWriteCloser> dst) {
    return [src = std::move(src), dst = std::move(dst), done] {
      ProxyTo(*src, *dst);
      src->Close();
      dst->Close();
      if (done) done();
    };
  };
  task::Start(direction(a, b));
  task::Start(direction(b, a));
}

}  // namespace util::ioproxy
