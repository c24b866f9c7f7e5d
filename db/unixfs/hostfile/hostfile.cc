#include "db/unixfs/hostfile/hostfile.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "db/unixfs/errors/errors.h"

namespace db::unixfs::hostfile {

namespace uerr = db::unixfs::errors;

namespace {

constexpr size_t kMinCopyBuf = 16;
constexpr size_t kCopyBufSize = 32 * 1024;
constexpr int64_t kMinReadFromChunk = 1024;
constexpr int64_t kMaxReadFromChunk = 2560000;

Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// buf when it is big enough, else storage sized for a copy.
std::span<uint8_t> CopyBuffer(std::span<uint8_t> buf, std::vector<uint8_t>& storage) {
  if (buf.size() >= kMinCopyBuf) return buf;
  storage.assign(kCopyBufSize, 0);
  return storage;
}

}  // namespace

const Error& ErrReadOnly() {
  static const Error err = base::errors::New("read-only filesystem");
  return err;
}

const Error& ErrShortWrite() {
  static const Error err = base::errors::New("short write");
  return err;
}

HostFSFile::HostFSFile(Context ctx, std::string name, FSHandlePtr handle, int open_flag, Time ts)
    : ctx_(std::move(ctx)), name_(std::move(name)), handle_(std::move(handle)),
      open_flag_(open_flag) {
  if (ts) op_ts_.store(std::make_shared<const Time>(ts));
}

HostFSFile::~HostFSFile() {
  if (handle_) handle_->Release();
}

std::unique_ptr<HostFSFile> NewHostFSFile(Context ctx, std::string name, FSHandlePtr handle,
                                          int open_flag, Time ts) {
  return std::make_unique<HostFSFile>(std::move(ctx), std::move(name), std::move(handle),
                                      open_flag, ts);
}

void HostFSFile::SetOpTimestamp(Time ts) { op_ts_.store(std::make_shared<const Time>(ts)); }

Time HostFSFile::GetOpTimestamp() const {
  auto ts = op_ts_.load();
  return ts ? *ts : Time();
}

Time HostFSFile::opTimestamp() const {
  Time ts = GetOpTimestamp();
  return ts ? ts : Now();
}

IoResult HostFSFile::Write(std::span<const uint8_t> data) {
  if (GetReadOnly()) return {0, ErrReadOnly()};
  if (Error err = handle_->WriteAt(ctx_, pos_.Load(), data, opTimestamp())) return {0, err};
  pos_.Add(static_cast<int64_t>(data.size()));
  return {data.size(), nullptr};
}

IoResult HostFSFile::WriteAt(std::span<const uint8_t> data, int64_t offset) {
  if (GetReadOnly()) return {0, ErrReadOnly()};
  if (Error err = handle_->WriteAt(ctx_, offset, data, opTimestamp())) return {0, err};
  return {data.size(), nullptr};
}

std::pair<int64_t, Error> HostFSFile::ReadFrom(base::conn::Reader& reader) {
  auto opt = handle_->GetOptimalWriteSize(ctx_);
  if (!opt) return {0, opt.error()};
  int64_t chunk = std::clamp(*opt, kMinReadFromChunk, kMaxReadFromChunk);
  std::vector<uint8_t> buf(static_cast<size_t>(chunk));
  int64_t total = 0;
  for (;;) {
    size_t filled = 0;
    Error rerr;
    while (filled < buf.size()) {
      auto r = reader.Read(std::span<uint8_t>(buf).subspan(filled));
      filled += r.n;
      if (r.err) {
        rerr = r.err;
        break;
      }
    }
    bool at_end = rerr && base::errors::Is(rerr, base::conn::Eof());
    if (rerr && !at_end && !base::errors::Is(rerr, base::conn::ErrUnexpectedEof()) &&
        filled == 0) {
      return {total, rerr};
    }
    if (filled > 0) {
      auto w = Write(std::span<const uint8_t>(buf.data(), filled));
      total += static_cast<int64_t>(w.n);
      if (w.err) return {total, w.err};
    }
    if (rerr) {
      if (at_end || base::errors::Is(rerr, base::conn::ErrUnexpectedEof())) return {total, nullptr};
      return {total, rerr};
    }
  }
}

IoResult HostFSFile::Read(std::span<uint8_t> buf) {
  auto [n, err] = pos_.Read(ctx_, *handle_, buf);
  return {static_cast<size_t>(std::max<int64_t>(n, 0)), err};
}

IoResult HostFSFile::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  auto [n, err] = handle_->ReadAt(ctx_, offset, buf);
  return {static_cast<size_t>(std::max<int64_t>(n, 0)), err};
}

