// The asset file system: the read-only files the program carries ("assets.tabvat", the release
// world's blocks, and "config-set.bin", the controllers to start at boot).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "tabvat/tabvat.h"

namespace kiln::dist::entrypoint {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr std::string_view kAssetsTabvat = "assets.tabvat";
inline constexpr std::string_view kConfigSetBin = "config-set.bin";

// "file does not exist": what opening a missing asset wraps.
const Error& ErrAssetNotExist();

// An open asset: reads at any offset, from several tasks at once.
class AssetFile : public ::tabvat::ReaderAt {
 public:
  virtual Result<uint64_t> Size() const = 0;
  virtual Error Close() = 0;
};

class AssetFS {
 public:
  virtual ~AssetFS() = default;
  virtual Result<std::unique_ptr<AssetFile>> Open(std::string_view name) const = 0;
};

// Files held in memory (the program's embedded assets, or a test's). The bytes must outlive the
// file system and every file opened from it.
class MemoryAssetFS final : public AssetFS {
 public:
  explicit MemoryAssetFS(std::map<std::string, std::string_view, std::less<>> files)
      : files_(std::move(files)) {}
  Result<std::unique_ptr<AssetFile>> Open(std::string_view name) const override;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// Opens a file of the operating system for reading only.
Result<std::unique_ptr<AssetFile>> OpenOsAssetFile(const std::string& path);

// The embedded file system, falling back for "assets.tabvat" alone, when the embedded one has
// none, to the file of that name beside the running executable (links resolved).
class NativeAssetFS final : public AssetFS {
 public:
  NativeAssetFS(std::shared_ptr<const AssetFS> fs, std::function<Result<std::string>()> executable)
      : fs_(std::move(fs)), executable_(std::move(executable)) {}
  Result<std::unique_ptr<AssetFile>> Open(std::string_view name) const override;

 private:
  std::shared_ptr<const AssetFS> fs_;
  std::function<Result<std::string>()> executable_;
};

// Reads a whole asset, refusing one larger than max_len.
Result<std::string> ReadAsset(const AssetFS& fs, std::string_view name, size_t max_len);

}  // namespace kiln::dist::entrypoint
