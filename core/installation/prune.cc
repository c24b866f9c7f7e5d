// Removing the product's packages, configuration files and session add-ons from the game folder.
#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/footprint/root.h"
#include "core/installation/installation.h"
#include "platform/beneath/beneath.h"
#include "platform/syserr/syserr.h"
#include "util/ascii/ascii.h"
#include "util/lexpath/lexpath.h"

namespace core::installation {

using base::errors::Error;
using base::errors::Fail;
using base::errors::Result;
namespace beneath = platform::beneath;
namespace footprint = core::footprint;
namespace fs = std::filesystem;
namespace lexpath = util::lexpath;

namespace {

constexpr std::string_view kDefaultAddons = "citadel/ostravine_addons";
constexpr std::string_view kRecord = "ostravine/addons.txt";
constexpr size_t kMaxRecord = 1 << 20;


bool SessionAddon(std::string_view name) {
  size_t dot = name.rfind('.');
  return name.rfind("ostravine-", 0) == 0 && dot != std::string_view::npos && name.substr(dot) == ".vpk";
}

bool IsDir(int dirfd, const std::string& rel) {
  beneath::Stat st;
  return beneath::StatAt(dirfd, rel, false, &st) == 0 && st.type == beneath::Type::kDirectory;
}

std::vector<std::string> ReadRecord(const std::string& citadel) {
  std::vector<std::string> names;
  beneath::Fd dir;
  if (beneath::OpenRoot(citadel, dir.out()) || !IsDir(dir.get(), "ostravine")) return names;
  std::string text;
  if (beneath::ReadFile(dir.get(), std::string(kRecord), kMaxRecord, false, &text)) return names;
  std::istringstream in(text);
  for (std::string name; in >> name;) names.push_back(name);
  return names;
}

Error writeAddonRecord(const std::string& citadel, const std::vector<std::string>& names) {
  beneath::Fd dir;
  if (int e = beneath::OpenRoot(citadel, dir.out())) return platform::syserr::PathErr("open", citadel, e);
  int me = beneath::Mkdir(dir.get(), "ostravine", 0755);
  if (me && me != EEXIST) return platform::syserr::PathErr("mkdir", lexpath::Join(citadel, "ostravine"), me);
  if (!IsDir(dir.get(), "ostravine")) {
    return base::errors::New("The Ostravine content path is not an ordinary directory; it was left unchanged");
  }
  std::string text;
  for (const auto& n : names) text += n + "\n";
  std::string tmp = std::string(kRecord) + ".tmp";
  if (int e = beneath::WriteFile(dir.get(), tmp, text, 0644, false, false)) {
    return platform::syserr::PathErr("write", lexpath::Join(citadel, tmp), e);
  }
  return platform::syserr::PathErr("rename", lexpath::Join(citadel, std::string(kRecord)),
                                   beneath::Rename(dir.get(), tmp, dir.get(), std::string(kRecord)));
}

Error pruneSessionAddons(const base::log::Logger& log, const std::string& game, std::string_view gameinfo_text) {
  std::string citadel = lexpath::Join(game, "game/citadel");
  std::vector<std::string> record = ReadRecord(citadel);
  std::vector<std::string> folders = {std::string(kDefaultAddons)};
  auto addon_root = gameAddonRoot(gameinfo_text);
  if (addon_root && !addon_root->empty() && *addon_root != kDefaultAddons) folders.push_back(*addon_root);
  std::vector<Error> errs;
  for (const std::string& folder : folders) {
    auto root = footprint::OpenAddons(log, game, folder);
    if (!root) {
      errs.push_back(root.error());
      continue;
    }
    std::error_code ec;
    fs::directory_iterator it(root->path(), ec), end;
    if (ec) continue;
    std::vector<std::string> taken;
    for (; it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!SessionAddon(name)) continue;
      std::error_code sec;
      it->symlink_status(sec);
      if (sec) continue;
      if (folder != kDefaultAddons &&
          std::find(record.begin(), record.end(), folder + "/vpks/" + name) == record.end()) {
        continue;
      }
      taken.push_back(name);
    }
    for (const std::string& name : taken) {
      if (Error err = root->remove(name, footprint::access::tree)) errs.push_back(err);
    }
  }
  if (!record.empty()) {
    std::vector<std::string> left;
    std::string base = lexpath::Join(game, "game");
    for (const auto& name : record) {
      std::error_code ec;
      fs::file_status st = fs::symlink_status(lexpath::Join(base, name), ec);
      if (!ec && st.type() != fs::file_type::not_found) left.push_back(name);
    }
    if (left.size() < record.size()) {
      if (Error err = writeAddonRecord(citadel, left)) errs.push_back(err);
    }
  }
  return base::errors::Join(std::move(errs));
}

Error pruneClientPackages(const base::log::Logger& log, const std::string& game) {
  auto root = footprint::OpenCitadel(log, game);
  if (!root) return root.error();
  std::error_code ec;
  fs::directory_iterator it(lexpath::Join(root->path(), "ostravine"), ec), end;
  if (ec) return ec.value() == ENOENT ? nullptr : platform::syserr::PathErr("list", root->path(), ec.value());
  std::vector<std::string> names;
  for (; it != end; it.increment(ec)) names.push_back("ostravine/" + it->path().filename().string());
  std::vector<Error> errs;
  for (const auto& rel : names) {
    if (rel == kRecord) continue;
    if (Error err = root->remove(rel, footprint::access::tree)) errs.push_back(err);
  }
  return base::errors::Join(std::move(errs));
}

}  // namespace

