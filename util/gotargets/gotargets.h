// The operating-system and processor-architecture build targets that platform ids name.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace util::gotargets {

// A new map from each operating system ("linux", "windows", ...) to its architectures in
// ascending byte order ("386", "amd64", ...). Every call builds a map of its own.
std::unordered_map<std::string, std::vector<std::string>> GetOsArchValues();

}  // namespace util::gotargets
