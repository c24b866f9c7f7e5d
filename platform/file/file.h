// A file opened for positional reads and writes, with durable flushes, hole punching and one-byte
// locks that conflict between open file descriptions (so between processes, and between two opens
// inside one process), released when the file is closed or its process ends.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/errors/errors.h"

namespace platform::file {

using base::errors::Error;
using base::errors::Result;

// The end-of-file error of a read that ended before its buffer was full.
const Error& ErrEOF();

// The identity of a file: two paths name the same file exactly when their identities are equal.
struct FileID {
  uint64_t volume = 0;  // device number
  uint64_t index = 0;   // inode number
  friend bool operator==(const FileID&, const FileID&) = default;
  friend auto operator<=>(const FileID&, const FileID&) = default;
};

// The count of a positional read or write together with its error.
struct IoResult {
  size_t n = 0;
  Error err;
};

// Makes the entries of a directory (renames and creations in it) durable.
Error SyncDir(const std::string& dir);

class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  ~File();

  // Opens path for reading and writing; creates it with owner read and write permission unless
  // must_exist is set.
  static Result<File> Open(const std::string& path, bool must_exist);
  // Opens an existing file for reading only. The error keeps the system's code
  // (platform::syserr::IsNotExist tells a missing file).
  static Result<File> OpenReadOnly(const std::string& path);

  bool IsOpen() const { return fd_ >= 0; }
  IoResult ReadAt(std::span<uint8_t> buf, uint64_t off) const;
  IoResult WriteAt(std::span<const uint8_t> data, uint64_t off) const;
  // Everything written so far reaches stable storage.
  Error Sync() const;
  Result<uint64_t> Size() const;
  Error Truncate(uint64_t size) const;
  // Deallocates a byte range: afterwards it reads as zeros and may occupy no space.
  Error Punch(uint64_t off, uint64_t len) const;
  // Exclusive lock of the byte at off. Without wait a lock held elsewhere answers false at once.
  Result<bool> Lock(uint64_t off, bool wait) const;
  Error Unlock(uint64_t off) const;
  // The same over the len bytes from off.
  Result<bool> LockRange(uint64_t off, uint64_t len, bool wait) const;
  Error UnlockRange(uint64_t off, uint64_t len) const;
  Result<FileID> Identify() const;
  Error Close();

 private:
  friend class Mapping;
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform::file
