// The on-disk cache of compiled script-module bytecode: a plugin's modules are compiled once per
// content, module name and engine build instead of at every start. One directory per owner (the
// plugin id) under the cache root; one file per module, named by the SHA-256 of the engine
// module's digest, the module name, a zero byte and the source, followed by ".qbc". A file holds
// the bytecode exactly as the engine's CompileModule returned it; nothing else identifies it, so a
// file that fails to load is removed and the module compiled again, never trusted.
//
// No lock: each running instance uses it from its engine task; two instances of one plugin write
// identical files, each through an atomic rename.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "quickjs/quickjs.h"

namespace kiln::util::qjsbytecode {

using base::context::Context;
using base::errors::Error;

// The largest cache file that is read; a larger one counts as corrupt.
inline constexpr uint64_t kMaxCacheFileSize = uint64_t{256} << 20;

// The SHA-256 of the engine module's bytes, computed once per process.
const std::array<uint8_t, 32>& EngineDigest();

// Writes bytes to path through a temporary file beside it (the base name, ".", a random part and
// ".tmp", created exclusively with permissions 0600) renamed onto path. The data is not flushed
// to stable storage before the rename. On failure the temporary file is removed.
Error WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes);

class Cache {
 public:
  explicit Cache(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  // The owner's directory: the root joined with the owner.
  std::string OwnerDir(std::string_view owner) const;
  // The 64 lower-case hex digits of the key, then ".qbc".
  static std::string FileName(std::string_view module_name, std::span<const uint8_t> source);

  struct Loaded {
    std::string file_name;
    bool hit = false;
    Error err;
  };
  // Registers the module in the engine from its cache file, or compiles it (also registering
  // it) and stores the bytecode. A cache file that does not load is discarded with a warning and
  // replaced; a failure to store is logged and not returned.
  Loaded LoadModule(const Context& ctx, const base::log::Logger& le, quickjs::QuickJS& qjs,
                    std::string_view owner, std::string_view module_name,
                    std::span<const uint8_t> source) const;
  // Removes the owner's ".qbc" files that are not in keep; other entries stay. A missing owner
  // directory is no error.
  Error Prune(std::string_view owner, const std::set<std::string>& keep) const;
  // Removes the owner's directory with everything in it; a missing one is no error.
  Error DeleteOwner(std::string_view owner) const;

 private:
  std::string dir_;
};

// Whether owner names exactly one directory below the cache root: not empty, not "." or "..",
// no separator and no NUL. Every operation of an owner refuses any other.
bool ValidOwner(std::string_view owner);

}  // namespace kiln::util::qjsbytecode
