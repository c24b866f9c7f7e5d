// Errors as returned values.
//
// An Error is a cheap, copyable, nullable handle to an immutable error value; a null Error means
// success. An error may wrap causes ("phrase: cause") or join several errors. Sentinel errors are
// single shared values that callers recognise by identity with Is; typed errors are subclasses of
// ErrorValue that callers find with As. Results that carry a value are std::expected<T, Error>.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::errors {

class Error;

// The immutable value behind an Error. Subclass it for a typed error.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The whole text of the error, causes included.
  virtual std::string Message() const = 0;
  // The errors this one wraps (one for a wrap, several for a join).
  virtual std::span<const Error> Unwrap() const { return {}; }
  // Lets a typed error match a target other than itself in Is.
  virtual bool Matches(const Error& /*target*/) const { return false; }
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  // True when this is an error, false for success.
  explicit operator bool() const { return value_ != nullptr; }
  bool ok() const { return value_ == nullptr; }

  // The error's text; empty for success.
  std::string Message() const { return value_ ? value_->Message() : std::string(); }
  const ErrorValue* value() const { return value_.get(); }
  std::span<const Error> Unwrap() const {
    return value_ ? value_->Unwrap() : std::span<const Error>();
  }

  // Identity: two handles are equal when they share one error value.
  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }
  friend bool operator==(const Error& a, std::nullptr_t) { return a.value_ == nullptr; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

template <class T>
using Result = std::expected<T, Error>;

// For `return base::errors::Fail(err);` from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A plain error with the given text.
Error New(std::string message);

// A plain error with a formatted text.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// An error whose text is `message` as given and which wraps `cause` (looked through by Is and As).
// A null cause gives a plain error.
Error WithCause(std::string message, Error cause);

// "phrase: cause", wrapping cause. A null cause gives null (nothing to wrap).
Error Wrap(Error cause, std::string_view phrase);

// Wrap with a formatted phrase.
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  if (!cause) return cause;
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// Joins several errors, skipping nulls: null when none is left, the one error itself when one is
// left, else an error whose text is the texts of the errors, one per line.
Error Join(std::vector<Error> errors);

// Whether err or any error it wraps or joins is target (by identity), or matches it.
bool Is(const Error& err, const Error& target);

// Walks err and what it wraps or joins, depth first, and returns the first that satisfies pred.
template <class Pred>
const ErrorValue* Find(const Error& err, Pred&& pred) {
  if (!err) return nullptr;
  if (pred(err)) return err.value();
  for (const Error& cause : err.Unwrap()) {
    if (const ErrorValue* found = Find(cause, pred)) return found;
  }
  return nullptr;
}

// The first error of type T in err's tree, or null.
template <class T>
const T* As(const Error& err) {
  const ErrorValue* found =
      Find(err, [](const Error& e) { return dynamic_cast<const T*>(e.value()) != nullptr; });
  return static_cast<const T*>(found);
}

// Makes an Error holding a new typed error value.
template <class T, class... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace base::errors

template <>
struct fmt::formatter<base::errors::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::errors::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err ? err.Message() : std::string("<nil>"),
                                                    ctx);
  }
};
