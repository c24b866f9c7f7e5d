#include "db/unixfs/unixfs.h"

#include <fmt/format.h>

namespace db::unixfs {

namespace ue = unixfs::errors;

std::string ModeString(FileMode m) {
  static constexpr std::string_view kFlags = "dalTLDpSugct?";
  std::string out;
  for (size_t i = 0; i < kFlags.size(); i++) {
    if (m & (1u << (31 - i))) out += kFlags[i];
  }
  if (out.empty()) out = "-";
  static constexpr std::string_view kPerm = "rwxrwxrwx";
  for (size_t i = 0; i < 9; i++) out += (m & (1u << (8 - i))) ? kPerm[i] : '-';
  return out;
}

std::shared_ptr<FSCursorNodeType> NewFSCursorNodeType_Dir() {
  return std::make_shared<NodeTypeFlags>(true, false, false);
}
std::shared_ptr<FSCursorNodeType> NewFSCursorNodeType_File() {
  return std::make_shared<NodeTypeFlags>(false, true, false);
}
std::shared_ptr<FSCursorNodeType> NewFSCursorNodeType_Symlink() {
  return std::make_shared<NodeTypeFlags>(false, false, true);
}

FileMode DefaultPermissions(const FSCursorNodeType& t) {
  if (t.GetIsSymlink()) return 0777;
  if (t.GetIsDirectory()) return 0755;
  return 0644;
}

FileMode NodeTypeToMode(const FSCursorNodeType& t, FileMode mode) {
  FileMode perm = mode & kModePerm;
  if (t.GetIsSymlink()) return perm | kModeSymlink;
  if (t.GetIsDirectory()) return perm | kModeDir;
  if (t.GetIsFile()) return perm;
  return kModeIrregular;
}

Result<std::shared_ptr<FSCursorNodeType>> FileModeToNodeType(FileMode mode) {
  if (IsDir(mode)) return NewFSCursorNodeType_Dir();
  if (IsRegular(mode)) return NewFSCursorNodeType_File();
  if (mode & kModeSymlink) return NewFSCursorNodeType_Symlink();
  return base::errors::Fail(
      base::errors::Errorf("unsupported mode / node type: {}", ModeString(mode)));
}

FSCursorChangeCbSlice CallCbs(FSCursorChangeCbSlice cbs, const FSCursorChange& ch) {
  for (size_t i = 0; i < cbs.size();) {
    if (cbs[i](ch)) {
      i++;
      continue;
    }
    cbs[i] = std::move(cbs.back());
    cbs.pop_back();
  }
  return cbs;
}

Result<FileInfoPtr> FSDirEntry::Info() const {
  if (!info_) return base::errors::Fail(base::errors::New("file info unavailable"));
  return info_;
}

FileMode FSDirEntry::Type() const {
  FileMode m = info_ ? info_->Mode() : (ent_->GetIsDirectory() ? (0555 | kModeDir) : 0444);
  FileMode computed = NodeTypeToMode(*ent_, m & kModePerm);
  if (computed == kModeIrregular) return m & kModeType;
  return computed & kModeType;
}

Result<FSCursorOpsPtr> FSCursorGetter::GetCursorOps(const Context&) {
  if (released_.load()) return base::errors::Fail(ue::ErrReleased());
  return FSCursorOpsPtr();
}

Result<FSCursorPtr> FSCursorGetter::GetProxyCursor(const Context& ctx) {
  if (released_.load()) return base::errors::Fail(ue::ErrReleased());
  if (!getter_) return base::errors::Fail(ue::ErrNotExist());
  auto got = getter_(ctx);
  if (got && !*got) return base::errors::Fail(ue::ErrNotExist());
  return got;
}

// --- paths --------------------------------------------------------------------------------------

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); k++) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  if (out.empty()) out = ".";
  return out;
}

SplitResult SplitPath(std::string_view p) {
  SplitResult out;
  std::string c = CleanPath(p);
  std::string_view v = c;
  if (!v.empty() && v[0] == '/') {
    v.remove_prefix(1);
    out.absolute = true;
  }
  if (v.starts_with("./")) v.remove_prefix(2);
  if (v.empty() || v == ".") return out;
  size_t i = 0;
  for (;;) {
    size_t j = v.find('/', i);
    if (j == std::string_view::npos) {
      out.parts.emplace_back(v.substr(i));
      break;
    }
    out.parts.emplace_back(v.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string JoinPath(const Path& parts, bool absolute) {
  std::string joined = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  std::string c = CleanPath(joined);
  if (absolute) return c;
  if (!c.empty() && c[0] == '/') return c == "/" ? "." : c.substr(1);
  return c;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += n;
  }
  return true;
}

namespace {

// A path of names separated by single slashes, none empty, "." or "..".
bool validUnrootedPath(std::string_view p) {
  if (!ValidUTF8(p)) return false;
  if (p == ".") return true;
  size_t i = 0;
  for (;;) {
    size_t j = p.find('/', i);
    std::string_view e = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (e.empty() || e == "." || e == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace

Result<Path> CleanSplitValidateRelativePath(std::string_view p) {
  std::string c = CleanPath(p);
  if (c == "/" || c == ".") c.clear();
  if (!c.empty() && c[0] == '/') c.erase(0, 1);
  if (c.empty()) return Path{};
  if (!validUnrootedPath(c)) return base::errors::Fail(ue::ErrInvalid());
  return SplitPath(c).parts;
}

}  // namespace db::unixfs
