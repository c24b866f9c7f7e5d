#include "core/installation/installation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "pinward/check/check.h"
#include "platform/beneath/beneath.h"
#include "platform/random/random.h"
#include "platform/syserr/syserr.h"
#include "util/lexpath/lexpath.h"

namespace core::installation {

using base::errors::Error;
using base::errors::Fail;
using base::errors::Result;
namespace beneath = platform::beneath;
namespace gameinfo = pinward::source2::gameinfo;

const Error& ErrGameRunning() {
  static const Error e = base::errors::New("Deadlock is running and holds its configuration");
  return e;
}

const Error& ErrConfigChanged() {
  static const Error e = base::errors::New(
      "Deadlock's mod configuration changed during setup. Finish changing your mod profile, then "
      "retry");
  return e;
}

namespace {

constexpr std::string_view kGameInfo = "gameinfo.gi";
constexpr std::string_view kStartupBlock = "OSTRAVINE STARTUP";
constexpr std::string_view kPanoramaBegin = "// OSTRAVINE PANORAMA BEGIN";
constexpr std::string_view kPanoramaEnd = "// OSTRAVINE PANORAMA END";
// gameinfo.gi is a small text file; a larger one is not the game's.
constexpr size_t kMaxGameInfo = 16 << 20;

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool Digest32(std::string_view hex) {
  return hex.size() == 64 &&
         std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) beneath::Close(fd);
  }
};

// Reads an ordinary file beneath dirfd; ENOENT comes back as the errno error.
Result<std::string> ReadOrdinary(int dirfd, const std::string& name, const std::string& dir,
                                 std::string_view not_ordinary) {
  beneath::Stat st;
  if (int e = beneath::StatAt(dirfd, name, false, &st)) {
    return Fail(platform::syserr::PathErr("lstat", util::lexpath::Join(dir, name), e));
  }
  if (st.type != beneath::Type::kRegular) return Fail(base::errors::New(std::string(not_ordinary)));
  Fd f;
  beneath::OpenOptions o;
  o.follow = false;
  o.nonblock = true;
  if (int e = beneath::Open(dirfd, name, o, &f.fd)) {
    return Fail(platform::syserr::PathErr("open", util::lexpath::Join(dir, name), e));
  }
  if (int e = beneath::FStat(f.fd, &st)) return Fail(platform::syserr::PathErr("fstat", name, e));
  if (st.type != beneath::Type::kRegular) return Fail(base::errors::New(std::string(not_ordinary)));
  if (st.size > kMaxGameInfo) {
    return Fail(base::errors::New(fmt::format("{} is larger than {} bytes", name, kMaxGameInfo)));
  }
  std::string out;
  uint8_t buf[64 * 1024];
  for (;;) {
    size_t n = 0;
    if (int e = beneath::Read(f.fd, buf, &n)) return Fail(platform::syserr::PathErr("read", name, e));
    if (n == 0) break;
    if (out.size() + n > kMaxGameInfo) {
      return Fail(base::errors::New(fmt::format("{} is larger than {} bytes", name, kMaxGameInfo)));
    }
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  return out;
}

std::string TempName() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  uint8_t bytes[16];
  if (platform::random::Fill(bytes)) std::fill(std::begin(bytes), std::end(bytes), 0);
  // 26 characters of five bits each over the 128 random bits.
  std::string name = ".ostravine-config-";
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  while (name.size() < 18 + 26) {
    if (bits < 5) {
      acc = (acc << 8) | (i < sizeof(bytes) ? bytes[i] : 0);
      i++;
      bits += 8;
    }
    name += kAlphabet[(acc >> (bits - 5)) & 31];
    bits -= 5;
  }
  return name;
}

Error WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    size_t n = 0;
    if (int e = beneath::Write(fd, {reinterpret_cast<const uint8_t*>(data.data()) + off, data.size() - off}, &n)) {
      return platform::syserr::FromErrno(e);
    }
    if (n == 0) return platform::syserr::FromErrno(EIO);
    off += n;
  }
  return nullptr;
}

Error ReplaceGameInfo(int dirfd, const std::string& dir, std::string_view before, std::string_view text,
                      const std::function<void()>& before_rename) {
  constexpr std::string_view kNotOrdinary =
      "Deadlock's configuration is not an ordinary file; it was left unchanged";
  const std::string name(kGameInfo);
  beneath::Stat st;
  if (int e = beneath::StatAt(dirfd, name, false, &st)) {
    return platform::syserr::PathErr("lstat", util::lexpath::Join(dir, name), e);
  }
  if (st.type != beneath::Type::kRegular) return base::errors::New(std::string(kNotOrdinary));
  const uint32_t mode = st.mode & 0777;

  std::string temp = TempName();
  beneath::OpenOptions o;
  o.read = false;
  o.write = true;
  o.create = true;
  o.exclusive = true;
  o.follow = false;
  o.mode = mode;
  Fd f;
  if (int e = beneath::Open(dirfd, temp, o, &f.fd)) {
    return platform::syserr::PathErr("create", util::lexpath::Join(dir, temp), e);
  }
  struct RemoveTemp {
    int dirfd;
    const std::string& name;
    ~RemoveTemp() { beneath::Unlink(dirfd, name); }
  } remove_temp{dirfd, temp};
  Error err = WriteAll(f.fd, text);
  if (!err) err = platform::syserr::FromErrno(beneath::Chmod(dirfd, temp, mode));
  if (!err) err = platform::syserr::FromErrno(beneath::Fsync(f.fd));
  int ce = beneath::Close(f.fd);
  f.fd = -1;
  if (err) return base::errors::Wrap(err, "write " + util::lexpath::Join(dir, temp));
  if (ce) return platform::syserr::PathErr("close", util::lexpath::Join(dir, temp), ce);
  // The copy must read back as written before it replaces the player's file.
  auto copy = ReadOrdinary(dirfd, temp, dir, kNotOrdinary);
  if (!copy) return copy.error();
  if (*copy != text) return base::errors::New("the new game configuration did not read back as written");

  if (before_rename) before_rename();
  auto again = ReadOrdinary(dirfd, name, dir, kNotOrdinary);
  if (!again) return again.error();
  if (*again != before) return ErrConfigChanged();

  int re = beneath::Rename(dirfd, temp, dirfd, name);
  if (re && (mode & 0200) == 0) {
    if (beneath::Chmod(dirfd, name, mode | 0200) == 0) re = beneath::Rename(dirfd, temp, dirfd, name);
  }
  if (re) return platform::syserr::PathErr("rename", util::lexpath::Join(dir, name), re);
  return platform::syserr::PathErr("sync", dir, beneath::Fsync(dirfd));
}

}  // namespace

