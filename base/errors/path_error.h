// A failed operation on a named file-system object: "op path: cause".
#pragma once

#include <span>
#include <string>
#include <utility>

#include "base/errors/errors.h"

namespace base::errors {

class PathError final : public ErrorValue {
 public:
  PathError(std::string op, std::string path, Error err)
      : op_(std::move(op)), path_(std::move(path)), err_(std::move(err)) {}

  std::string Message() const override { return op_ + " " + path_ + ": " + err_.Message(); }
  std::span<const Error> Unwrap() const override {
    return err_ ? std::span<const Error>(&err_, 1) : std::span<const Error>();
  }

  // What was being done ("listen", "open", ...).
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  const Error& err() const { return err_; }

 private:
  std::string op_;
  std::string path_;
  Error err_;
};

inline Error NewPathError(std::string op, std::string path, Error err) {
  return Make<PathError>(std::move(op), std::move(path), std::move(err));
}

}  // namespace base::errors
