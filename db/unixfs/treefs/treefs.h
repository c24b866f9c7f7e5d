// A file-system handle as a read-only directory tree with the four usual operations (open, stat,
// read a directory, read a whole file), and the open file that it hands out. Names are tree paths:
// valid UTF-8, "/" between names, no leading or trailing "/", no empty, "." or ".." name; "." alone
// is the root.
//
//   auto tree = NewFS(ctx, handle, {});             // the handle stays the caller's
//   auto content = tree->ReadFile("lib/index.js");
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/unixfs/handle.h"

namespace db::unixfs::treefs {

// An open node of the tree; owns its handle.
class FSFile final {
 public:
  FSFile(Context ctx, FSHandlePtr handle) : ctx_(std::move(ctx)), handle_(std::move(handle)) {}
  ~FSFile();
  FSFile(const FSFile&) = delete;
  FSFile& operator=(const FSFile&) = delete;

  Result<FileInfoPtr> Stat();
  // At most n entries after the ones already read (n <= 0: all the rest).
  Result<std::vector<FSDirEntry>> ReadDir(int n);
  std::pair<int64_t, Error> Read(std::span<uint8_t> buf);
  std::pair<int64_t, Error> ReadAt(std::span<uint8_t> buf, int64_t offset);
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  std::pair<int64_t, Error> Seek(int64_t offset, int whence);
  Error Close();

 private:
  Context ctx_;
  FSHandlePtr handle_;
  HandlePosition pos_;
};

// Nothing for a null handle.
std::unique_ptr<FSFile> NewFSFile(Context ctx, FSHandlePtr handle);

class TreeFS {
 public:
  virtual ~TreeFS() = default;
  virtual Result<std::unique_ptr<FSFile>> Open(const std::string& name) = 0;
  virtual Result<FileInfoPtr> Stat(const std::string& name) = 0;
  virtual Result<std::vector<FSDirEntry>> ReadDir(const std::string& name) = 0;
  virtual Result<std::vector<uint8_t>> ReadFile(const std::string& name) = 0;
};

// The largest file that ReadFile reads: 4 GiB.
inline constexpr uint64_t kMaxReadFileSize = uint64_t{4} << 30;

class FS final : public TreeFS {
 public:
  FS(Context ctx, FSHandlePtr handle) : ctx_(std::move(ctx)), handle_(std::move(handle)) {}
  const FSHandlePtr& GetHandle() const { return handle_; }
  Result<std::unique_ptr<FSFile>> Open(const std::string& name) override;
  Result<FileInfoPtr> Stat(const std::string& name) override;
  Result<std::vector<FSDirEntry>> ReadDir(const std::string& name) override;
  Result<std::vector<uint8_t>> ReadFile(const std::string& name) override;

 private:
  // The handle of name. A missing node becomes a path error of missing_op (when given); with
  // open_op the lookup's own path errors are reworded to "open".
  Result<FSHandlePtr> lookup(const std::string& name, const char* missing_op, bool open_op);

  Context ctx_;
  FSHandlePtr handle_;
};

using Option = std::function<void(FS&)>;
// The adapter over handle (which it never releases); options applied in order, empty ones
// skipped. Nothing for a null handle.
std::unique_ptr<FS> NewFS(Context ctx, FSHandlePtr handle, const std::vector<Option>& opts);

// Whether name is a tree path as above.
bool ValidTreePath(std::string_view name);

}  // namespace db::unixfs::treefs
