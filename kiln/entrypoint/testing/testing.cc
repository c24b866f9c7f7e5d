#include "kiln/entrypoint/testing/testing.h"

#include <cstdlib>
#include <filesystem>
#include <random>

namespace kiln::entrypoint::testing {
namespace {

void PutTestEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  PutTestEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { PutTestEnv(name_, old_); }

std::string MakeTestDir(std::string_view what) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              (std::string(what) + "-" + std::to_string(std::random_device{}()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace kiln::entrypoint::testing
