#include "pinward/persist/persist.h"

namespace pinward::persist {

const RE2& NamePattern() {
  static const RE2 re("[A-Za-z][A-Za-z0-9_]{0,31}");
  return re;
}

const std::map<std::string, int>& Table() {
  static const std::map<std::string, int> table;
  return table;
}

}  // namespace pinward::persist
