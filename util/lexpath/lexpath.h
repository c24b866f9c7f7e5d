// Lexical handling of slash-separated paths: nothing here looks at the file system.
#pragma once

#include <string>
#include <string_view>

namespace util::lexpath {

// The shortest equivalent path: repeated slashes collapse, "." elements vanish, ".." removes the
// element before it (a rooted path stays rooted; leading ".." of a relative path stay), no
// trailing slash. The empty path cleans to ".".
std::string Clean(std::string_view path);
bool IsAbs(std::string_view path);
// a and b joined with one slash and cleaned; an empty part is skipped.
std::string Join(std::string_view a, std::string_view b);
// The last element ("." for an empty path, "/" for the root).
std::string Base(std::string_view path);
// Everything but the last element, cleaned.
std::string Dir(std::string_view path);
// Whether the path is relative, non-empty and stays inside the folder it is relative to once
// cleaned (no leading ".." element).
bool IsLocal(std::string_view path);

}  // namespace util::lexpath
