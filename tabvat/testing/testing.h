// Sorted key-value files built in memory, for tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tabvat::testing {

// The bytes of a file holding the entries (keys in ascending order). A writer failure aborts.
std::string BuildFile(const std::vector<std::pair<std::string, std::string>>& kvs);

}  // namespace tabvat::testing
