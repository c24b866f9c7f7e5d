// Environment variables set for the length of a test, and fresh folders for a test's files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// A new empty folder under the temporary folder, named after what and a random number.
std::string MakeTestDir(std::string_view what);

}  // namespace kiln::entrypoint::testing
