// Environment variables set for the length of a test.
#pragma once

#include <optional>
#include <string>

namespace kiln::entrypoint::testing {

// Sets (or, with nullopt, unsets) the variable and puts its old value back when destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kiln::entrypoint::testing
