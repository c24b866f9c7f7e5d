#include "core/footprint/footprint.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/footprint/root.h"
#include "platform/beneath/beneath.h"
#include "platform/known/known.h"
#include "platform/syserr/syserr.h"
#include "util/lexpath/lexpath.h"

namespace core::footprint {

using base::errors::Error;
using base::errors::Fail;
using base::errors::Result;
namespace beneath = platform::beneath;
namespace fs = std::filesystem;
namespace lexpath = util::lexpath;

const std::array<std::string_view, 21> kOwnedNames = {
    ".ostravine-root", "store-version", "desktop.lock",   "desktop.sock",       "desktop.pid",
    "results.db",      "results.db-wal", "results.db-shm", "results.db-journal", "course-results",
    "battle-results",  "mod-files",     "commands",       "clips",              "logs",
    "session.json",    "notifications", "quit-on-close",  "game-dir",           "config.json",
    "config.yml"};

constexpr uint64_t kMiB = 1ull << 20;

const std::array<Entry, 24> kEntries = {{
    {"state.q9fern", "Kiln's storage volume", 1024 * kMiB,
     "the volume collects no garbage, so Tidy clears it at a quiet start once past its share"},
    {"updates", "the desktop launcher", 768 * kMiB, "the launcher keeps only the release it staged"},
    {"runtimes", "core/runtimebundle", 512 * kMiB, "the selected runtime tree and one older tree"},
    {"client-mods", "core/runtimebundle", 256 * kMiB,
     "the selected client mod tree and one older tree"},
    {"p", "Kiln's plugin checkout", 256 * kMiB, "the running plugin release, replaced by the next"},
    {"mods", "core/contentstore", 512 * kMiB,
     "least recently used checkouts past the share, each mod's older versions"},
    {"maps", "core/contentstore", 256 * kMiB,
     "least recently used checkouts past the share, each map's older revisions"},
    {"logs", "Kiln's log files", 128 * kMiB,
     "the running log and the eight newest of the last seven days"},
    {"clips", "core/momentclip", 256 * kMiB, "oldest clips past the share; a run clip once uploaded"},
    {"commands", "core/devicecommands", 16 * kMiB, "the newest finished receipts by count"},
    {"results.db", "core/resultspool", 0, "512 MiB or 30 days of rows, accepted rows first"},
    {"results.db-wal", "core/resultspool", 0, "checkpointed after each trim"},
    {"results.db-shm", "core/resultspool", 0, "SQLite's shared memory index"},
    {"results.db-journal", "core/resultspool", 0, "SQLite's rollback journal"},
    {"course-results", "core/resultspool", 0,
     "a generation folder goes once the spool carried its files"},
    {"battle-results", "core/resultspool", 0,
     "a generation folder goes once the spool carried its files"},
    {"mod-files", "core/localhost", 0, "kept: a mod's own saved files"},
    {"desktop.lock", "the desktop", 0, "one empty file"},
    {"desktop.sock", "the desktop", 0, "one socket"},
    {"desktop.pid", "the desktop", 0, "one small file"},
    {"route-editor-bridge.json", "core/routebridge", 0, "one small file, rewritten at each start"},
    {"bin", "the macOS update relay", 0, "one helper program"},
    {"store-version", "core/footprint", 0, "one small file"},
    {".ostravine-root", "core/footprint", 0, "one empty file"},
}};

namespace {

constexpr std::array<std::string_view, 2> kKnownLayouts = {"ostravine", "ostravine-staging"};

Error FsErr(std::string op, const std::string& path, const std::error_code& ec) {
  return platform::syserr::PathErr(std::move(op), path, ec.value());
}

bool IsSessionEntry(std::string_view entry) {
  for (auto e : kSessionEntries) {
    if (e == entry) return true;
  }
  return false;
}

// Examines a path without following links: 0, ENOENT or another errno value.
int Lstat(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return ec.value();
  return st.type() == fs::file_type::not_found ? ENOENT : 0;
}

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Creates a root (and its missing parents) with permission 0700; fresh when it was created or is
// empty.
Result<bool> CreateRoot(const std::string& root) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(root, ec);
  if (ec && ec.value() != ENOENT) {
    return Fail(base::errors::Wrap(FsErr("lstat", root, ec), "open the Ostravine data folder"));
  }
  if (st.type() == fs::file_type::not_found) {
    std::vector<fs::path> missing;
    for (fs::path p = fs::path(root); !p.empty() && !fs::exists(fs::symlink_status(p, ec));
         p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!fs::create_directory(*it, ec) && ec) {
        return Fail(base::errors::Wrap(FsErr("mkdir", it->string(), ec),
                                       "create the Ostravine data folder"));
      }
      fs::permissions(*it, fs::perms::owner_all, ec);
      if (ec) {
        return Fail(base::errors::Wrap(FsErr("chmod", it->string(), ec),
                                       "create the Ostravine data folder"));
      }
    }
    return true;
  }
  fs::directory_iterator it(root, ec);
  if (ec) return Fail(base::errors::Wrap(FsErr("open", root, ec), "open the Ostravine data folder"));
  return it == fs::directory_iterator();
}

