// A file-system handle as a host-style file (read, write, positioned read and write, seek,
// truncate, stat), optionally read-only, whose writes carry a chosen timestamp; and the copy of a
// handle's content into any such file, whole or only where the bytes differ.
//
//   HostFSFile f(ctx, "plugin", handle, /*open_flag=*/0, std::nullopt);  // read-only
//   auto [n, err] = f.Read(buf);
//   auto [changed, err2] = SyncToHostFSFile(ctx, target, handle, buf, cmp);
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/conn/conn.h"
#include "db/unixfs/handle.h"

namespace db::unixfs::hostfile {

using base::conn::IoResult;

// A write to a read-only file: "read-only filesystem".
const Error& ErrReadOnly();
// A write that took fewer bytes than given: "short write".
const Error& ErrShortWrite();

// The operations of a host file.
class HostFile {
 public:
  virtual ~HostFile() = default;
  virtual Error Close() = 0;
  virtual std::string Name() const = 0;
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
  virtual IoResult ReadAt(std::span<uint8_t> buf, int64_t offset) = 0;
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  virtual std::pair<int64_t, Error> Seek(int64_t offset, int whence) = 0;
  virtual Result<FileInfoPtr> Stat() = 0;
  virtual Error Truncate(int64_t size) = 0;
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
  virtual IoResult WriteAt(std::span<const uint8_t> data, int64_t offset) = 0;
};

// The handle's file as a host file; owns the handle. open_flag 0 is read-only.
class HostFSFile final : public HostFile {
 public:
  HostFSFile(Context ctx, std::string name, FSHandlePtr handle, int open_flag, Time ts);
  ~HostFSFile() override;
  HostFSFile(const HostFSFile&) = delete;
  HostFSFile& operator=(const HostFSFile&) = delete;

  bool GetReadOnly() const { return open_flag_ == 0; }
  std::string Name() const override { return name_; }
  IoResult Write(std::span<const uint8_t> data) override;
  IoResult WriteAt(std::span<const uint8_t> data, int64_t offset) override;
  // Copies reader into the file in chunks of the handle's optimal write size.
  std::pair<int64_t, Error> ReadFrom(base::conn::Reader& reader);
  IoResult Read(std::span<uint8_t> buf) override;
  IoResult ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  std::pair<int64_t, Error> Seek(int64_t offset, int whence) override;
  Error Truncate(int64_t size) override;
  // Flushes the pending writes and releases the handle.
  Error Close() override;
  Result<FileInfoPtr> Stat() override;
  Error Lock() { return nullptr; }
  Error Unlock() { return nullptr; }
  void SetOpTimestamp(Time ts);
  Time GetOpTimestamp() const;

 private:
  Time opTimestamp() const;

  Context ctx_;
  std::string name_;
  FSHandlePtr handle_;
  int open_flag_;
  std::atomic<std::shared_ptr<const Time>> op_ts_;
  HandlePosition pos_;
};

std::unique_ptr<HostFSFile> NewHostFSFile(Context ctx, std::string name, FSHandlePtr handle,
                                          int open_flag, Time ts);

// Writes the handle's whole content to target from its current position on. buf is used when it
// holds at least 16 bytes, else a buffer of 32 KiB.
Error CopyToHostFSFile(const Context& ctx, HostFile& target, const FSHandlePtr& handle,
                       std::span<uint8_t> buf);

// Brings target in line with the handle's content, writing only the blocks that differ; answers
// whether target changed. cmp is used when it is at least as long as the buffer.
std::pair<bool, Error> SyncToHostFSFile(const Context& ctx, HostFile& target,
                                        const FSHandlePtr& handle, std::span<uint8_t> buf,
                                        std::span<uint8_t> cmp);

}  // namespace db::unixfs::hostfile
