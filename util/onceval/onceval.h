// A run-once value: a function with its memoized result. The first caller runs it, concurrent
// callers wait for it, and every later caller gets the same result without running it again.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace util::onceval {

template <class T>
class OnceValue {
 public:
  explicit OnceValue(std::function<T()> fn) : fn_(std::move(fn)) {}
  OnceValue(const OnceValue&) = delete;
  OnceValue& operator=(const OnceValue&) = delete;

  const T& Get() {
    std::call_once(once_, [this] {
      value_ = fn_();
      fn_ = nullptr;
    });
    return value_;
  }

 private:
  std::once_flag once_;
  std::function<T()> fn_;
  T value_{};
};

}  // namespace util::onceval
