#include "kiln/manifest/builder/inputs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "net/hash/hash.h"
#include "proto/runtime/format.h"

namespace kiln::manifest::builder {

namespace errors = base::errors;
namespace fs = std::filesystem;

namespace {

Error FsError(const std::error_code& ec, const std::string& op, const std::string& path) {
  return errors::Errorf("{} {}: {}", op, path, ec.message());
}

std::unique_ptr<net::hash::Hasher> NewSha256() {
  return std::move(net::hash::BuildHasher(net::hash::HashType_SHA256).value());
}

}  // namespace

Result<FileIdentity> CaptureFileIdentity(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec) return errors::Fail(FsError(ec, "stat", path));
  if (fs::is_directory(st)) return errors::Fail(errors::Errorf("path is a directory: {}", path));
  auto size = fs::file_size(path, ec);
  if (ec) return errors::Fail(FsError(ec, "stat", path));
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return errors::Fail(FsError(ec, "stat", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return errors::Fail(
        FsError(std::error_code(errno, std::generic_category()), "open", path));
  }
  auto h = NewSha256();
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) {
      h->Write(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
    }
  }
  if (in.bad()) {
    return errors::Fail(FsError(std::error_code(errno, std::generic_category()), "read", path));
  }
  FileIdentity id;
  id.size_bytes = static_cast<uint64_t>(size);
  auto sys = std::chrono::file_clock::to_sys(mtime);
  id.mod_time_unix_nano =
      std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  h->Sum(id.sha256);
  return id;
}

Result<FileIdentity> CaptureDirIdentity(const std::string& path, std::string_view suffix) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return errors::Fail(FsError(ec, "open", path));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The entry's own type: a link inside the directory is not followed.
    std::error_code tec;
    bool is_dir = it->symlink_status(tec).type() == fs::file_type::directory;
    std::string name = it->path().filename().string();
    if (!is_dir && name.ends_with(suffix)) names.push_back(std::move(name));
  }
  if (ec) return errors::Fail(FsError(ec, "readdir", path));
  std::sort(names.begin(), names.end());
  auto h = NewSha256();
  for (const auto& n : names) {
    h->Write(n);
    h->Write("\n");
  }
  FileIdentity id;
  id.size_bytes = names.size();
  h->Sum(id.sha256);
  return id;
}

Result<FileIdentity> CaptureIdentity(const File* f, const std::string& path) {
  const File& e = proto::runtime::OrDefault(f);
  if (!e.dir_suffix.empty()) return CaptureDirIdentity(path, e.dir_suffix);
  return CaptureFileIdentity(path);
}

namespace {

Result<bool> SameDigest(const FileIdentity* recorded, Result<FileIdentity> (*capture)(
                                                          const File*, const std::string&),
                        const File* f, const std::string& path) {
  if (!recorded || recorded->sha256.empty()) return false;
  auto now = capture(f, path);
  if (!now) return errors::Fail(now.error());
  return now->sha256 == recorded->sha256;
}

Result<FileIdentity> CaptureFileForm(const File*, const std::string& path) {
  return CaptureFileIdentity(path);
}

}  // namespace

Result<bool> MatchesPath(const File* f, const std::string& path) {
  return SameDigest(f ? f->identity.get() : nullptr, &CaptureIdentity, f, path);
}

Result<bool> MatchesFile(const FileIdentity* id, const std::string& path) {
  return SameDigest(id, &CaptureFileForm, nullptr, path);
}

void SortFiles(InputManifest* m) {
  if (!m) return;
  std::sort(m->files.begin(), m->files.end(), [](const auto& a, const auto& b) {
    return proto::runtime::OrDefault(a.get()).path < proto::runtime::OrDefault(b.get()).path;
  });
}

void SortStartupInputs(InputManifest* m) {
  if (!m) return;
  std::sort(m->startup_inputs.begin(), m->startup_inputs.end(),
            [](const auto& x, const auto& y) {
              const StartupInput& a = proto::runtime::OrDefault(x.get());
              const StartupInput& b = proto::runtime::OrDefault(y.get());
              return std::tie(a.kind, a.key, a.string_value, a.bytes_value) <
                     std::tie(b.kind, b.key, b.string_value, b.bytes_value);
            });
}

void AddStartupInput(InputManifest* m, proto::runtime::Owned<StartupInput> in) {
  if (!m || !in) return;
  for (const auto& e : m->startup_inputs) {
    const StartupInput& x = proto::runtime::OrDefault(e.get());
    if (x.kind == in->kind && x.key == in->key && x.string_value == in->string_value &&
        x.bytes_value == in->bytes_value) {
      return;
    }
  }
  m->startup_inputs.push_back(std::move(in));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

Error Validate(const InputManifest* m) {
  if (!m) return nullptr;
  std::set<std::string> paths;
  for (size_t i = 0; i < m->files.size(); ++i) {
    const File& f = proto::runtime::OrDefault(m->files[i].get());
    if (f.path.empty()) return errors::Errorf("files[{}]: file path cannot be empty", i);
    std::string clean = CleanPath(f.path);
    if (!paths.insert(clean).second) {
      return errors::Errorf("files[{}]: duplicate file path: {}", i, proto::runtime::Quote(clean));
    }
    if (f.identity && f.identity->size_bytes == 0 && f.identity->mod_time_unix_nano == 0 &&
        f.identity->sha256.empty()) {
      return errors::Errorf("files[{}]: identity cannot be empty", i);
    }
  }
  std::set<std::string> keys;
  for (size_t j = 0; j < m->startup_inputs.size(); ++j) {
    const StartupInput& s = proto::runtime::OrDefault(m->startup_inputs[j].get());
    if (s.kind == InputManifest_StartupInputKind(0)) {
      return errors::Errorf("startup_inputs[{}]: kind cannot be unknown", j);
    }
    if (s.key.empty()) return errors::Errorf("startup_inputs[{}]: key cannot be empty", j);
    std::string dup = String(s.kind) + ":" + s.key;
    if (!keys.insert(dup).second) {
      return errors::Errorf("startup_inputs[{}]: duplicate startup input: {}", j,
                            proto::runtime::Quote(dup));
    }
  }
  return nullptr;
}

}  // namespace kiln::manifest::builder
