#include "core/footprint/root.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cerrno>
#include <vector>

#include "core/footprint/footprint.h"
#include "platform/beneath/beneath.h"
#include "platform/known/known.h"
#include "platform/syserr/syserr.h"
#include "proto/runtime/format.h"
#include "util/ascii/ascii.h"
#include "util/lexpath/lexpath.h"

namespace core::footprint {

using base::errors::Error;
using base::errors::Fail;
using base::errors::Result;
namespace beneath = platform::beneath;
namespace lexpath = util::lexpath;

const Error& ErrNotData() {
  static const Error e = base::errors::New("not a Ostravine data folder");
  return e;
}
const Error& ErrNoMarker() {
  static const Error e = base::errors::New("the folder has no .ostravine-root marker");
  return e;
}
const Error& ErrNotGame() {
  static const Error e = base::errors::New("not a Deadlock game folder");
  return e;
}
const Error& ErrNotAllowed() {
  static const Error e = base::errors::New("not on the delete allowlist");
  return e;
}
const Error& ErrPaused() {
  static const Error e = base::errors::New("paused");
  return e;
}

namespace {

constexpr int kNumberedStages = 7;


Error SysErr(std::string op, const std::string& path, int code) {
  return platform::syserr::PathErr(std::move(op), path, code);
}

Error NotAllowed(std::string_view rel, const std::string& root, std::string_view what = {}) {
  return base::errors::Wrap(ErrNotAllowed(), fmt::format("{} in {}{}", rel, root, what));
}

// A relative slash path without empty, "." or ".." elements and without a leading or trailing
// slash.
bool ValidRel(std::string_view rel) {
  if (rel.empty()) return false;
  size_t i = 0;
  while (true) {
    size_t j = rel.find('/', i);
    std::string_view el = rel.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (el.empty() || el == "." || el == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

access Narrow(access want, access rule) {
  switch (want) {
    case access::file:
      return rule == access::file || rule == access::tree ? access::file : access::none;
    case access::emptyFolder:
      return rule == access::emptyFolder || rule == access::tree ? access::emptyFolder
                                                                  : access::none;
    case access::tree:
      return rule;
    case access::none:
      break;
  }
  return access::none;
}

std::string JoinRel(std::string_view dir, std::string_view name) {
  if (dir == "." || dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

int ListBeneath(int dirfd, const std::string& rel, std::vector<beneath::DirEntry>* out) {
  int fd = -1;
  beneath::OpenOptions o;
  o.directory = true;
  o.follow = false;
  if (int e = beneath::Open(dirfd, rel, o, &fd)) return e;
  std::vector<beneath::DirEntry> all;
  int e = beneath::ListDir(fd, &all);
  beneath::Close(fd);
  out->clear();
  for (auto& d : all) {
    if (d.name != "." && d.name != "..") out->push_back(std::move(d));
  }
  return e;
}

// An opened path inside a root: the confined handle, whether the entry exists, and its details.
struct Opened {
  beneath::Fd root;
  bool done = false;  // nothing to do (missing root or missing parent)
  int stat_err = 0;   // 0, ENOENT or another failure examining the path itself
  beneath::Stat st;
};

Error OpenPath(const Root& r, std::string_view rel, access want, Opened* o) {
  if (!ValidRel(rel) || Narrow(want, r.allow(rel)) == access::none) {
    return NotAllowed(rel, r.path());
  }
  if (int e = beneath::OpenRoot(r.path(), o->root.out())) {
    if (e == ENOENT) {
      o->done = true;
      return nullptr;
    }
    return SysErr("open", r.path(), e);
  }
  // The ancestors inside the root, from the top element down to the nearest parent.
  std::string relpath(rel);
  for (size_t slash = relpath.find('/'); slash != std::string::npos;
       slash = relpath.find('/', slash + 1)) {
    std::string anc = relpath.substr(0, slash);
    beneath::Stat st;
    int e = beneath::StatAt(o->root.get(), anc, false, &st);
    if (e == ENOENT) {
      o->done = true;
      return nullptr;
    }
    if (e) return SysErr("lstat", lexpath::Join(r.path(), anc), e);
    if (st.type != beneath::Type::kDirectory) return NotAllowed(rel, r.path(), " passes through a link");
  }
  o->stat_err = beneath::StatAt(o->root.get(), relpath, false, &o->st);
  return nullptr;
}

Error DeleteEntry(int dirfd, const std::string& rel, bool dir, const std::string& root) {
  int e = dir ? beneath::Rmdir(dirfd, rel) : beneath::Unlink(dirfd, rel);
  return SysErr(dir ? "rmdir" : "unlink", lexpath::Join(root, rel), e);
}

bool SamePathOrInside(const std::string& folder, const std::string& protect) {
  if (SamePath(folder, protect)) return true;
  std::string f = lexpath::Clean(folder), p = lexpath::Clean(protect);
  if (f == "/") return true;
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

const RE2& CfgPattern() {
  static const RE2 re(R"(cfg/ostravine_[0-9a-f]{64}\.cfg)");
  return re;
}
const RE2& AddonPattern() {
  static const RE2 re(R"(ostravine-[a-z0-9-]+\.vpk)");
  return re;
}

access DataRule(std::string_view rel) {
  return rel == ".ostravine-root" ? access::none : access::tree;
}

access CitadelRule(std::string_view rel) {
  if (rel == "ostravine" || rel.rfind("ostravine/", 0) == 0) return access::tree;
  if (RE2::FullMatch(rel, CfgPattern())) return access::file;
  if (rel == "ostravine_addons" || rel == "ostravine_addons/vpks") return access::emptyFolder;
  return access::none;
}

access AddonRule(std::string_view rel) {
  return RE2::FullMatch(rel, AddonPattern()) ? access::file : access::none;
}

Error refuse(const base::log::Logger& log, const std::string& root, Error err) {
  log.WithError(err).WithField("root", root).Warn(
      "keeping the data: the folder is not on the delete allowlist");
  return err;
}

bool Reserved(std::string_view name) {
  std::string up;
  for (char c : name.substr(0, name.find('.'))) up += static_cast<char>(std::toupper(c));
  for (const char* r : {"CON", "PRN", "AUX", "NUL"}) {
    if (up == r) return true;
  }
  return up.size() == 4 && (up.rfind("COM", 0) == 0 || up.rfind("LPT", 0) == 0) && up[3] >= '1' &&
         up[3] <= '9';
}

}  // namespace

std::string StagedName(std::string_view rel, int i) {
  std::string dir = lexpath::Dir(rel), base = lexpath::Base(rel);
  std::string name = i == 0 ? "." + base + ".deleting" : fmt::format(".{}.{}.deleting", base, i);
  return JoinRel(dir, name);
}

bool IsStagedName(std::string_view name) {
  constexpr std::string_view suffix = ".deleting";
  return name.size() > 1 + suffix.size() && name[0] == '.' &&
         name.substr(name.size() - suffix.size()) == suffix;
}

Error removeTreePaced(int dirfd, const std::string& path, const PaceFunc& pace) {
  if (pace) {
    if (Error err = pace()) return err;
  }
  beneath::Stat st;
  int e = beneath::StatAt(dirfd, path, false, &st);
  if (e == ENOENT) return nullptr;
  if (e) return SysErr("lstat", path, e);
  if (st.type == beneath::Type::kDirectory) {
    std::vector<beneath::DirEntry> children;
    if (int le = ListBeneath(dirfd, path, &children)) {
      if (le != ENOENT) return SysErr("list", path, le);
    }
    std::vector<Error> errs;
    for (const auto& c : children) {
      Error err = removeTreePaced(dirfd, path + "/" + c.name, pace);
      if (pace && base::errors::Is(err, ErrPaused())) return err;
      if (err) errs.push_back(std::move(err));
    }
    if (!errs.empty()) return base::errors::Join(std::move(errs));
  }
  int de = st.type == beneath::Type::kDirectory ? beneath::Rmdir(dirfd, path)
                                                : beneath::Unlink(dirfd, path);
  if (de == ENOENT) return nullptr;
  return SysErr(st.type == beneath::Type::kDirectory ? "rmdir" : "unlink", path, de);
}

Error Root::remove(std::string_view rel, access want) const {
  Opened o;
  if (Error err = OpenPath(*this, rel, want, &o)) return err;
  if (o.done) return nullptr;
  access g = Narrow(want, allow(rel));
  std::string path(rel), staged = StagedName(rel, 0);
  if (o.stat_err == ENOENT) {
    if (g == access::tree) return removeTreePaced(o.root.get(), staged, nullptr);
    return nullptr;
  }
  if (o.stat_err) return SysErr("lstat", lexpath::Join(path_, path), o.stat_err);
  if (o.st.type != beneath::Type::kDirectory) {
    if (g == access::emptyFolder) return nullptr;
    return DeleteEntry(o.root.get(), path, false, path_);
  }
  if (g == access::file) return NotAllowed(rel, path_, " is a folder");
  if (g == access::emptyFolder) return DeleteEntry(o.root.get(), path, true, path_);
  if (Error err = removeTreePaced(o.root.get(), staged, nullptr)) return err;
  if (int e = beneath::Rename(o.root.get(), path, o.root.get(), staged)) {
    return SysErr("rename", lexpath::Join(path_, path), e);
  }
  return removeTreePaced(o.root.get(), staged, nullptr);
}

Error Root::Stage(std::string_view rel) const {
  if (allow(rel) != access::tree) return NotAllowed(rel, path_);
  Opened o;
  if (Error err = OpenPath(*this, rel, access::tree, &o)) return err;
  if (o.done || o.stat_err == ENOENT) return nullptr;
  std::string path(rel);
  if (o.stat_err) return SysErr("lstat", lexpath::Join(path_, path), o.stat_err);
  if (o.st.type != beneath::Type::kDirectory) return DeleteEntry(o.root.get(), path, false, path_);
  for (int i = 0; i <= kNumberedStages; i++) {
    std::string staged = StagedName(rel, i);
    beneath::Stat st;
    if (beneath::StatAt(o.root.get(), staged, false, &st) != ENOENT) continue;
    return SysErr("rename", lexpath::Join(path_, path),
                  beneath::Rename(o.root.get(), path, o.root.get(), staged));
  }
  return base::errors::Wrap(ErrNotAllowed(), fmt::format("{} in {} has {} staged copies waiting",
                                                         rel, path_, kNumberedStages + 1));
}

Error Root::Sweep(std::string_view rel, const PaceFunc& pace) const {
  if (rel != "." && (!ValidRel(rel) || allow(rel) != access::tree)) return NotAllowed(rel, path_);
  beneath::Fd root;
  if (int e = beneath::OpenRoot(path_, root.out())) {
    return e == ENOENT ? nullptr : SysErr("open", path_, e);
  }
  std::vector<beneath::DirEntry> entries;
  if (int e = ListBeneath(root.get(), std::string(rel), &entries)) {
    return e == ENOENT ? nullptr : SysErr("list", JoinRel(path_, rel), e);
  }
  std::vector<Error> errs;
  for (const auto& d : entries) {
    std::string joined = JoinRel(rel, d.name);
    if (!IsStagedName(d.name) || allow(joined) != access::tree) continue;
    Error err = removeTreePaced(root.get(), joined, pace);
    if (base::errors::Is(err, ErrPaused())) return err;
    if (err) errs.push_back(std::move(err));
  }
  return base::errors::Join(std::move(errs));
}

Error Root::RemoveFiles(std::string_view rel) const {
  std::vector<beneath::DirEntry> entries;
  {
    beneath::Fd root;
    if (int e = beneath::OpenRoot(path_, root.out())) {
      return e == ENOENT ? nullptr : SysErr("open", path_, e);
    }
    if (int e = ListBeneath(root.get(), std::string(rel), &entries)) {
      return e == ENOENT ? nullptr : SysErr("list", JoinRel(path_, rel), e);
    }
  }
  std::vector<Error> errs;
  for (const auto& d : entries) {
    std::string joined = JoinRel(rel, d.name);
    if (d.type == beneath::Type::kDirectory || Narrow(access::file, allow(joined)) != access::file) {
      continue;
    }
    if (Error err = remove(joined, access::file)) errs.push_back(std::move(err));
  }
  return base::errors::Join(std::move(errs));
}

Error Root::clear() const {
  beneath::Fd root;
  if (int e = beneath::OpenRoot(path_, root.out())) {
    return e == ENOENT ? nullptr : SysErr("open", path_, e);
  }
  std::vector<beneath::DirEntry> entries;
  if (int e = ListBeneath(root.get(), ".", &entries)) {
    return e == ENOENT ? nullptr : SysErr("list", path_, e);
  }
  std::vector<Error> errs;
  for (const auto& d : entries) {
    if (d.name == kMarkerName) continue;
    if (Error err = removeTreePaced(root.get(), d.name, nullptr)) errs.push_back(std::move(err));
  }
  if (!errs.empty()) return base::errors::Join(std::move(errs));
  int e = beneath::Unlink(root.get(), std::string(kMarkerName));
  if (e && e != ENOENT) return SysErr("unlink", lexpath::Join(path_, kMarkerName), e);
  beneath::Fd parent;
  std::string clean = lexpath::Clean(path_);
  if (int pe = beneath::OpenRoot(lexpath::Dir(clean), parent.out())) {
    return SysErr("open", lexpath::Dir(clean), pe);
  }
  return SysErr("rmdir", clean, beneath::Rmdir(parent.get(), lexpath::Base(clean)));
}

bool HasMarker(const std::string& folder) {
  beneath::Fd root;
  if (beneath::OpenRoot(folder, root.out())) return false;
  beneath::Stat st;
  return beneath::StatAt(root.get(), std::string(kMarkerName), false, &st) == 0 &&
         st.type == beneath::Type::kRegular;
}

Error checkDataRoot(const std::string& folder) {
  auto fail = [](std::string what) { return base::errors::Wrap(ErrNotData(), what); };
  if (!lexpath::IsAbs(folder)) {
    return fail(fmt::format("{} is not an absolute path", proto::runtime::Quote(folder)));
  }
  std::string f = lexpath::Clean(folder);
  if (lexpath::Dir(f) == f) return fail(fmt::format("{} is a volume root", f));
  for (std::string_view rest = f; !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view el = rest.substr(0, slash);
    if (util::ascii::Lower(el) == "steamapps") return fail(fmt::format("{} is inside a Steam library", f));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  {
    beneath::Fd root;
    if (beneath::OpenRoot(f, root.out()) == 0) {
      for (const char* held : {"steamapps", "steam.exe", "game/citadel/gameinfo.gi"}) {
        beneath::Stat st;
        if (beneath::StatAt(root.get(), held, false, &st) == 0) {
          return fail(fmt::format("{} holds {}", f, held));
        }
      }
    }
  }
  std::vector<std::string> protect;
  auto add = [&](const Result<std::string>& p) {
    if (p && !p->empty()) protect.push_back(*p);
  };
  namespace known = platform::known;
  add(known::HomeDir());
  add(known::UserConfigDir());
  add(known::UserCacheDir());
  add(known::TempDir());
  for (known::Folder k : {known::Folder::kProfile, known::Folder::kRoamingAppData,
                          known::Folder::kLocalAppData, known::Folder::kUserProgramFiles,
                          known::Folder::kProgramFiles, known::Folder::kProgramFilesX86,
                          known::Folder::kWindows, known::Folder::kDocuments,
                          known::Folder::kDesktop}) {
    add(known::Path(k));
  }
  for (const std::string& p : protect) {
    if (SamePathOrInside(f, p)) return fail(fmt::format("{} is or contains {}", f, p));
  }
  return nullptr;
}

Error checkGame(const std::string& game) {
  auto fail = [](std::string what) { return base::errors::Wrap(ErrNotGame(), what); };
  if (!lexpath::IsAbs(game)) {
    return fail(fmt::format("{} is not an absolute path", proto::runtime::Quote(game)));
  }
  beneath::Fd root;
  beneath::Stat st;
  if (beneath::OpenRoot(game, root.out()) != 0 ||
      beneath::StatAt(root.get(), "game/citadel/gameinfo.gi", false, &st) != 0 ||
      st.type != beneath::Type::kRegular) {
    return fail(fmt::format("{} has no game/citadel/gameinfo.gi", game));
  }
  return nullptr;
}

Result<Root> openData(const base::log::Logger& log, const Layout& layout,
                      const std::string& folder) {
  if (Error err = checkDataRoot(folder)) return Fail(refuse(log, folder, err));
  if (!layout.Explicit() || HasMarker(folder)) return Root(folder, DataRule);
  return Fail(refuse(log, folder, ErrNoMarker()));
}

Result<Root> OpenCitadel(const base::log::Logger& log, const std::string& game) {
  std::string citadel = lexpath::Join(game, "game/citadel");
  if (Error err = checkGame(game)) return Fail(refuse(log, citadel, err));
  return Root(citadel, CitadelRule);
}

Result<Root> OpenAddons(const base::log::Logger& log, const std::string& game,
                        const std::string& addon_folder) {
  std::string folder = lexpath::Join(lexpath::Join(lexpath::Join(game, "game"), addon_folder), "vpks");
  bool reserved = false;
  for (std::string_view rest = addon_folder; !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view el = rest.substr(0, slash);
    if (el == ".." || Reserved(el)) reserved = true;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (!lexpath::IsLocal(addon_folder) || reserved) {
    return Fail(refuse(log, folder,
                       base::errors::Wrap(ErrNotData(), "the addon folder leaves the game folder")));
  }
  if (Error err = checkGame(game)) return Fail(refuse(log, folder, err));
  return Root(folder, AddonRule);
}

}  // namespace core::footprint
