// Temporary folders for tests, fuzz targets and benchmarks. Each is made fresh under the system's
// temporary folder (or a given parent) and removed, with everything in it, when its owner goes,
// so that repeated runs do not fill the disk.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace base::testing {

class TempDir {
 public:
  // A new empty folder named `prefix` followed by a unique suffix, under `parent` (the system's
  // temporary folder when empty).
  explicit TempDir(std::string_view prefix = "ost", const std::filesystem::path& parent = {})
      : owner_(::getpid()) {
    std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path() : parent;
    std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    }
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Only the process that made the folder removes it: a forked child that exits leaves it to
  // its parent.
  ~TempDir() {
    if (::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder (nothing is made).
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes `data` to `name` inside the folder, making the folders on the way; returns its path.
  std::string Write(std::string_view name, std::string_view data) const {
    std::filesystem::path p = Path(name);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return p.string();
  }

 private:
  std::string path_;
  pid_t owner_;
};

// A folder of this process's own for `prefix` (under `parent` as TempDir's), made on first use and
// removed when the process exits normally.
inline const std::string& ProcessDir(std::string_view prefix,
                                     const std::filesystem::path& parent = {}) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<TempDir>, std::less<>> dirs;
  std::lock_guard lock(mu);
  auto it = dirs.find(prefix);
  if (it == dirs.end()) {
    it = dirs.emplace(std::string(prefix), std::make_unique<TempDir>(prefix, parent)).first;
  }
  return it->second->path();
}

}  // namespace base::testing
