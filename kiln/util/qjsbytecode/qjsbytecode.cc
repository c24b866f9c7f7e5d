#include "kiln/util/qjsbytecode/qjsbytecode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "net/hash/sha256/sha256.h"
#include "platform/random/random.h"
#include "quickjs/engine/aot.h"

namespace kiln::util::qjsbytecode {
namespace {

namespace stdfs = std::filesystem;

Error OwnerError(std::string_view owner) {
  return base::errors::Errorf("invalid bytecode cache owner: {:?}", std::string(owner));
}

Error SysError(std::string_view op, const std::string& path, int e) {
  return base::errors::Errorf("{} {}: {}", op, path, std::strerror(e));
}

// Reads a whole file of at most kMaxCacheFileSize bytes; *missing tells a file that is not there.
base::errors::Result<std::vector<uint8_t>> ReadCacheFile(const std::string& path, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    *missing = e == ENOENT;
    return base::errors::Fail(SysError("open", path, e));
  }
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::errors::Fail(SysError("read", path, e));
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > kMaxCacheFileSize) {
      ::close(fd);
      // Loading it fails: the file is then discarded and replaced like any corrupt one.
      return std::vector<uint8_t>{};
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

std::string HexDigits(std::span<const uint8_t> bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

}  // namespace

bool ValidOwner(std::string_view owner) {
  if (owner.empty() || owner == "." || owner == "..") return false;
  return owner.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

const std::array<uint8_t, 32>& EngineDigest() {
  static const std::array<uint8_t, 32> digest =
      net::hash::sha256::Sum256(quickjs::engine::ModuleBytes());
  return digest;
}

Error WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes) {
  stdfs::path target(path);
  uint8_t rnd[8];
  if (Error err = platform::random::Fill(rnd)) return err;
  std::string tmp =
      (target.parent_path() / (target.filename().string() + "." + HexDigits(rnd) + ".tmp"))
          .string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("create", tmp, errno);
  Error err;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError("write", tmp, errno);
      break;
    }
    off += size_t(n);
  }
  if (::close(fd) != 0 && !err) err = SysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError("rename", tmp, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

std::string Cache::OwnerDir(std::string_view owner) const {
  return (stdfs::path(dir_) / std::string(owner)).string();
}

std::string Cache::FileName(std::string_view module_name, std::span<const uint8_t> source) {
  auto h = net::hash::sha256::New();
  h->Write(std::span<const uint8_t>(EngineDigest()));
  h->Write(module_name);
  const uint8_t zero = 0;
  h->Write(std::span<const uint8_t>(&zero, 1));
  h->Write(source);
  std::string digest;
  h->Sum(digest);
  return HexDigits({reinterpret_cast<const uint8_t*>(digest.data()), digest.size()}) + ".qbc";
}

Cache::Loaded Cache::LoadModule(const Context& ctx, const base::log::Logger& le,
                                quickjs::QuickJS& qjs, std::string_view owner,
                                std::string_view module_name,
                                std::span<const uint8_t> source) const {
  Loaded out;
  out.file_name = FileName(module_name, source);
  if (!ValidOwner(owner)) {
    out.err = OwnerError(owner);
    return out;
  }
  std::string owner_dir = OwnerDir(owner);
  std::string path = (stdfs::path(owner_dir) / out.file_name).string();
  bool missing = false;
  auto cached = ReadCacheFile(path, &missing);
  if (!cached && !missing) {
    out.err = cached.error();
    return out;
  }
  if (cached) {
    Error err = qjs.LoadModule(ctx, *cached);
    if (!err) {
      out.hit = true;
      return out;
    }
    le.WithError(err)
        .WithField("module", module_name)
        .Warn("discarding cached quickjs module bytecode");
    ::unlink(path.c_str());
  }
  std::string_view text(reinterpret_cast<const char*>(source.data()), source.size());
  auto bytecode = qjs.CompileModule(ctx, text, module_name);
  if (!bytecode) {
    out.err = bytecode.error();
    return out;
  }
  std::error_code ec;
  stdfs::create_directories(owner_dir, ec);
  Error err;
  if (ec) {
    err = base::errors::Errorf("mkdir {}: {}", owner_dir, ec.message());
  } else {
    err = WriteFileAtomic(path, *bytecode);
  }
  if (err) {
    le.WithError(err).WithField("module", module_name).Warn("cannot cache quickjs module bytecode");
  }
  return out;
}

Error Cache::Prune(std::string_view owner, const std::set<std::string>& keep) const {
  if (!ValidOwner(owner)) return OwnerError(owner);
  std::string owner_dir = OwnerDir(owner);
  std::error_code ec;
  stdfs::directory_iterator it(owner_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return nullptr;
    return base::errors::Errorf("list {}: {}", owner_dir, ec.message());
  }
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".qbc") || keep.contains(name)) continue;
    std::error_code rm;
    stdfs::remove(entry.path(), rm);  // a failure to remove is ignored
  }
  return nullptr;
}

Error Cache::DeleteOwner(std::string_view owner) const {
  if (!ValidOwner(owner)) return OwnerError(owner);
  std::string owner_dir = OwnerDir(owner);
  std::error_code ec;
  stdfs::remove_all(owner_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::errors::Errorf("remove {}: {}", owner_dir, ec.message());
  }
  return nullptr;
}

}  // namespace kiln::util::qjsbytecode
