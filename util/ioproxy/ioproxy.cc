#include "util/ioproxy/ioproxy.h"

#include <vector>

#include "base/task/task.h"

namespace util::ioproxy {
namespace {

constexpr size_t kBufferSize = 8192;

void ProxyTo(base::conn::ReadWriteCloser& src, base::conn::ReadWriteCloser& dst) {
  std::vector<uint8_t> buf(kBufferSize);
  for (;;) {
    base::conn::IoResult r = src.Read(buf);
    if (r.n > 0) {
      // Bytes that came with the end of the stream or an error are passed on first.
      base::conn::IoResult w = dst.Write(std::span<const uint8_t>(buf.data(), r.n));
      if (w.err || w.n < r.n) return;
    }
    if (r.err) return;
  }
}

}  // namespace

void ProxyStreams(std::shared_ptr<base::conn::ReadWriteCloser> a,
                  std::shared_ptr<base::conn::ReadWriteCloser> b, std::function<void()> done) {
  auto direction = [done](std::shared_ptr<base::conn::ReadWriteCloser> src,
                          std::shared_ptr<base::conn::ReadWriteCloser> dst) {
    return [src = std::move(src), dst = std::move(dst), done] {
      ProxyTo(*src, *dst);
      src->Close();
      dst->Close();
      if (done) done();
    };
  };
  base::task::Start(direction(a, b));
  base::task::Start(direction(b, a));
}

}  // namespace util::ioproxy
