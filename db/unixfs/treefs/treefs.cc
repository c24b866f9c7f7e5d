#include "db/unixfs/treefs/treefs.h"

#include <algorithm>

#include "base/conn/conn.h"
#include "db/unixfs/errors/errors.h"
#include "db/unixfs/handle_cursor.h"

namespace db::unixfs::treefs {

namespace ue = db::unixfs::errors;

bool ValidTreePath(std::string_view name) {
  if (!ValidUTF8(name)) return false;
  if (name == ".") return true;
  for (size_t at = 0;;) {
    size_t slash = name.find('/', at);
    std::string_view el = name.substr(at, slash - at);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

FSFile::~FSFile() {
  if (handle_) handle_->Release();
}

std::unique_ptr<FSFile> NewFSFile(Context ctx, FSHandlePtr handle) {
  if (!handle) return nullptr;
  return std::make_unique<FSFile>(std::move(ctx), std::move(handle));
}

Result<FileInfoPtr> FSFile::Stat() { return handle_->GetFileInfo(ctx_); }

Result<std::vector<FSDirEntry>> FSFile::ReadDir(int n) {
  auto type = handle_->GetNodeType(ctx_);
  if (!type) return base::errors::Fail(type.error());
  if (!(*type)->GetIsDirectory()) return base::errors::Fail(ue::ErrNotDirectory());
  int64_t skip = std::max<int64_t>(pos_.Load(), 0);
  auto ents = ReaddirAllToDirEntries(ctx_, static_cast<uint64_t>(skip),
                                     n > 0 ? static_cast<uint64_t>(n) : 0, handle_);
  if (!ents) return ents;
  if (!ents->empty()) {
    pos_.Add(static_cast<int64_t>(ents->size()));
  } else if (n > 0) {
    return base::errors::Fail(ue::ErrEOF());
  }
  return ents;
}

std::pair<int64_t, Error> FSFile::Read(std::span<uint8_t> buf) {
  return pos_.Read(ctx_, *handle_, buf);
}

std::pair<int64_t, Error> FSFile::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  return handle_->ReadAt(ctx_, offset, buf);
}

std::pair<int64_t, Error> FSFile::Seek(int64_t offset, int whence) {
  return pos_.Seek(ctx_, *handle_, offset, whence);
}

Error FSFile::Close() {
  handle_->Release();
  return nullptr;
}

std::unique_ptr<FS> NewFS(Context ctx, FSHandlePtr handle, const std::vector<Option>& opts) {
  if (!handle) return nullptr;
  auto fs = std::make_unique<FS>(std::move(ctx), std::move(handle));
  for (const Option& o : opts) {
    if (o) o(*fs);
  }
  return fs;
}

Result<FSHandlePtr> FS::lookup(const std::string& name, const char* missing_op, bool open_op) {
  if (!ValidTreePath(name)) return base::errors::Fail(ue::PathError("open", name, ue::ErrInvalid()));
  auto got = handle_->LookupPath(ctx_, name == "." ? "" : name);
  if (!got.err) return got.handle;
  if (got.handle) got.handle->Release();
  if (auto* pe = base::errors::As<ue::PathErrorValue>(got.err); pe && open_op) {
    return base::errors::Fail(ue::PathError("open", pe->Path(), pe->Cause()));
  }
  if (missing_op && base::errors::Is(got.err, ue::ErrNotExist())) {
    return base::errors::Fail(ue::PathError(missing_op, name, ue::ErrNotExist()));
  }
  return base::errors::Fail(got.err);
}

Result<std::unique_ptr<FSFile>> FS::Open(const std::string& name) {
  auto h = lookup(name, "open", true);
  if (!h) return base::errors::Fail(h.error());
  return NewFSFile(ctx_, *h);
}

Result<FileInfoPtr> FS::Stat(const std::string& name) {
  auto h = lookup(name, "stat", false);
  if (!h) return base::errors::Fail(h.error());
  auto info = (*h)->GetFileInfo(ctx_);
  (*h)->Release();
  return info;
}

Result<std::vector<FSDirEntry>> FS::ReadDir(const std::string& name) {
  auto h = lookup(name, nullptr, false);
  if (!h) return base::errors::Fail(h.error());
  auto ents = ReaddirAllToDirEntries(ctx_, 0, 0, *h);
  (*h)->Release();
  return ents;
}

Result<std::vector<uint8_t>> FS::ReadFile(const std::string& name) {
  auto h = lookup(name, "read", false);
  if (!h) return base::errors::Fail(h.error());
  FSFile file(ctx_, *h);  // releases the handle in every case
  auto size = (*h)->GetSize(ctx_);
  if (!size) return base::errors::Fail(size.error());
  if (*size == 0) return std::vector<uint8_t>();
  if (*size > kMaxReadFileSize) {
    return base::errors::Fail(
        base::errors::Errorf("file size too large for ReadFile: {} bytes", *size));
  }
  std::vector<uint8_t> out(static_cast<size_t>(*size));
  size_t filled = 0;
  while (filled < out.size()) {
    auto [n, err] = file.Read(std::span<uint8_t>(out).subspan(filled));
    filled += static_cast<size_t>(std::max<int64_t>(n, 0));
    if (err) {
      if (filled < out.size() && base::errors::Is(err, ue::ErrEOF())) {
        return base::errors::Fail(filled == 0 ? ue::ErrEOF() : base::conn::ErrUnexpectedEof());
      }
      if (filled < out.size()) return base::errors::Fail(err);
    } else if (n <= 0) {
      return base::errors::Fail(base::conn::ErrUnexpectedEof());
    }
  }
  return out;
}

}  // namespace db::unixfs::treefs
