#include "base/errors/errors.h"

namespace base::errors {
namespace {

class PlainError final : public ErrorValue {
 public:
  explicit PlainError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class CausedError final : public ErrorValue {
 public:
  CausedError(std::string message, Error cause)
      : message_(std::move(message)), cause_{std::move(cause)} {}
  std::string Message() const override { return message_; }
  std::span<const Error> Unwrap() const override { return {cause_, 1}; }

 private:
  std::string message_;
  Error cause_[1];
};

class JoinedError final : public ErrorValue {
 public:
  explicit JoinedError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Message() const override {
    std::string out;
    for (const Error& e : errors_) {
      if (!out.empty()) out += '\n';
      out += e.Message();
    }
    return out;
  }
  std::span<const Error> Unwrap() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

}  // namespace

Error New(std::string message) { return Make<PlainError>(std::move(message)); }

Error WithCause(std::string message, Error cause) {
  if (!cause) return New(std::move(message));
  return Make<CausedError>(std::move(message), std::move(cause));
}

Error Wrap(Error cause, std::string_view phrase) {
  if (!cause) return cause;
  std::string message(phrase);
  message += ": ";
  message += cause.Message();
  return Make<CausedError>(std::move(message), std::move(cause));
}

Error Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return nullptr;
  if (errors.size() == 1) return errors.front();
  return Make<JoinedError>(std::move(errors));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  return Find(err, [&](const Error& e) { return e == target || e.value()->Matches(target); }) !=
         nullptr;
}

}  // namespace base::errors
