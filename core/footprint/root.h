// Deletion guarded by roots. Every deletion in the data folders and in the game folder goes
// through a Root: a checked folder and an allow rule that says, for each path relative to it, how
// much may go. Deletions run through a handle confined to the folder, never pass through links,
// and turn folders into staged copies (".name.deleting") that a later, paced sweep deletes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/log/log.h"

namespace core::footprint {

struct Layout;

// What may be deleted at a relative path; ordered.
enum class access { none = 0, file = 1, emptyFolder = 2, tree = 3 };

// The base errors of refusals; each is returned wrapped with a formatted text.
const base::errors::Error& ErrNotData();      // "not a Ostravine data folder"
const base::errors::Error& ErrNoMarker();     // "the folder has no .ostravine-root marker"
const base::errors::Error& ErrNotGame();      // "not a Deadlock game folder"
const base::errors::Error& ErrNotAllowed();   // "not on the delete allowlist"
// "paused": a paced deletion stopped; always wrapped with the reason.
const base::errors::Error& ErrPaused();

// Called before each entry of a paced deletion; an error stops the deletion.
using PaceFunc = std::function<base::errors::Error()>;

class Root {
 public:
  using Rule = std::function<access(std::string_view)>;
  Root(std::string path, Rule allow) : path_(std::move(path)), allow_(std::move(allow)) {}

  const std::string& path() const { return path_; }
  access allow(std::string_view rel) const { return allow_(rel); }

  // Removes the entry at rel as far as want, narrowed by the rule, permits.
  base::errors::Error remove(std::string_view rel, access want) const;
  // Renames a folder to a free staged name beside it (deleted by a later sweep); deletes
  // anything else at once.
  base::errors::Error Stage(std::string_view rel) const;
  // Deletes every staged copy in the folder rel ("." for the root), paced when pace is set.
  base::errors::Error Sweep(std::string_view rel, const PaceFunc& pace) const;
  // Removes every non-folder entry of the folder rel that the rule grants as a file.
  base::errors::Error RemoveFiles(std::string_view rel) const;
  // Deletes everything, then the marker and the folder itself.
  base::errors::Error clear() const;

 private:
  std::string path_;
  Rule allow_;
};

// The folder checks; failures wrap ErrNotData() / ErrNotGame().
base::errors::Error checkDataRoot(const std::string& folder);
base::errors::Error checkGame(const std::string& game);
// Whether folder holds a marker that is a plain file.
bool HasMarker(const std::string& folder);

base::errors::Result<Root> openData(const base::log::Logger& log, const Layout& layout,
                                    const std::string& folder);
base::errors::Result<Root> OpenCitadel(const base::log::Logger& log, const std::string& game);
base::errors::Result<Root> OpenAddons(const base::log::Logger& log, const std::string& game,
                                      const std::string& addon_folder);

// Deletes path beneath the confined directory dirfd, children first; with pace, calls it before
// each entry and returns a pause at once.
base::errors::Error removeTreePaced(int dirfd, const std::string& path, const PaceFunc& pace);

// The unnumbered (i == 0) or numbered staged name of rel.
std::string StagedName(std::string_view rel, int i);
// Whether a name is a staged copy (".+.deleting" after a dot).
bool IsStagedName(std::string_view name);

}  // namespace core::footprint
