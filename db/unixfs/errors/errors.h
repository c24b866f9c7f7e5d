// The file system's error vocabulary: one sentinel error per kind, compared by identity, and the
// record that carries an error across a process boundary.
//
//   auto rec = NewUnixFSError(err);      // kind and the text around the sentinel
//   Error back = ToGoError(rec.get());   // Is(back, ErrNotExist()) holds again
#pragma once

#include <memory>

#include "base/errors/errors.h"
#include "db/unixfs/errors/errors.pb.h"

namespace db::unixfs::errors {

using base::errors::Error;

// The sentinels. EXIST, NOT_EXIST and CLOSED are the file errors that every file facility of the
// program shares; CONTEXT_CANCELED is the context's cancellation error and EOF the end of a
// stream (base::conn::Eof()).
const Error& ErrFSNotFound();        // "fs not found"
const Error& ErrExist();             // "file already exists"
const Error& ErrNotExist();          // "file does not exist"
const Error& ErrClosed();            // "file already closed"
const Error& ErrReadOnly();          // "read-only fs"
const Error& ErrReleased();          // "cursor or inode released"
const Error& ErrNotDirectory();      // "not a directory"
const Error& ErrNotFile();           // "not a file"
const Error& ErrOutOfBounds();       // "dirent out of bounds"
const Error& ErrEmptyPath();         // "empty path"
const Error& ErrAbsolutePath();      // "absolute path not allowed"
const Error& ErrInodeUnresolvable(); // "inode unable to be resolved"
const Error& ErrNotSymlink();        // "not a symlink"
const Error& ErrEmptyTimestamp();    // "empty timestamp"
const Error& ErrMoveToSelf();        // "cannot copy/move a path into itself"
const Error& ErrInvalidWrite();      // "invalid write result"
const Error& ErrEmptyUnixFSID();     // "empty unixfs id"
const Error& ErrContextCanceled();   // "context canceled"
const Error& ErrEOF();               // "EOF"
const Error& ErrCrossFSRename();     // "cross-fs rename unimplemented"
// Stands for a record whose kind cannot be turned back into an error.
const Error& ErrUnknown();           // "unknown unixfs error"
// The file error of an invalid path argument.
const Error& ErrInvalid();           // "invalid argument"

// The sentinel of a kind from FS_NOT_FOUND to CROSS_FS_RENAME; null for any other value.
Error Sentinel(UnixFSErrorType kind);

// The record for err; null for no error.
std::unique_ptr<UnixFSError> NewUnixFSError(const Error& err);
// The error for a record; null for a null record or NONE.
Error ToGoError(const UnixFSError* rec);

// A path error: "<op> <path>: <cause>", the cause reachable by unwrapping.
Error PathError(std::string_view op, std::string_view path, Error cause);
// The value of a path error, found with base::errors::As<PathErrorValue>.
class PathErrorValue final : public base::errors::ErrorValue {
 public:
  PathErrorValue(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Message() const override { return op_ + " " + path_ + ": " + cause_.Message(); }
  std::span<const Error> Unwrap() const override { return {&cause_, 1}; }
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  const Error& Cause() const { return cause_; }

 private:
  std::string op_, path_;
  Error cause_;
};

}  // namespace db::unixfs::errors