Result<std::vector<gameinfo::token>> gameTokens(std::string_view text) {
  return gameinfo::Scan(text, {"Deadlock's configuration has an unfinished comment",
                               "Deadlock's configuration has an unfinished quoted value"});
}

bool OwnSearchPath(std::string_view value) {
  if (value == "citadel/ostravine_panorama") return true;
  constexpr std::string_view prefix = "citadel/ostravine/";
  if (value.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = value.substr(prefix.size());
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return Digest32(rest);
  return !pinward::check::Slug(rest.substr(0, dot)) && Digest32(rest.substr(dot + 1));
}

Result<std::string> withoutClientMount(std::string_view in) {
  auto startup = gameinfo::Unmount(in, kStartupBlock);
  if (!startup) return startup;
  const std::string& text = *startup;
  size_t nb = gameinfo::Count(text, kPanoramaBegin), ne = gameinfo::Count(text, kPanoramaEnd);
  if (nb == 0 && ne == 0) return startup;
  if (nb != 1 || ne != 1) {
    return Fail(base::errors::New(
        "Ostravine's search-path markers changed; the game configuration was left unchanged"));
  }
  size_t b = text.find(kPanoramaBegin), e = text.find(kPanoramaEnd);
  if (e < b) {
    return Fail(base::errors::New(
        "Ostravine's search-path markers are out of order; the game configuration was left unchanged"));
  }
  auto toks = gameTokens(std::string_view(text).substr(b, e - b));
  if (!toks) return Fail(toks.error());
  std::vector<size_t> entries;
  bool own = false;
  for (size_t i = 0; i + 1 < toks->size(); i++) {
    std::string key = LowerAscii((*toks)[i].value);
    if (key == "mod" || key == "write" || key == "addonroot") {
      entries.push_back(b + (*toks)[i].start);
    } else if (key == "game" && OwnSearchPath((*toks)[i + 1].value)) {
      entries.push_back(b + (*toks)[i].start);
      own = true;
    }
  }
  if (!own) {
    return Fail(base::errors::New(
        "Ostravine's search-path entry changed; the game configuration was left unchanged"));
  }
  struct Marked {
    size_t pos;
    std::string_view marker;  // empty for an entry line
  };
  std::vector<Marked> marked = {{b, kPanoramaBegin}, {e, kPanoramaEnd}};
  for (size_t p : entries) marked.push_back({p, {}});
  std::sort(marked.begin(), marked.end(), [](const Marked& x, const Marked& y) { return x.pos > y.pos; });
  std::string out = text;
  size_t last_line = std::string::npos;
  for (const Marked& m : marked) {
    gameinfo::LineSpan line = gameinfo::LineAt(out, m.pos);
    if (line.begin == last_line) continue;
    last_line = line.begin;
    std::string_view content = Trim(std::string_view(out).substr(line.begin, line.end - line.begin));
    if (!m.marker.empty()) {
      if (content != m.marker) {
        return Fail(base::errors::New(
            "Ostravine's markers share another configuration line; the file was left unchanged"));
      }
    } else {
      auto line_tokens = gameTokens(content);
      if (!line_tokens || line_tokens->size() != 2) {
        return Fail(base::errors::New(
            "Ostravine's mount shares another configuration entry; the file was left unchanged"));
      }
    }
    out = gameinfo::RemoveLines(out, {m.pos});
  }
  return out;
}

DeactivateResult DeactivateClient(const std::string& game) { return DeactivateClientWith(game, nullptr); }

DeactivateResult DeactivateClientWith(const std::string& game, const std::function<void()>& before_rename) {
  std::string dir = util::lexpath::Join(game, "game/citadel");
  Fd root;
  if (int e = beneath::OpenRoot(dir, &root.fd)) {
    if (e == ENOENT) return {};
    return {false, platform::syserr::PathErr("open", dir, e)};
  }
  auto before = ReadOrdinary(root.fd, std::string(kGameInfo), dir,
                             "Ostravine left gameinfo.gi unchanged because it is not an ordinary file");
  if (!before) {
    if (platform::syserr::IsNotExist(before.error())) return {};
    return {false, before.error()};
  }
  auto text = withoutClientMount(*before);
  if (!text) return {false, text.error()};
  if (*text == *before) return {};
  Error err = ReplaceGameInfo(root.fd, dir, *before, *text, before_rename);
  if (platform::syserr::IsPermission(err)) return {false, ErrGameRunning()};
  if (err) return {false, err};
  return {true, nullptr};
}

}  // namespace core::installation
