// A temporary folder for a test, with a fake home inside it: HOME and the XDG folders point into
// it while the test runs, and everything is deleted afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace core::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ost-core-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
    Save("HOME", home_);
    Save("XDG_CONFIG_HOME", home_ + "/.config");
    Save("XDG_DATA_HOME", home_ + "/.local/share");
    Save("XDG_CACHE_HOME", home_ + "/.cache");
    Save("OSTRAVINE_STATE_PATH", "");
    Save("OSTRAVINE_DATA_DIR", "");
    Save("OSTRAVINE_DISK_CLEANUP", "");
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        ::unsetenv(it->name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Sets an environment variable for the test's life ("" unsets it).
  void Set(const std::string& name, const std::string& value) { Save(name, value); }

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes a file (creating its folders) and returns its path.
  static std::string Write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  }

 private:
  struct Saved {
    std::string name, value;
    bool had;
  };
  void Save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.push_back({name, old ? old : "", old != nullptr});
    if (value.empty()) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  std::string root_, home_;
  std::vector<Saved> saved_;
};

}  // namespace core::testing
