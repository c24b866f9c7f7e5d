#include "db/unixfs/errors/errors.h"

#include <array>
#include <string>

#include "base/conn/conn.h"
#include "base/context/context.h"

namespace db::unixfs::errors {

namespace {

const Error& own(int kind) {
  static const std::array<Error, 22> table = [] {
    std::array<Error, 22> t;
    auto n = [](const char* s) { return base::errors::New(s); };
    t[FS_NOT_FOUND] = n("fs not found");
    t[EXIST] = n("file already exists");
    t[NOT_EXIST] = n("file does not exist");
    t[CLOSED] = n("file already closed");
    t[READ_ONLY] = n("read-only fs");
    t[RELEASED] = n("cursor or inode released");
    t[NOT_DIRECTORY] = n("not a directory");
    t[NOT_FILE] = n("not a file");
    t[OUT_OF_BOUNDS] = n("dirent out of bounds");
    t[EMPTY_PATH] = n("empty path");
    t[ABSOLUTE_PATH] = n("absolute path not allowed");
    t[INODE_UNRESOLVABLE] = n("inode unable to be resolved");
    t[NOT_SYMLINK] = n("not a symlink");
    t[EMPTY_TIMESTAMP] = n("empty timestamp");
    t[MOVE_TO_SELF] = n("cannot copy/move a path into itself");
    t[INVALID_WRITE] = n("invalid write result");
    t[EMPTY_UNIXFS_ID] = n("empty unixfs id");
    t[CONTEXT_CANCELED] = base::context::Canceled();
    t[EOF_] = base::conn::Eof();
    t[CROSS_FS_RENAME] = n("cross-fs rename unimplemented");
    return t;
  }();
  return table[kind];
}

// Cuts a trailing cause text, trims blanks and drops one trailing colon.
std::string bodyAround(const std::string& text, const std::string& cause_text) {
  std::string s = text;
  if (s.size() >= cause_text.size() && s.compare(s.size() - cause_text.size(), cause_text.size(),
                                                 cause_text) == 0) {
    s.resize(s.size() - cause_text.size());
  }
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0;
  while (b < s.size() && blank(s[b])) b++;
  size_t e = s.size();
  while (e > b && blank(s[e - 1])) e--;
  s = s.substr(b, e - b);
  if (!s.empty() && s.back() == ':') s.pop_back();
  return s;
}

}  // namespace

const Error& ErrFSNotFound() { return own(FS_NOT_FOUND); }
const Error& ErrExist() { return own(EXIST); }
const Error& ErrNotExist() { return own(NOT_EXIST); }
const Error& ErrClosed() { return own(CLOSED); }
const Error& ErrReadOnly() { return own(READ_ONLY); }
const Error& ErrReleased() { return own(RELEASED); }
const Error& ErrNotDirectory() { return own(NOT_DIRECTORY); }
const Error& ErrNotFile() { return own(NOT_FILE); }
const Error& ErrOutOfBounds() { return own(OUT_OF_BOUNDS); }
const Error& ErrEmptyPath() { return own(EMPTY_PATH); }
const Error& ErrAbsolutePath() { return own(ABSOLUTE_PATH); }
const Error& ErrInodeUnresolvable() { return own(INODE_UNRESOLVABLE); }
const Error& ErrNotSymlink() { return own(NOT_SYMLINK); }
const Error& ErrEmptyTimestamp() { return own(EMPTY_TIMESTAMP); }
const Error& ErrMoveToSelf() { return own(MOVE_TO_SELF); }
const Error& ErrInvalidWrite() { return own(INVALID_WRITE); }
const Error& ErrEmptyUnixFSID() { return own(EMPTY_UNIXFS_ID); }
const Error& ErrContextCanceled() { return own(CONTEXT_CANCELED); }
const Error& ErrEOF() { return own(EOF_); }
const Error& ErrCrossFSRename() { return own(CROSS_FS_RENAME); }

const Error& ErrUnknown() {
  static const Error err = base::errors::New("unknown unixfs error");
  return err;
}

const Error& ErrInvalid() {
  static const Error err = base::errors::New("invalid argument");
  return err;
}

Error Sentinel(UnixFSErrorType kind) {
  int k = static_cast<int>(kind);
  if (k < FS_NOT_FOUND || k > CROSS_FS_RENAME) return nullptr;
  return own(k);
}

std::unique_ptr<UnixFSError> NewUnixFSError(const Error& err) {
  if (!err) return nullptr;
  Error cause = err;
  for (;;) {
    auto inner = cause.Unwrap();
    if (inner.size() != 1 || !inner[0] || inner[0] == cause) break;
    cause = inner[0];
  }
  std::string body;
  if (!(cause == err)) {
    std::string text = err.Message();
    if (text.empty()) text = ErrUnknown().Message();
    body = bodyAround(text, cause.Message());
  }
  auto rec = std::make_unique<UnixFSError>();
  for (int k = FS_NOT_FOUND; k <= CROSS_FS_RENAME; k++) {
    if (cause == own(k)) {
      rec->error_type = static_cast<UnixFSErrorType>(k);
      rec->error_body = std::move(body);
      return rec;
    }
  }
  rec->error_type = OTHER;
  rec->error_body = body.empty() ? cause.Message() : std::move(body);
  return rec;
}

Error ToGoError(const UnixFSError* rec) {
  if (!rec || rec->error_type == NONE) return nullptr;
  if (rec->error_type == OTHER) {
    if (rec->error_body.empty()) return ErrUnknown();
    return base::errors::New(rec->error_body);
  }
  Error s = Sentinel(rec->error_type);
  if (!s) return ErrUnknown();
  if (rec->error_body.empty()) return s;
  return base::errors::WithCause(rec->error_body + ": " + s.Message(), s);
}

Error PathError(std::string_view op, std::string_view path, Error cause) {
  return base::errors::Make<PathErrorValue>(std::string(op), std::string(path), std::move(cause));
}

}  // namespace db::unixfs::errors