Result<std::string> gameAddonRoot(std::string_view text) {
  auto toks = gameTokens(text);
  if (!toks) return Fail(toks.error());
  const auto& t = *toks;
  size_t i = 0;
  for (; i + 1 < t.size(); i++) {
    if (util::ascii::Lower(t[i].value) == "searchpaths" && t[i + 1].value == "{" && t[i + 1].end - t[i + 1].start == 1) break;
  }
  if (i + 1 >= t.size()) return Fail(base::errors::New("Deadlock has no supported SearchPaths section"));
  std::string root;
  auto incomplete = [] {
    return Fail(base::errors::New("Deadlock's SearchPaths section is incomplete; Ostravine left it unchanged"));
  };
  auto brace = [&](size_t k, char c) {
    return t[k].value.size() == 1 && t[k].value[0] == c && t[k].end - t[k].start == 1;
  };
  for (size_t k = i + 2; k < t.size();) {
    if (brace(k, '}')) return root;
    if (brace(k, '{') || k + 1 >= t.size() || brace(k + 1, '{') || brace(k + 1, '}')) return incomplete();
    if (util::ascii::Lower(t[k].value) == "addonroot") {
      root = t[k + 1].value;
      std::replace(root.begin(), root.end(), '\\', '/');
    }
    k += k + 2 < t.size() && !t[k + 2].value.empty() && t[k + 2].value[0] == '[' ? 3 : 2;
  }
  return incomplete();
}

Error RemoveClient(const base::log::Logger& log, const std::string& game) {
  if (Error err = DeactivateClient(game).err) return err;
  std::string citadel = lexpath::Join(game, "game/citadel");
  {
    beneath::Fd dir;
    if (int e = beneath::OpenRoot(citadel, dir.out())) {
      return e == ENOENT ? nullptr : platform::syserr::PathErr("open", citadel, e);
    }
  }
  auto root = footprint::OpenCitadel(log, game);
  if (!root) return root.error();
  std::string text;
  {
    std::error_code ec;
    if (fs::file_size(lexpath::Join(citadel, "gameinfo.gi"), ec) <= kMaxRecord * 16 && !ec) {
      std::ifstream in(lexpath::Join(citadel, "gameinfo.gi"), std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  if (Error err = pruneSessionAddons(log, game, text)) {
    return base::errors::Join({err, pruneClientPackages(log, game)});
  }
  if (Error err = root->remove("ostravine", footprint::access::tree)) return err;
  if (Error err = root->RemoveFiles("cfg")) return err;
  (void)root->remove("ostravine_addons/vpks", footprint::access::tree);
  (void)root->remove("ostravine_addons", footprint::access::tree);
  return nullptr;
}

}  // namespace core::installation
