// System call failures as errors: the errno value is kept so that callers can tell a missing file
// or a permission failure from other faults.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace platform::syserr {

class Errno final : public base::errors::ErrorValue {
 public:
  explicit Errno(int code) : code_(code) {}
  std::string Message() const override;
  int code() const { return code_; }

 private:
  int code_;
};

// The error of an errno value (0 gives null).
base::errors::Error FromErrno(int code);
// "op path: <system text>" keeping the errno value (0 gives null).
base::errors::Error PathErr(std::string op, std::string path, int code);
// The errno value inside err, or 0.
int CodeOf(const base::errors::Error& err);
bool IsNotExist(const base::errors::Error& err);
bool IsExist(const base::errors::Error& err);
// Access denied or operation not permitted.
bool IsPermission(const base::errors::Error& err);

}  // namespace platform::syserr