Error WriteMarker(const std::string& root) {
  auto wrap = [](Error e) { return base::errors::Wrap(std::move(e), "mark the Ostravine data folder"); };
  beneath::Fd dir;
  if (int e = beneath::OpenRoot(root, dir.out())) return wrap(platform::syserr::PathErr("open", root, e));
  int e = beneath::WriteFile(dir.get(), std::string(kMarkerName), kMarkerText, 0600, true, false);
  if (e == EEXIST) return nullptr;
  return e ? wrap(platform::syserr::PathErr("write", lexpath::Join(root, kMarkerName), e)) : nullptr;
}

// Copies the plain file from/entry to to/temp exclusively, flushed to disk.
Error CopyPlainFile(const std::string& from, const std::string& entry, int to_fd,
                    const std::string& temp, const std::string& to) {
  beneath::Fd from_dir, in_fd;
  std::string src = lexpath::Join(from, entry);
  if (int e = beneath::OpenRoot(from, from_dir.out())) return platform::syserr::PathErr("open", from, e);
  beneath::OpenOptions ro;
  ro.follow = false;
  if (int e = beneath::Open(from_dir.get(), entry, ro, in_fd.out())) return platform::syserr::PathErr("open", src, e);
  const int in = in_fd.get();
  beneath::Stat st;
  if (int e = beneath::FStat(in, &st)) return platform::syserr::PathErr("fstat", src, e);
  if (st.type != beneath::Type::kRegular) {
    return base::errors::New(fmt::format("{} is not a plain file", src));
  }
  beneath::OpenOptions wo;
  wo.read = false;
  wo.write = true;
  wo.create = true;
  wo.exclusive = true;
  wo.follow = false;
  wo.mode = 0600;
  int out = -1;
  std::string dst = lexpath::Join(to, temp);
  if (int e = beneath::Open(to_fd, temp, wo, &out)) return platform::syserr::PathErr("open", dst, e);
  int err = 0;
  uint8_t buf[64 * 1024];
  for (;;) {
    size_t n = 0;
    if ((err = beneath::Read(in, buf, &n)) || n == 0) break;
    size_t w = 0;
    if ((err = beneath::Write(out, {buf, n}, &w))) break;
    if (w != n) {
      err = EIO;
      break;
    }
  }
  if (!err) err = beneath::Fsync(out);
  int ce = beneath::Close(out);
  return base::errors::Join(
      {platform::syserr::PathErr("copy", dst, err), platform::syserr::PathErr("close", dst, ce)});
}

Error CopyAcross(const Layout& layout, const std::string& from, const std::string& to,
                 const std::string& entry) {
  base::log::Logger quiet;
  auto root = openData(quiet, layout, to);
  if (!root) return root.error();
  std::string temp = "." + entry + ".moving";
  if (Error err = root->remove(temp, access::tree)) return err;
  int to_fd = -1;
  if (int e = beneath::OpenRoot(to, &to_fd)) return platform::syserr::PathErr("open", to, e);
  Error err = CopyPlainFile(from, entry, to_fd, temp, to);
  if (!err) {
    err = platform::syserr::PathErr("rename", lexpath::Join(to, temp),
                                    beneath::Rename(to_fd, temp, to_fd, entry));
  }
  beneath::Close(to_fd);
  if (err) return base::errors::Join({err, root->remove(temp, access::tree)});
  if (EnvValue("OSTRAVINE_DISK_CLEANUP") == "keep") return nullptr;
  auto src = openData(quiet, layout, from);
  if (!src) return src.error();
  return src->remove(entry, access::tree);
}

