// The inputs of a manifest build: the identity of each input file or directory as read from the
// host file system, the comparison of a recorded identity with the disk, canonical order, and
// validation.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "kiln/manifest/builder/builder.pb.h"

namespace kiln::manifest::builder {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

using File = InputManifest_File;
using FileIdentity = InputManifest_FileIdentity;
using StartupInput = InputManifest_StartupInput;

// Size, modification time and SHA-256 of the content; "path is a directory: <path>" for one.
Result<FileIdentity> CaptureFileIdentity(const std::string& path);
// The count and SHA-256 of the sorted names (each followed by "\n") of the directory's
// non-directory entries that end with suffix; modification time 0.
Result<FileIdentity> CaptureDirIdentity(const std::string& path, std::string_view suffix);
// The directory form when the entry has a dir_suffix, else the file form.
Result<FileIdentity> CaptureIdentity(const File* f, const std::string& path);
// Whether the input at path has the recorded digest; false without one (the disk untouched).
Result<bool> MatchesPath(const File* f, const std::string& path);
// The same, always in the file form.
Result<bool> MatchesFile(const FileIdentity* id, const std::string& path);

void SortFiles(InputManifest* m);
void SortStartupInputs(InputManifest* m);
// Appends in unless an entry equal in kind, key and both values is there.
void AddStartupInput(InputManifest* m, proto::runtime::Owned<StartupInput> in);

Error Validate(const InputManifest* m);

// The lexical cleaning of a slash-separated path.
std::string CleanPath(std::string_view path);

}  // namespace kiln::manifest::builder
