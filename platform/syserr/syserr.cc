#include "platform/syserr/syserr.h"

#include <cerrno>
#include <cstring>

#include "base/errors/path_error.h"

namespace platform::syserr {

std::string Errno::Message() const {
  char buf[256];
  return std::string(strerror_r(code_, buf, sizeof(buf)));
}

base::errors::Error FromErrno(int code) {
  if (code == 0) return nullptr;
  return base::errors::Make<Errno>(code);
}

base::errors::Error PathErr(std::string op, std::string path, int code) {
  if (code == 0) return nullptr;
  return base::errors::NewPathError(std::move(op), std::move(path), FromErrno(code));
}

int CodeOf(const base::errors::Error& err) {
  const Errno* e = base::errors::As<Errno>(err);
  return e ? e->code() : 0;
}

bool IsNotExist(const base::errors::Error& err) { return CodeOf(err) == ENOENT; }
bool IsExist(const base::errors::Error& err) { return CodeOf(err) == EEXIST; }
bool IsPermission(const base::errors::Error& err) {
  int c = CodeOf(err);
  return c == EACCES || c == EPERM;
}

}  // namespace platform::syserr
