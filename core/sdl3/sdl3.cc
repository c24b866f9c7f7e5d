#include "core/sdl3/sdl3.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "net/hash/sha256/sha256.h"
#include "pinward/controllers/sdl.h"
#include "platform/known/known.h"
#include "platform/random/random.h"
#include "platform/syserr/syserr.h"
#include "util/onceval/onceval.h"

namespace core::sdl3 {

using base::errors::Error;
namespace fs = std::filesystem;

namespace {

// The library embedded in this build: none is carried yet.
std::string_view EmbeddedLibrary() { return {}; }

std::string HexDigest(std::string_view data) {
  auto h = net::hash::sha256::New();
  h->Write(data);
  std::string d;
  h->Sum(d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace

Error PrepareFrom(std::string_view library, std::string* target) {
  auto cache = platform::known::UserCacheDir();
  if (!cache) return cache.error();
  std::string dir = *cache + "/ostravine/sdl3/" + HexDigest(library).substr(0, 16);
  std::string file = dir + "/SDL3.dll";
  if (target) *target = file;
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
    fs::create_directories(dir, ec);
    if (ec) return platform::syserr::PathErr("mkdir", dir, ec.value());
    uint64_t r = 0;
    (void)platform::random::Fill({reinterpret_cast<uint8_t*>(&r), sizeof(r)});
    std::string tmp = fmt::format("{}/SDL3.{}.tmp", dir, r);
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) return platform::syserr::PathErr("create", tmp, errno ? errno : EIO);
      out.write(library.data(), static_cast<std::streamsize>(library.size()));
      out.close();
      if (!out) {
        fs::remove(tmp, ec);
        return base::errors::New("write " + tmp + " failed");
      }
    }
    fs::rename(tmp, file, ec);
    if (ec) {
      Error rename_err = platform::syserr::PathErr("rename", tmp, ec.value());
      std::error_code rm;
      fs::remove(tmp, rm);
      // Another process may have put the file there meanwhile.
      if (fs::symlink_status(file, rm).type() == fs::file_type::not_found) return rename_err;
    }
  }
  return pinward::controllers::TheCache().loadPath(file);
}

const Error& Prepare() {
  static util::onceval::OnceValue<Error> once([]() -> Error {
    std::string_view lib = EmbeddedLibrary();
    if (lib.empty()) return nullptr;
    return PrepareFrom(lib, nullptr);
  });
  return once.Get();
}

}  // namespace core::sdl3
