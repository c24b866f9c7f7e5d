// The program's two data folders: the Session root (small entries that follow the user) and the
// Local root (everything large or machine-bound), how they are resolved, where each entry lives,
// the marker that proves a folder is the program's, and the table of owned entries.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "base/log/log.h"

namespace core::footprint {

inline constexpr std::string_view kMarkerName = ".ostravine-root";
inline constexpr std::string_view kMarkerText =
    "Ostravine created this folder and may delete what is in it.\n";

struct Layout {
  std::string Name;  // "ostravine" or "ostravine-staging"; empty for an explicit folder
  std::string Session;
  std::string Local;

  bool Explicit() const { return Name.empty(); }
  // The Local root, then the Session root when it is another folder.
  std::vector<std::string> roots() const;
  // Where the entry is, or is to be created.
  std::string Path(std::string_view entry) const;
};

// Whether two paths name the same folder. Linux file systems fold no case: paths compare as they
// are, after cleaning, or as the folders they resolve to.
bool SamePath(std::string_view a, std::string_view b);

// The entries kept in the Session root.
inline constexpr std::array<std::string_view, 6> kSessionEntries = {
    "session.json", "notifications", "quit-on-close", "game-dir", "config.json", "config.yml"};
// The entries Arrange moves to the Local root.
inline constexpr std::array<std::string_view, 6> kLocalEntries = {
    "course-results", "battle-results", "mod-files", "commands", "delivered-results", "clips"};
// The names a store reset keeps in both roots.
extern const std::array<std::string_view, 21> kOwnedNames;
// Kept in the Local root only.
inline constexpr std::array<std::string_view, 1> kUpdateFolders = {"updates"};

struct Entry {
  std::string_view name;
  std::string_view owner;
  uint64_t share;  // bytes; 0 = no share
  std::string_view bound;
};
extern const std::array<Entry, 24> kEntries;

base::errors::Result<Layout> DefaultLayout(std::string_view name);
base::errors::Result<Layout> Resolve();
// Resolve, then Path of the result.
base::errors::Result<std::string> Path(std::string_view entry);
// The folder of the single-instance files, and the error of resolving the layout.
std::pair<std::string, base::errors::Error> LockRoot();
// Creates the roots and their markers.
base::errors::Error Prepare(const base::log::Logger& log, const Layout& layout);
// Moves entries that sit in the wrong root; problems are logged.
void Arrange(const base::log::Logger& log, const Layout& layout);

}  // namespace core::footprint
