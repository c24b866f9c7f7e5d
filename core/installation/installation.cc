#include "core/installation/installation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "pinward/check/check.h"
#include "platform/beneath/beneath.h"
#include "platform/random/random.h"
#include "platform/syserr/syserr.h"
#include "util/ascii/ascii.h"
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



bool Digest32(std::string_view hex) {
  return hex.size() == 64 &&
         std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}


// Reads an ordinary file beneath dirfd; ENOENT comes back as the errno error.
Result<std::string> ReadOrdinary(int dirfd, const std::string& name, const std::string& dir,
                                 std::string_view not_ordinary) {
  beneath::Stat st;
  if (int e = beneath::StatAt(dirfd, name, false, &st)) {
    return Fail(platform::syserr::PathErr("lstat", util::lexpath::Join(dir, name), e));
  }
  if (st.type != beneath::Type::kRegular) return Fail(base::errors::New(std::string(not_ordinary)));
  std::string out;
  int e = beneath::ReadFile(dirfd, name, kMaxGameInfo, false, &out);
  if (e == EINVAL || e == ELOOP) return Fail(base::errors::New(std::string(not_ordinary)));
  if (e == EFBIG) return Fail(base::errors::New(fmt::format("{} is larger than {} bytes", name, kMaxGameInfo)));
  if (e) return Fail(platform::syserr::PathErr("read", util::lexpath::Join(dir, name), e));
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
  struct RemoveTemp {
    int dirfd;
    const std::string& name;
    ~RemoveTemp() { beneath::Unlink(dirfd, name); }
  } remove_temp{dirfd, temp};
  int we = beneath::WriteFile(dirfd, temp, text, mode, true, true);
  if (!we) we = beneath::Chmod(dirfd, temp, mode);  // exactly the old bits, whatever the umask
  if (we) return platform::syserr::PathErr("write", util::lexpath::Join(dir, temp), we);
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
    std::string key = util::ascii::Lower((*toks)[i].value);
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
    std::string_view content = util::ascii::Trim(std::string_view(out).substr(line.begin, line.end - line.begin));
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
  beneath::Fd root;
  if (int e = beneath::OpenRoot(dir, root.out())) {
    if (e == ENOENT) return {};
    return {false, platform::syserr::PathErr("open", dir, e)};
  }
  auto before = ReadOrdinary(root.get(), std::string(kGameInfo), dir,
                             "Ostravine left gameinfo.gi unchanged because it is not an ordinary file");
  if (!before) {
    if (platform::syserr::IsNotExist(before.error())) return {};
    return {false, before.error()};
  }
  auto text = withoutClientMount(*before);
  if (!text) return {false, text.error()};
  if (*text == *before) return {};
  Error err = ReplaceGameInfo(root.get(), dir, *before, *text, before_rename);
  if (platform::syserr::IsPermission(err)) return {false, ErrGameRunning()};
  if (err) return {false, err};
  return {true, nullptr};
}

}  // namespace core::installation
