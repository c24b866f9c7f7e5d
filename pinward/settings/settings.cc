#include "pinward/settings/settings.h"

namespace pinward::settings {

const RE2& KeyPattern() {
  static const RE2 re("[A-Za-z_][A-Za-z0-9_]{0,63}");
  return re;
}

const RE2& WordPattern() {
  static const RE2 re("[A-Za-z0-9_.-]{1,32}");
  return re;
}

}  // namespace pinward::settings
