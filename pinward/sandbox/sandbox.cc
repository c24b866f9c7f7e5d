#include "pinward/sandbox/sandbox.h"

namespace pinward::sandbox {

const RE2& NamePattern() {
  static const RE2 re(R"([\w.-]{1,64})");
  return re;
}

}  // namespace pinward::sandbox