std::pair<int64_t, Error> HostFSFile::Seek(int64_t offset, int whence) {
  return pos_.Seek(ctx_, *handle_, offset, whence);
}

Error HostFSFile::Truncate(int64_t size) {
  if (GetReadOnly()) return ErrReadOnly();
  return handle_->Truncate(ctx_, static_cast<uint64_t>(std::max<int64_t>(size, 0)), opTimestamp());
}

Error HostFSFile::Close() {
  Error err = handle_->Sync(ctx_);
  handle_->Release();
  return err;
}

Result<FileInfoPtr> HostFSFile::Stat() { return handle_->GetFileInfo(ctx_); }

Error CopyToHostFSFile(const Context& ctx, HostFile& target, const FSHandlePtr& handle,
                       std::span<uint8_t> buf) {
  std::vector<uint8_t> storage;
  buf = CopyBuffer(buf, storage);
  int64_t offset = 0;
  for (;;) {
    auto [n, rerr] = handle->ReadAt(ctx, offset, buf);
    if (n > 0) {
      auto given = static_cast<size_t>(n);
      auto w = target.Write(std::span<const uint8_t>(buf.data(), given));
      if (w.n > given) {
        w.n = 0;
        if (!w.err) w.err = uerr::ErrInvalidWrite();
      }
      if (w.err) return w.err;
      if (w.n < given) return ErrShortWrite();
      offset += n;
    }
    if (rerr) {
      if (base::errors::Is(rerr, uerr::ErrEOF())) return nullptr;
      return rerr;
    }
    if (n <= 0) return uerr::ErrInvalidWrite();  // a read that moves nothing and ends nothing
  }
}

std::pair<bool, Error> SyncToHostFSFile(const Context& ctx, HostFile& target,
                                        const FSHandlePtr& handle, std::span<uint8_t> buf,
                                        std::span<uint8_t> cmp) {
  std::vector<uint8_t> storage, cmp_storage;
  buf = CopyBuffer(buf, storage);
  if (cmp.size() < buf.size()) {
    cmp_storage.assign(buf.size(), 0);
    cmp = cmp_storage;
  } else {
    cmp = cmp.first(buf.size());
  }
  auto src_size = handle->GetSize(ctx);
  if (!src_size) return {false, src_size.error()};
  auto [dst_size, serr] = target.Seek(0, 2);
  if (serr) return {false, serr};
  auto size = static_cast<int64_t>(*src_size);
  bool changed = false;
  if (dst_size != size) {
    if (Error err = target.Truncate(size)) return {false, err};
    changed = true;
  }
  int64_t offset = 0;
  for (;;) {
    auto [n, rerr] = handle->ReadAt(ctx, offset, buf);
    if (rerr && !base::errors::Is(rerr, uerr::ErrEOF())) return {false, rerr};
    if (n <= 0) {
      if (offset == size) return {changed, nullptr};
      return {false,
              base::errors::Wrapf(uerr::ErrInvalidWrite(), "wrote {} but expected {}", offset, size)};
    }
    auto want = static_cast<size_t>(n);
    auto r = target.ReadAt(cmp.first(want), offset);
    if (r.n == 0 && !r.err) {
      return {false, base::errors::Errorf("read 0 bytes but expected {}", want)};
    }
    // Bytes that come with the end of the target are compared; any other error is returned.
    if (r.err && !(r.n > 0 && base::errors::Is(r.err, uerr::ErrEOF()))) return {false, r.err};
    size_t count = std::min(r.n, want);
    if (std::memcmp(buf.data(), cmp.data(), count) == 0) {
      offset += static_cast<int64_t>(count);
      continue;
    }
    if (auto [pos, err] = target.Seek(offset, 0); err) return {false, err};
    auto w = target.Write(std::span<const uint8_t>(buf.data(), count));
    if (w.err) return {false, w.err};
    if (w.n == 0) return {false, ErrShortWrite()};
    offset += static_cast<int64_t>(w.n);
    changed = true;
  }
}

}  // namespace db::unixfs::hostfile