void MoveEntry(const base::log::Logger& log, const Layout& layout, const std::string& from,
               const std::string& to, std::string_view entry, bool across) {
  std::string f = lexpath::Join(from, entry), t = lexpath::Join(to, entry);
  if (Lstat(f) != 0) return;
  base::log::Logger l = log.WithField("entry", entry).WithField("from", from).WithField("to", to);
  if (Lstat(t) != ENOENT) {
    l.Warn("both data folders hold this entry; keeping both");
    return;
  }
  std::error_code ec;
  fs::rename(f, t, ec);
  if (!ec) return;
  Error err = FsErr("rename", f, ec);
  if (across && ec.value() == EXDEV) err = CopyAcross(layout, from, to, std::string(entry));
  if (err) l.WithError(err).Warn("cannot move this entry to its new folder; it stays where it is");
}

}  // namespace

bool SamePath(std::string_view a, std::string_view b) {
  std::string ca = lexpath::Clean(a), cb = lexpath::Clean(b);
  if (ca == cb) return true;
  std::error_code ea, eb;
  fs::path ra = fs::weakly_canonical(fs::path(ca), ea), rb = fs::weakly_canonical(fs::path(cb), eb);
  return !ea && !eb && ra == rb;
}

std::vector<std::string> Layout::roots() const {
  if (SamePath(Local, Session)) return {Local};
  return {Local, Session};
}

std::string Layout::Path(std::string_view entry) const {
  bool session = IsSessionEntry(entry);
  const std::string& primary = session ? Session : Local;
  const std::string& alternate = session ? Local : Session;
  std::string p = lexpath::Join(primary, entry);
  if (Lstat(p) != ENOENT) return p;
  std::string alt = lexpath::Join(alternate, entry);
  if (Lstat(alt) != 0) return p;
  return alt;
}

Result<Layout> DefaultLayout(std::string_view name) {
  auto roaming = platform::known::Path(platform::known::Folder::kRoamingAppData);
  if (!roaming) {
    return Fail(base::errors::Wrap(roaming.error(), "find the roaming application data folder"));
  }
  auto local = platform::known::Path(platform::known::Folder::kLocalAppData);
  if (!local) return Fail(base::errors::Wrap(local.error(), "find the local application data folder"));
  return Layout{std::string(name), lexpath::Join(*roaming, name), lexpath::Join(*local, name)};
}

Result<Layout> Resolve() {
  std::string dir = EnvValue("OSTRAVINE_STATE_PATH");
  if (dir.empty()) dir = EnvValue("OSTRAVINE_DATA_DIR");
  if (dir.empty()) return DefaultLayout("ostravine");
  if (!lexpath::IsAbs(dir)) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Fail(base::errors::Wrap(FsErr("getwd", ".", ec), "resolve the Ostravine data folder"));
    dir = lexpath::Join(cwd.string(), dir);
  } else {
    dir = lexpath::Clean(dir);
  }
  for (std::string_view name : kKnownLayouts) {
    auto layout = DefaultLayout(name);
    if (layout && SamePath(layout->Local, dir)) return layout;
  }
  return Layout{"", dir, dir};
}

Result<std::string> Path(std::string_view entry) {
  auto layout = Resolve();
  if (!layout) return Fail(layout.error());
  return layout->Path(entry);
}

std::pair<std::string, Error> LockRoot() {
  auto layout = Resolve();
  if (!layout) return {"", layout.error()};
  if (layout->Explicit()) return {layout->Local, nullptr};
  auto config = platform::known::UserConfigDir();
  if (!config) return {layout->Local, config.error()};
  return {lexpath::Join(*config, layout->Name), nullptr};
}

Error Prepare(const base::log::Logger& log, const Layout& layout) {
  if (!layout.Explicit()) {
    for (const std::string& root : {layout.Session, layout.Local}) {
      auto fresh = CreateRoot(root);
      if (!fresh) return fresh.error();
      if (!HasMarker(root)) {
        if (Error err = WriteMarker(root)) return err;
      }
    }
    return nullptr;
  }
  auto fresh = CreateRoot(layout.Local);
  if (!fresh) return fresh.error();
  if (*fresh) return WriteMarker(layout.Local);
  if (!HasMarker(layout.Local)) {
    log.WithField("root", layout.Local)
        .Info("this data folder was not created by Ostravine; cleanup keeps its data");
  }
  return nullptr;
}

void Arrange(const base::log::Logger& log, const Layout& layout) {
  if (SamePath(layout.Local, layout.Session)) return;
  for (std::string_view e : kSessionEntries) MoveEntry(log, layout, layout.Local, layout.Session, e, true);
  for (std::string_view e : kLocalEntries) MoveEntry(log, layout, layout.Session, layout.Local, e, false);
}

}  // namespace core::footprint
